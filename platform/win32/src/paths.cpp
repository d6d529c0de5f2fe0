// Device path forms.
#include "paths.h"

#include "kernel/status.h"
#include "kernel/unicode.h"

namespace win32::detail {
namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr std::string_view kVerbatimPrefix = "\\\\?\\";
constexpr std::u16string_view kNtPrefix = u"\\??\\";

// "COM1" to "COM9" in any case: the serial ports' DOS names, which Windows
// reserves in every directory so that they open without the device prefix.
// "COM10" and above were never reserved and need "\\.\".
bool IsBareComName(std::string_view path)
{
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return path.size() == 4 && upper(path[0]) == 'C' && upper(path[1]) == 'O' && upper(path[2]) == 'M' &&
           path[3] >= '1' && path[3] <= '9';
}

}  // namespace

NTSTATUS DevicePathToNtPath(std::string_view path, std::u16string* ntPath)
{
    if (IsBareComName(path)) {
        *ntPath = std::u16string(kNtPrefix) + u"COM" + static_cast<char16_t>(path[3]);
        return STATUS_SUCCESS;
    }
    if (path.substr(0, kDevicePrefix.size()) != kDevicePrefix &&
        path.substr(0, kVerbatimPrefix.size()) != kVerbatimPrefix) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    const std::string_view rest = path.substr(kDevicePrefix.size());
    if (rest.empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    *ntPath = std::u16string(kNtPrefix) + sim::FromUtf8(rest);
    return STATUS_SUCCESS;
}

std::string NtPathToApplicationPath(std::u16string_view ntPath)
{
    if (ntPath.substr(0, kNtPrefix.size()) == kNtPrefix) {
        return std::string(kVerbatimPrefix) + sim::ToUtf8(ntPath.substr(kNtPrefix.size()));
    }
    return sim::ToUtf8(ntPath);
}

}  // namespace win32::detail
