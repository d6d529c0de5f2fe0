// I/O control codes: device type, function, transfer method and access packed
// into 32 bits, as CTL_CODE builds them.
#pragma once

#include "kernel/basetypes.h"

constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_IN_DIRECT = 1;
constexpr ULONG METHOD_OUT_DIRECT = 2;
constexpr ULONG METHOD_NEITHER = 3;

constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG FILE_READ_ACCESS = 1;
constexpr ULONG FILE_WRITE_ACCESS = 2;

constexpr ULONG FILE_DEVICE_SERIAL_PORT = 0x1B;
constexpr ULONG FILE_DEVICE_UNKNOWN = 0x22;
constexpr ULONG FILE_DEVICE_USB = FILE_DEVICE_UNKNOWN;

constexpr ULONG CTL_CODE(ULONG DeviceType, ULONG Function, ULONG Method, ULONG Access)
{
    return (DeviceType << 16) | (Access << 14) | (Function << 2) | Method;
}

constexpr ULONG METHOD_FROM_CTL_CODE(ULONG ControlCode)
{
    return ControlCode & 3;
}

constexpr ULONG DEVICE_TYPE_FROM_CTL_CODE(ULONG ControlCode)
{
    return (ControlCode >> 16) & 0xFFFF;
}
