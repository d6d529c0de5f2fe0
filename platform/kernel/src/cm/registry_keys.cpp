// Opening and closing keys, and changing values through a key handle.
//
// Kernel-mode callers are not access-checked: a key opened for
// STANDARD_RIGHTS_READ alone may still be queried or written, as on the
// platform. The access asked for is kept with the handle for reports only.
#include "kernel/registry.h"

#include "kernel/status.h"
#include "sim/device_instances.h"
#include "sim/fault_injection.h"
#include "sim/machine.h"
#include "sim/registry.h"

#include <string>

using sim::Registry;
using sim::RegistryKey;

namespace {

// The key path named by an OBJECT_ATTRIBUTES: absolute, or relative to an
// open key handle.
NTSTATUS NameOfKey(const Registry& registry, const OBJECT_ATTRIBUTES* attributes, std::u16string* path)
{
    // A missing name is rejected even when a RootDirectory is given; with a RootDirectory, an
    // empty name means the root key itself.
    if (attributes == nullptr || attributes->ObjectName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::u16string_view name = sim::View(*attributes->ObjectName);
    // Without a root, the name is used exactly as given, so it must start with a backslash.
    // SplitPath later turns anything else into STATUS_OBJECT_PATH_SYNTAX_BAD.
    if (attributes->RootDirectory == nullptr) {
        *path = name;
        return STATUS_SUCCESS;
    }
    // The root comes from this registry's handle table, so a closed or foreign handle gives
    // STATUS_INVALID_HANDLE. For example, the root \Registry\Machine\System and the name
    // CurrentControlSet give \Registry\Machine\System\CurrentControlSet.
    const std::optional<std::u16string> root = registry.PathOf(attributes->RootDirectory);
    if (!root) {
        return STATUS_INVALID_HANDLE;
    }
    *path = *root;
    if (!name.empty()) {
        *path += u'\\';
        *path += name;
    }
    return STATUS_SUCCESS;
}

NTSTATUS OpenOrCreateKey(const char* routine, PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                         POBJECT_ATTRIBUTES ObjectAttributes, bool create, PULONG Disposition)
{
    // ForRoutine checks the IRQL before any argument is examined, so a call at the wrong IRQL
    // fails the verifier even when its arguments are bad.
    Registry& registry = Registry::ForRoutine(routine);
    if (KeyHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The full path built here is kept with the handle. ZwSetValueKey reads it back to charge
    // device-map writes, and the shutdown leak report prints it.
    std::u16string path;
    if (const NTSTATUS status = NameOfKey(registry, ObjectAttributes, &path); !NT_SUCCESS(status)) {
        return status;
    }
    RegistryKey* key = nullptr;
    bool created = false;
    // With create set, only the last component may be made. A missing parent still gives
    // STATUS_OBJECT_NAME_NOT_FOUND, and no handle is opened.
    if (const NTSTATUS status = registry.Resolve(path, create, &key, &created); !NT_SUCCESS(status)) {
        return status;
    }
    *KeyHandle = registry.OpenHandle(*key, std::move(path), DesiredAccess, routine);
    // Disposition is optional and ZwOpenKey passes none. ZwCreateKey on a key that already exists
    // reports REG_OPENED_EXISTING_KEY.
    if (Disposition != nullptr) {
        *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return STATUS_SUCCESS;
}

std::u16string_view ValueNameOf(PUNICODE_STRING ValueName)
{
    // A null ValueName is treated as the value with an empty name.
    return ValueName != nullptr ? sim::View(*ValueName) : std::u16string_view();
}

}  // namespace

// The return address identifies the caller's site for fault injection.
[[gnu::noinline]] NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                   ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey)
{
    Registry& registry = Registry::ForRoutine("IoOpenDeviceRegistryKey");
    // The failure is injected before the device is looked up, so an injected status comes back
    // even for a device object that is not an enumerated PDO.
    if (auto failure = sim::InjectedFailure(sim::FaultCall::OpenDeviceRegistryKey, __builtin_return_address(0))) {
        return *failure;
    }
    sim::Machine& machine = sim::Machine::Current();
    const std::u16string instancePath = machine.Service<sim::DeviceInstances>().PathOf(DeviceObject);
    if (instancePath.empty()) {
        return STATUS_INVALID_DEVICE_REQUEST;  // not a PDO the Plug and Play manager enumerated
    }
    // DevInstKeyType is DEVICE or DRIVER, optionally ORed with CURRENT_HWPROFILE; any other bit
    // makes `which` match neither. For example, PLUGPLAY_REGKEY_DRIVER |
    // PLUGPLAY_REGKEY_CURRENT_HWPROFILE opens the instance's class key under the current hardware
    // profile.
    const bool currentProfile = (DevInstKeyType & PLUGPLAY_REGKEY_CURRENT_HWPROFILE) != 0;
    const ULONG which = DevInstKeyType & ~PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
    if ((which != PLUGPLAY_REGKEY_DEVICE && which != PLUGPLAY_REGKEY_DRIVER) || DevInstRegKey == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string path = which == PLUGPLAY_REGKEY_DEVICE ? Registry::HardwareKeyPath(instancePath, currentProfile)
                                                          : Registry::DriverKeyPath(instancePath, currentProfile);
    // The device's keys exist from its installation on; one that nobody has
    // written to yet is made now.
    RegistryKey* key = nullptr;
    if (const NTSTATUS status = registry.ResolveCreatingAll(path, &key); !NT_SUCCESS(status)) {
        return status;
    }
    *DevInstRegKey = registry.OpenHandle(*key, std::move(path), DesiredAccess, "IoOpenDeviceRegistryKey");
    return STATUS_SUCCESS;
}

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    return OpenOrCreateKey("ZwOpenKey", KeyHandle, DesiredAccess, ObjectAttributes, false, nullptr);
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    UNREFERENCED_PARAMETER(Class);
    UNREFERENCED_PARAMETER(CreateOptions);  // every key lives as long as the machine
    return OpenOrCreateKey("ZwCreateKey", KeyHandle, DesiredAccess, ObjectAttributes, true, Disposition);
}

// Only handles in this registry's table close. Closing the same handle a second time gives
// STATUS_INVALID_HANDLE, since its serial is never issued again.
NTSTATUS ZwClose(HANDLE Handle)
{
    return Registry::ForRoutine("ZwClose").CloseHandle(Handle);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    Registry& registry = Registry::ForRoutine("ZwSetValueKey");
    RegistryKey* key = registry.KeyOf(KeyHandle);
    if (key == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // A null Data with a DataSize of 0 stores an empty value.
    if (Data == nullptr && DataSize != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* bytes = static_cast<const UCHAR*>(Data);
    // The value is stored before it is noted. The note uses the path kept with the handle to
    // decide whether the write lies in the device map and is charged to the current driver.
    key->SetValue(ValueNameOf(ValueName), Type, std::vector<UCHAR>(bytes, bytes + DataSize));
    registry.NoteValueWritten(*key, registry.PathOf(KeyHandle).value_or(u""), ValueNameOf(ValueName));
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    Registry& registry = Registry::ForRoutine("ZwDeleteValueKey");
    RegistryKey* key = registry.KeyOf(KeyHandle);
    if (key == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // The device-map charge is dropped even when the value turns out not to exist; in that case
    // STATUS_OBJECT_NAME_NOT_FOUND is returned.
    registry.NoteValueDeleted(*key, ValueNameOf(ValueName));
    return key->DeleteValue(ValueNameOf(ValueName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}
