// Device interfaces of a class and DOS device names, as applications list them.
#include "paths.h"
#include "sim/machine.h"
#include "sim/object_names.h"
#include "sim/verifier.h"
#include "win32/devices.h"
#include "win32/errors.h"

#include <cstring>

namespace win32 {
namespace {

// Object names of the machine the calling code runs on, looked up afresh on each call.
sim::ObjectNames& Names()
{
    return sim::ObjectNames::Of(sim::Machine::Current());
}

// Writes the strings, each followed by a NUL, and a final NUL.
DWORD StoreMultiString(const std::vector<std::string>& strings, LPSTR buffer, DWORD capacity)
{
    // Starts at 1 for the final NUL, and each string adds its length plus its own NUL: {"COM1",
    // "LPT1"} needs 1 + 5 + 5 = 11 chars, and an empty list needs 1.
    std::size_t needed = 1;
    for (const auto& text : strings) {
        needed += text.size() + 1;
    }
    // A null buffer counts as too small, and 0 comes back either way, so the caller learns only
    // that more room is needed, not how much.
    if (buffer == nullptr || needed > capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    char* out = buffer;
    for (const auto& text : strings) {
        std::memcpy(out, text.c_str(), text.size() + 1);
        out += text.size() + 1;
    }
    *out = '\0';
    // The count includes every NUL, the final one too.
    return static_cast<DWORD>(needed);
}

}  // namespace

std::vector<std::string> EnumerateDeviceInterfaces(const GUID& interfaceClass)
{
    sim::RequireIrqlAtMost("EnumerateDeviceInterfaces", PASSIVE_LEVEL);
    std::vector<std::string> paths;
    // Only enabled interfaces of the class are listed, each turned from its NT name into the
    // "\\?\" form that CreateFile accepts.
    for (const auto& name : Names().EnabledInterfaces(interfaceClass)) {
        paths.push_back(detail::NtPathToApplicationPath(name));
    }
    return paths;
}

std::vector<std::string> DosDeviceNames()
{
    sim::RequireIrqlAtMost("DosDeviceNames", PASSIVE_LEVEL);
    std::vector<std::string> names;
    for (const auto& name : Names().DosDeviceNames()) {
        names.push_back(sim::ToUtf8(name));
    }
    return names;
}

DWORD QueryDosDevice(LPCSTR lpDeviceName, LPSTR lpTargetPath, DWORD ucchMax)
{
    sim::RequireIrqlAtMost("QueryDosDevice", PASSIVE_LEVEL);
    if (lpDeviceName == nullptr) {
        // With no device name, the buffer receives every DOS device name as one multi-string.
        return StoreMultiString(DosDeviceNames(), lpTargetPath, ucchMax);
    }
    const auto target = Names().DosDeviceTarget(sim::FromUtf8(lpDeviceName));
    if (!target.has_value()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return StoreMultiString({sim::ToUtf8(*target)}, lpTargetPath, ucchMax);
}

}  // namespace win32
