// Device interfaces: registration on a PDO, enabling and disabling, the
// enumeration of a class, and their end when the PDO goes away.
#include "sim/object_names.h"

#include "kernel/irql.h"
#include "kernel/pool.h"
#include "kernel/status.h"
#include "sim/device_instances.h"
#include "sim/fault_injection.h"
#include "sim/machine.h"
#include "sim/verifier.h"

#include <cstdio>

namespace sim {
namespace {

// Pool tag for the link-name buffers that IoRegisterDeviceInterface returns to its caller.
constexpr ULONG kInterfaceNameTag = PoolTag("IoDi");

// "USB\VID_0547&PID_1002\5&2a3c&0&1" becomes "USB#VID_0547&PID_1002#5&2a3c&0&1".
std::u16string InstancePathAsName(std::u16string path)
{
    for (auto& c : path) {
        if (c == u'\\') {
            c = u'#';
        }
    }
    return path;
}

}  // namespace

// Renders the GUID in braced form with lowercase hex. Data1 takes eight digits, Data2 and Data3
// four each, and each Data4 byte two digits. That makes 38 characters plus the terminator, which
// fits the 40-character buffer.
std::u16string GuidText(const GUID& guid)
{
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return FromUtf8(text);
}

NTSTATUS ObjectNames::RegisterInterface(PDEVICE_OBJECT pdo, const GUID& interfaceClass, std::u16string_view reference,
                                        std::u16string* linkName)
{
    // A PDO with no bound instance path cannot carry interfaces, so it is refused before any name
    // is built.
    const std::u16string instancePath = machine_.Service<DeviceInstances>().PathOf(pdo);
    if (instancePath.empty()) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string name = u"\\??\\" + InstancePathAsName(instancePath) + u"#" + GuidText(interfaceClass);
    if (!reference.empty()) {
        name += u"\\";
        name += reference;
    }
    // Entries are keyed by the case-folded name, so registrations differing only in case share one
    // entry and keep the first spelling.
    const std::u16string key = NameKey(name);
    auto [entry, added] = interfaces_.try_emplace(key);
    // Name, instance path and class are set only for a new entry; a repeated registration keeps
    // them and the enabled state.
    if (added) {
        entry->second.name = name;
        entry->second.instancePath = instancePath;
        entry->second.interfaceClass = interfaceClass;
    }
    // The same instance may come back on a new PDO (the device was plugged in again).
    entry->second.pdo = pdo;
    *linkName = entry->second.name;
    return STATUS_SUCCESS;
}

NTSTATUS ObjectNames::SetInterfaceState(std::u16string_view linkName, bool enable)
{
    // The name is folded the same way as at registration, so any spelling of the link finds the
    // entry.
    auto found = interfaces_.find(NameKey(linkName));
    if (found == interfaces_.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Windows 2000 accepts a repeated enable or disable as a success that
    // changes nothing (later versions report the repeat with a status of its own).
    found->second.enabled = enable;
    return STATUS_SUCCESS;
}

bool ObjectNames::InterfaceEnabled(std::u16string_view linkName) const
{
    auto found = interfaces_.find(NameKey(linkName));
    // An unknown name reads as disabled.
    return found != interfaces_.end() && found->second.enabled;
}

std::vector<std::u16string> ObjectNames::EnabledInterfaces(const GUID& interfaceClass) const
{
    std::vector<std::u16string> names;
    // Results come in key order, and only enabled interfaces of exactly this class are included.
    for (const auto& [key, interface] : interfaces_) {
        if (interface.enabled && IsEqualGUID(interface.interfaceClass, interfaceClass)) {
            names.push_back(interface.name);
        }
    }
    return names;
}

// Removes every interface bound to this PDO and returns the names of those that were still enabled
// when removed.
std::vector<std::u16string> ObjectNames::RemoveInterfacesOf(PDEVICE_OBJECT pdo)
{
    std::vector<std::u16string> stillEnabled;
    for (auto entry = interfaces_.begin(); entry != interfaces_.end();) {
        if (entry->second.pdo != pdo) {
            ++entry;
            continue;
        }
        if (entry->second.enabled) {
            stillEnabled.push_back(entry->second.name);
        }
        // erase returns the following iterator, which keeps the loop valid while entries are
        // removed.
        entry = interfaces_.erase(entry);
    }
    return stillEnabled;
}

}  // namespace sim

[[gnu::noinline]] NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                                     const GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                                     PUNICODE_STRING SymbolicLinkName)
{
    // The IRQL check runs before the arguments are checked; ReferenceString may be null and then
    // means no reference part.
    sim::RequireIrqlAtMost("IoRegisterDeviceInterface", PASSIVE_LEVEL);
    if (PhysicalDeviceObject == nullptr || InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The return address is taken once, both to pick an injected failure for this call site and to
    // tag the name allocation.
    const void* site = __builtin_return_address(0);
    sim::Machine& machine = sim::Machine::Current();
    // The switch point comes before fault injection and before the name table changes, so another
    // activity may run first.
    machine.SwitchPoint();
    if (auto failure = sim::InjectedFailure(sim::FaultCall::RegisterDeviceInterface, site)) {
        return *failure;
    }
    // A null ReferenceString becomes an empty view, which RegisterInterface treats as no
    // reference.
    const std::u16string_view reference = ReferenceString != nullptr ? sim::View(*ReferenceString)
                                                                     : std::u16string_view();
    std::u16string name;
    const NTSTATUS status =
        sim::ObjectNames::Of(machine).RegisterInterface(PhysicalDeviceObject, *InterfaceClassGuid, reference, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // On success the caller receives a new paged-pool copy of the link name under
    // kInterfaceNameTag; its status is the call's result.
    return sim::AllocateUnicodeString(SymbolicLinkName, name, PagedPool, sim::kInterfaceNameTag, site);
}

// The return address identifies the caller's site for fault injection.
[[gnu::noinline]] NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    // Same order as registration: IRQL check, argument check, switch point, then fault injection.
    sim::RequireIrqlAtMost("IoSetDeviceInterfaceState", PASSIVE_LEVEL);
    if (SymbolicLinkName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    sim::Machine& machine = sim::Machine::Current();
    machine.SwitchPoint();
    if (auto failure = sim::InjectedFailure(sim::FaultCall::SetDeviceInterfaceState, __builtin_return_address(0))) {
        return *failure;
    }
    // Any nonzero BOOLEAN enables the interface.
    return sim::ObjectNames::Of(machine).SetInterfaceState(sim::View(*SymbolicLinkName), Enable != FALSE);
}
