// A configuration descriptor set decoded the way `lsusb -v` prints it.
#pragma once

#include "kernel/basetypes.h"

#include <span>
#include <string>

namespace vcomsim {

// The set as `lsusb -v` shows it, each line indented by `indent` spaces. A
// descriptor whose length does not fit the set ends the decoding with a note
// of where, so that a malformed set shows up instead of being misread.
std::string DecodeConfigurationDescriptor(std::span<const UCHAR> set, int indent);

// A device descriptor as `lsusb -v` shows it, after its "Bus 001 Device
// 001: ID 0547:1002" line; fewer than 18 bytes are noted as malformed.
std::string DecodeDeviceDescriptor(std::span<const UCHAR> descriptor, int bus, int address, int indent);

const char* TransferTypeName(UCHAR attributes);

}  // namespace vcomsim
