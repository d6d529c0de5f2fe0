// The object namespace as the platform's other layers see it: symbolic links,
// device interfaces and the resolution of a path to the device it opens.
// Drivers reach the same state through kernel/names.h.
//
// The namespace is flat: a name is a whole path ("\??\COM5",
// "\Device\00000012"). Names compare without regard to case, and "\DosDevices\"
// is another spelling of "\??\".
#pragma once

#include "kernel/names.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Machine;

namespace rule {
inline constexpr const char* kSymbolicLinkLeak = "symbolic-link-leak";
inline constexpr const char* kDeviceInterfaceLeak = "device-interface-leak";
}  // namespace rule

// "{0a274201-f52f-11d4-9442-006067728d60}": braces, lower-case hex digits.
std::u16string GuidText(const GUID& guid);

// Where a path leads: the device object it names (a named device, or the PDO
// behind an interface link) and the rest of the path after the matched name,
// which becomes the file object's FileName.
struct ResolvedPath {
    PDEVICE_OBJECT device = nullptr;
    std::u16string remainder;
};

class ObjectNames {
public:
    explicit ObjectNames(Machine& machine);

    static ObjectNames& Of(Machine& machine);

    // --- symbolic links ---
    NTSTATUS CreateLink(std::u16string_view link, std::u16string_view target);
    NTSTATUS DeleteLink(std::u16string_view link);
    // The target as it was given, or nothing when no such link exists.
    std::optional<std::u16string> LinkTarget(std::u16string_view link) const;
    // The names under "\??\" without that prefix: symbolic links and enabled
    // interface links, in name order.
    std::vector<std::u16string> DosDeviceNames() const;
    // What a DOS device name ("COM5") stands for: a link's target, or for an
    // enabled interface link the name of the PDO behind it.
    std::optional<std::u16string> DosDeviceTarget(std::u16string_view dosName) const;

    // --- device interfaces ---
    // STATUS_INVALID_DEVICE_REQUEST when the PDO has no instance path.
    NTSTATUS RegisterInterface(PDEVICE_OBJECT pdo, const GUID& interfaceClass, std::u16string_view reference,
                               std::u16string* linkName);
    NTSTATUS SetInterfaceState(std::u16string_view linkName, bool enable);
    bool InterfaceEnabled(std::u16string_view linkName) const;
    // Link names ("\??\...") of the enabled interfaces of a class, in name order.
    std::vector<std::u16string> EnabledInterfaces(const GUID& interfaceClass) const;
    // For the Plug and Play manager when a PDO goes away: every interface
    // registered on it is disabled and forgotten. Returns the link names of
    // those that were still enabled, which their drivers should have disabled.
    std::vector<std::u16string> RemoveInterfacesOf(PDEVICE_OBJECT pdo);

    // --- resolution ---
    // Follows links until the path reaches a device: STATUS_OBJECT_NAME_NOT_FOUND
    // when some part names nothing, when a link chain does not end, or when the
    // device reached has been deleted.
    NTSTATUS Resolve(std::u16string_view path, ResolvedPath* resolved) const;

private:
    struct Link {
        std::u16string name;  // as created
        std::u16string target;
    };
    struct Interface {
        std::u16string name;  // "\??\..." as returned to the driver
        PDEVICE_OBJECT pdo = nullptr;
        std::u16string instancePath;
        GUID interfaceClass{};
        bool enabled = false;
    };

    // What one name in the namespace is, if anything.
    enum class Found { Nothing, Link, Device };
    Found Lookup(const std::u16string& key, std::u16string_view name, std::u16string* target,
                 PDEVICE_OBJECT* device) const;
    PDEVICE_OBJECT PdoOf(const Interface& interface) const;
    void CheckLeaksAtShutdown();

    Machine& machine_;
    std::map<std::u16string, Link> links_;            // by key (upper case, "\??\" prefix)
    std::map<std::u16string, Interface> interfaces_;  // by key of the link name
};

// The key a name is filed under: upper case, "\DosDevices\" spelt "\??\".
std::u16string NameKey(std::u16string_view name);

}  // namespace sim
