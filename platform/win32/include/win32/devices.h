// Finding devices: the enabled instances of a device interface class and the
// DOS device names.
#pragma once

#include "win32/types.h"

#include <string>
#include <vector>

namespace win32 {

// The paths of the enabled interfaces of a class in the form CreateFile takes
// ("\\?\USB#VID_0547&PID_1002#5&2a3c&0&1#{0a274201-...}"), in name order.
std::vector<std::string> EnumerateDeviceInterfaces(const GUID& interfaceClass);

// With a name: what it stands for ("COM5" -> "\??\USB#...#{...}"), followed by
// two NULs. With NULL: every DOS device name, each followed by a NUL, and one
// more NUL. Returns the characters stored; 0 with ERROR_INSUFFICIENT_BUFFER
// when they do not fit, ERROR_FILE_NOT_FOUND for an unknown name.
DWORD QueryDosDevice(LPCSTR lpDeviceName, LPSTR lpTargetPath, DWORD ucchMax);

// The DOS device names, in name order.
std::vector<std::string> DosDeviceNames();

}  // namespace win32
