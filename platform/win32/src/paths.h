// The application's path forms for devices, turned into NT paths.
#pragma once

#include "kernel/basetypes.h"

#include <string>
#include <string_view>

namespace win32::detail {

// "\\.\COM5" and "\\?\COM5" both become "\??\COM5", and so does the bare
// "COM5" (only COM1 to COM9 open bare, as on Windows); "\\.\" alone is an
// invalid name, and any other form names no device (STATUS_OBJECT_PATH_NOT_FOUND:
// there are no drives or relative paths here).
NTSTATUS DevicePathToNtPath(std::string_view path, std::u16string* ntPath);

// "\??\X" as applications write it: "\\?\X".
std::string NtPathToApplicationPath(std::u16string_view ntPath);

}  // namespace win32::detail
