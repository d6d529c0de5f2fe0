// The runtime's value routines, relative to the well-known roots
// (RTL_REGISTRY_DEVICEMAP: "\Registry\Machine\Hardware\DeviceMap\<Path>").
// They leave no handle open behind them.
#include "kernel/registry.h"

#include "kernel/status.h"
#include "sim/fault_injection.h"
#include "sim/registry.h"

#include <string>

using sim::Registry;
using sim::RegistryKey;

namespace {

std::u16string_view TextOf(PCWSTR text)
{
    return text != nullptr ? std::u16string_view(text) : std::u16string_view();
}

// The key that RelativeTo and Path name, and its path; `create` makes its last
// key when the parent exists, as a write does.
NTSTATUS KeyFor(Registry& registry, ULONG RelativeTo, PCWSTR Path, bool create, RegistryKey** key,
                std::u16string* keyPath)
{
    const ULONG relativeTo = RelativeTo & ~RTL_REGISTRY_OPTIONAL;
    if ((relativeTo & RTL_REGISTRY_HANDLE) != 0) {
        // Path carries an open key handle instead of a name.
        const HANDLE handle = reinterpret_cast<HANDLE>(const_cast<PWSTR>(Path));
        *key = registry.KeyOf(handle);
        *keyPath = registry.PathOf(handle).value_or(u"");
        return *key != nullptr ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    }
    const std::optional<std::u16string> root = Registry::RootPath(relativeTo);
    if (!root) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string path = *root;
    const std::u16string_view tail = TextOf(Path);
    if (relativeTo != RTL_REGISTRY_ABSOLUTE && !tail.empty()) {
        path += u'\\';
    }
    path += tail;
    *keyPath = path;
    return registry.Resolve(path, create, key);
}

}  // namespace

// The return address identifies the caller's site for fault injection.
[[gnu::noinline]] NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                                                 PVOID ValueData, ULONG ValueLength)
{
    Registry& registry = Registry::ForRoutine("RtlWriteRegistryValue");
    if (auto failure = sim::InjectedFailure(sim::FaultCall::WriteRegistryValue, __builtin_return_address(0))) {
        return *failure;
    }
    if (ValueData == nullptr && ValueLength != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    RegistryKey* key = nullptr;
    std::u16string keyPath;
    if (const NTSTATUS status = KeyFor(registry, RelativeTo, Path, true, &key, &keyPath); !NT_SUCCESS(status)) {
        return status;
    }
    const auto* bytes = static_cast<const UCHAR*>(ValueData);
    key->SetValue(TextOf(ValueName), ValueType, std::vector<UCHAR>(bytes, bytes + ValueLength));
    registry.NoteValueWritten(*key, keyPath, TextOf(ValueName));
    return STATUS_SUCCESS;
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName)
{
    Registry& registry = Registry::ForRoutine("RtlDeleteRegistryValue");
    RegistryKey* key = nullptr;
    std::u16string keyPath;
    if (const NTSTATUS status = KeyFor(registry, RelativeTo, Path, false, &key, &keyPath); !NT_SUCCESS(status)) {
        return status;
    }
    registry.NoteValueDeleted(*key, TextOf(ValueName));
    return key->DeleteValue(TextOf(ValueName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}
