// The port's own WMI data block, ZorviDeviceInformation, as WMI consumers
// read it. Its layout is what the class in zevvcom.mof declares: the
// properties with a WmiDataId, in that order, packed as WMI packs them
// (each on its own natural alignment, here no padding at all).
#pragma once

#include "kernel/basetypes.h"

#include <cstddef>

// The model name every port reports, with its terminating NUL.
constexpr WCHAR VCOM_WMI_MODEL_NAME[] = u"Tolvarine";
constexpr ULONG VCOM_WMI_MODEL_NAME_CHARS = sizeof(VCOM_WMI_MODEL_NAME) / sizeof(WCHAR);

#pragma pack(push, 2)
struct VCOM_WMI_DEVICE_INFORMATION {
    ULONG DebugLevel;      // WmiDataId 1: the driver-wide value
    USHORT ModelNameSize;  // WmiDataId 2, a counted string: its byte length with the NUL
    WCHAR ModelName[VCOM_WMI_MODEL_NAME_CHARS];
};
#pragma pack(pop)
using PVCOM_WMI_DEVICE_INFORMATION = VCOM_WMI_DEVICE_INFORMATION*;
static_assert(sizeof(VCOM_WMI_DEVICE_INFORMATION) == 26);
static_assert(offsetof(VCOM_WMI_DEVICE_INFORMATION, ModelNameSize) == 4);
static_assert(offsetof(VCOM_WMI_DEVICE_INFORMATION, ModelName) == 6);

// The port-name block is a counted string of at most this many characters
// before its NUL: the "PortName" value is read into a buffer of that size.
constexpr ULONG VCOM_WMI_PORT_NAME_CHARS = 64;

// The data item ids of ZorviDeviceInformation, its WmiDataId qualifiers.
constexpr ULONG VCOM_WMI_ITEM_DEBUG_LEVEL = 1;
constexpr ULONG VCOM_WMI_ITEM_MODEL_NAME = 2;
