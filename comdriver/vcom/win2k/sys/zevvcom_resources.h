// The resources of the zevvcom image: the binary MOF of zevvcom.mof, compiled
// by tools/mofcomp when the tree is built. Whoever loads the image puts it in
// the image's resource table as type "MOFDATA", name "MOFRESOURCENAME",
// language 1033, the name the port's WMI registration gives.
#pragma once

#include <cstddef>

extern const unsigned char VcomBinaryMof[];
extern const std::size_t VcomBinaryMofSize;

inline constexpr char16_t VCOM_MOF_RESOURCE_TYPE[] = u"MOFDATA";
inline constexpr char16_t VCOM_MOF_RESOURCE_NAME[] = u"MOFRESOURCENAME";
inline constexpr unsigned short VCOM_MOF_RESOURCE_LANGUAGE = 1033;  // English (United States)
