// The machine's registry service: the well-known keys, the view tests and
// tools use, and the key handle table with its leak check at shutdown.
#include "sim/registry.h"

#include "kernel/irql.h"
#include "kernel/status.h"
#include "kernel/unicode.h"
#include "sim/machine.h"
#include "sim/verifier.h"

#include <cstdio>
#include <stdexcept>

namespace sim {
namespace {

constexpr std::u16string_view kMachineRoot = u"\\Registry\\Machine";
constexpr std::u16string_view kControlSet = u"\\Registry\\Machine\\System\\CurrentControlSet";
// The current hardware profile repeats part of the control set beneath it. HardwareKeyPath and
// DriverKeyPath switch to this root when asked for the current profile.
constexpr std::u16string_view kProfileControlSet =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet";

// Keys every machine has before any driver runs; the runtime's routines create
// only the last key of a path, so the parents they rely on must be here.
constexpr std::u16string_view kSkeleton[] = {
    u"\\Registry\\Machine\\Hardware\\DeviceMap",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Enum",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Control"
    u"\\Class",
    u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
    u"\\Registry\\User\\.Default",
};

// Handles carry "REG" in their top bits and a serial that is never reused, so
// a stale or foreign handle is recognised rather than aliased.
constexpr bool kWideHandles = sizeof(ULONG_PTR) >= 8;
// On a 64-bit build the tag fills the top 24 bits and the serial, shifted left by 2, fills the
// bits below; a 32-bit build gives the tag only the top 8 bits. The low two bits of every handle
// are zero.
constexpr ULONG_PTR kHandleTag = kWideHandles ? static_cast<ULONG_PTR>(0x5245'4700'0000'0000ull) : 0x5200'0000u;
constexpr ULONG_PTR kHandleTagMask = kWideHandles ? static_cast<ULONG_PTR>(0xFFFF'FF00'0000'0000ull) : 0xFF00'0000u;

// Names compare character by character after RtlUpcaseUnicodeChar, so "Enum" and "ENUM" match,
// while names of different lengths never do.
bool SameName(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t index = 0; index < a.size(); ++index) {
        if (RtlUpcaseUnicodeChar(a[index]) != RtlUpcaseUnicodeChar(b[index])) {
            return false;
        }
    }
    return true;
}

// "\Registry\A\B" -> {"Registry", "A", "B"}.
NTSTATUS SplitPath(std::u16string_view path, std::vector<std::u16string_view>* components)
{
    // Only absolute paths are accepted: an empty path or one without a leading backslash is a
    // syntax error.
    if (path.empty() || path.front() != u'\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    path.remove_prefix(1);
    for (;;) {
        const auto end = path.find(u'\\');
        const std::u16string_view component = path.substr(0, end);
        // An empty component makes the whole path invalid; it comes from a doubled or trailing
        // backslash, as in \Registry\\A or \Registry\A\.
        if (component.empty()) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        components->push_back(component);
        if (end == std::u16string_view::npos) {
            break;
        }
        path.remove_prefix(end + 1);
    }
    // The first component must be Registry, in any case. Callers start their walk from root_ at
    // index 1, so \Registry alone names root_ itself.
    return SameName(components->front(), u"Registry") ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

std::u16string Join(std::u16string_view base, std::u16string_view tail)
{
    std::u16string path(base);
    path += u'\\';
    path += tail;
    return path;
}

std::string HandleText(HANDLE handle)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", handle);
    return text;
}

}  // namespace

Registry::Registry(Machine& machine) : machine_(machine)
{
    // Each skeleton path is created together with all its parents, so a later create of only the
    // last key below one of them finds its parent present.
    for (std::u16string_view path : kSkeleton) {
        RegistryKey* key = nullptr;
        ResolveCreatingAll(path, &key);
    }
    // Both leak checks are registered once per machine: open key handles are reported at shutdown,
    // and device-map values are reported at driver unload and at shutdown.
    machine_.OnShutdown([this] { CheckHandlesAtShutdown(); });
    WatchDeviceMapLeaks();
}

Registry::~Registry() = default;

Registry& Registry::Of(Machine& machine)
{
    return machine.Service<Registry>();
}

Registry& Registry::ForRoutine(const char* routine)
{
    // Every registry routine is for PASSIVE_LEVEL only. SwitchPoint is called on each entry,
    // before the service is returned.
    RequireIrqlAtMost(routine, PASSIVE_LEVEL);
    Machine& machine = Machine::Current();
    machine.SwitchPoint();
    return Of(machine);
}

// --- where things live ---

std::u16string Registry::HardwareKeyPath(std::u16string_view instancePath, bool currentProfile)
{
    // For example, with the instance path ROOT\X\0000 the default gives
    // ...\CurrentControlSet\Enum\ROOT\X\0000\Device Parameters. The current profile gives
    // ...\Hardware Profiles\Current\System\CurrentControlSet\Enum\ROOT\X\0000, without Device
    // Parameters.
    if (currentProfile) {
        return Join(Join(kProfileControlSet, u"Enum"), instancePath);
    }
    return Join(Join(Join(kControlSet, u"Enum"), instancePath), u"Device Parameters");
}

std::u16string Registry::DriverKeyPath(std::u16string_view instancePath, bool currentProfile)
{
    std::u16string flat(instancePath);
    // The instance path becomes a single key name: ROOT\X\0000 turns into ROOT#X#0000 under
    // Control\Class.
    for (auto& character : flat) {
        if (character == u'\\') {
            character = u'#';
        }
    }
    return Join(Join(currentProfile ? kProfileControlSet : kControlSet, u"Control\\Class"), flat);
}

std::u16string Registry::DeviceMapPath(std::u16string_view key)
{
    return Join(Join(kMachineRoot, u"Hardware\\DeviceMap"), key);
}

std::optional<std::u16string> Registry::RootPath(ULONG relativeTo)
{
    switch (relativeTo) {
    case RTL_REGISTRY_ABSOLUTE:
        // The empty root makes Path itself the absolute path; KeyFor adds no separator in this
        // case.
        return std::u16string();
    case RTL_REGISTRY_SERVICES:
        return Join(kControlSet, u"Services");
    case RTL_REGISTRY_CONTROL:
        return Join(kControlSet, u"Control");
    case RTL_REGISTRY_WINDOWS_NT:
        return Join(kMachineRoot, u"Software\\Microsoft\\Windows NT\\CurrentVersion");
    case RTL_REGISTRY_DEVICEMAP:
        return Join(kMachineRoot, u"Hardware\\DeviceMap");
    case RTL_REGISTRY_USER:
        // Kernel threads run without a logged-on user: the default profile.
        return std::u16string(u"\\Registry\\User\\.Default");
    default:
        // Any other value names no root. KeyFor strips RTL_REGISTRY_OPTIONAL and handles
        // RTL_REGISTRY_HANDLE before it asks.
        return std::nullopt;
    }
}

// --- generic view ---

void Registry::SetValue(std::u16string_view keyPath, std::u16string_view name, ULONG type,
                        std::span<const UCHAR> data)
{
    RegistryKey* key = nullptr;
    // Unlike the driver routines, this view creates every missing key on the path, and it throws
    // for a malformed path instead of returning a status.
    if (!NT_SUCCESS(ResolveCreatingAll(keyPath, &key))) {
        throw std::invalid_argument("not a registry key path: " + ToUtf8(keyPath));
    }
    // Values set here are not noted as device-map writes, so they are charged to no driver and
    // never reported as leaks.
    key->SetValue(name, type, std::vector<UCHAR>(data.begin(), data.end()));
}

std::optional<RegistryValue> Registry::Value(std::u16string_view keyPath, std::u16string_view name) const
{
    const RegistryKey* key = Find(keyPath);
    const RegistryValue* value = key != nullptr ? key->FindValue(name) : nullptr;
    // A copy of the value is returned, so it is unaffected by later changes to the key.
    return value != nullptr ? std::optional<RegistryValue>(*value) : std::nullopt;
}

bool Registry::DeleteValue(std::u16string_view keyPath, std::u16string_view name)
{
    RegistryKey* key = Find(keyPath);
    // Returns false both for a missing key and for a missing value.
    return key != nullptr && key->DeleteValue(name);
}

bool Registry::KeyExists(std::u16string_view keyPath) const
{
    return Find(keyPath) != nullptr;
}

std::vector<RegistryValue> Registry::Values(std::u16string_view keyPath) const
{
    const RegistryKey* key = Find(keyPath);
    return key != nullptr ? key->Values() : std::vector<RegistryValue>();
}

std::vector<std::u16string> Registry::SubKeys(std::u16string_view keyPath) const
{
    const RegistryKey* key = Find(keyPath);
    return key != nullptr ? key->SubKeyNames() : std::vector<std::u16string>();
}

// --- device hardware keys ---

void Registry::SetDeviceValue(std::u16string_view instancePath, std::u16string_view name, ULONG value)
{
    // The DWORD is stored little-endian: 0x12345678 becomes the bytes 78 56 34 12.
    const UCHAR bytes[] = {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
                           static_cast<UCHAR>(value >> 24)};
    SetDeviceValue(instancePath, name, REG_DWORD, bytes);
}

void Registry::SetDeviceValue(std::u16string_view instancePath, std::u16string_view name, std::u16string_view text)
{
    // REG_SZ data carries its terminating NUL, so "ab" is stored as 3 characters, or 6 bytes.
    std::u16string terminated(text);
    terminated += u'\0';
    const auto* bytes = reinterpret_cast<const UCHAR*>(terminated.data());
    SetDeviceValue(instancePath, name, REG_SZ, std::span<const UCHAR>(bytes, terminated.size() * sizeof(WCHAR)));
}

void Registry::SetDeviceValue(std::u16string_view instancePath, std::u16string_view name,
                              std::span<const UCHAR> bytes)
{
    SetDeviceValue(instancePath, name, REG_BINARY, bytes);
}

void Registry::SetDeviceValue(std::u16string_view instancePath, std::u16string_view name, ULONG type,
                              std::span<const UCHAR> bytes)
{
    // Writing creates every missing key on the instance's hardware key path.
    SetValue(HardwareKeyPath(instancePath), name, type, bytes);
}

std::optional<RegistryValue> Registry::DeviceValue(std::u16string_view instancePath, std::u16string_view name) const
{
    return Value(HardwareKeyPath(instancePath), name);
}

std::map<std::u16string, std::u16string> Registry::DeviceMapValues(std::u16string_view key) const
{
    std::map<std::u16string, std::u16string> values;
    for (const RegistryValue& value : Values(DeviceMapPath(key))) {
        // The result is ordered by value name, compared as raw code units, with each value's text
        // as given by AsString.
        values[value.name] = value.AsString();
    }
    return values;
}

// --- lookups ---

NTSTATUS Registry::Resolve(std::u16string_view path, bool createLast, RegistryKey** key, bool* created)
{
    std::vector<std::u16string_view> components;
    if (const NTSTATUS status = SplitPath(path, &components); !NT_SUCCESS(status)) {
        return status;
    }
    RegistryKey* current = &root_;
    bool madeLast = false;
    // Component 0 is Registry itself, already matched by SplitPath, so the walk starts below
    // root_.
    for (std::size_t index = 1; index < components.size(); ++index) {
        const bool last = index + 1 == components.size();
        // Only the last component is added when createLast is set, and any missing intermediate
        // key gives STATUS_OBJECT_NAME_NOT_FOUND. madeLast tells whether that last key was new or
        // already present.
        current = last && createLast ? &current->AddSubKey(components[index], &madeLast)
                                     : current->SubKey(components[index]);
        if (current == nullptr) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    *key = current;
    if (created != nullptr) {
        *created = madeLast;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Registry::ResolveCreatingAll(std::u16string_view path, RegistryKey** key)
{
    std::vector<std::u16string_view> components;
    if (const NTSTATUS status = SplitPath(path, &components); !NT_SUCCESS(status)) {
        return status;
    }
    RegistryKey* current = &root_;
    for (std::size_t index = 1; index < components.size(); ++index) {
        // Each missing component is made, so once SplitPath accepts the path this loop cannot
        // fail.
        current = &current->AddSubKey(components[index]);
    }
    *key = current;
    return STATUS_SUCCESS;
}

RegistryKey* Registry::Find(std::u16string_view path) const
{
    RegistryKey* key = nullptr;
    // Resolve without creation leaves the tree as it is.
    return NT_SUCCESS(const_cast<Registry*>(this)->Resolve(path, false, &key)) ? key : nullptr;
}

// --- handles ---

HANDLE Registry::OpenHandle(RegistryKey& key, std::u16string path, ACCESS_MASK access, const char* routine)
{
    // For example, serial 5 gives kHandleTag | 0x14, and the two low bits stay clear.
    const ULONG_PTR value = kHandleTag | (nextHandle_++ << 2);
    HANDLE handle = reinterpret_cast<HANDLE>(value);
    // The record holds its own copy of the path for PathOf and the leak report; the access and
    // routine serve reports only.
    handles_[handle] = OpenKey{&key, std::move(path), access, routine};
    return handle;
}

NTSTATUS Registry::CloseHandle(HANDLE handle)
{
    // Erasing an absent handle, whether already closed or never issued, gives
    // STATUS_INVALID_HANDLE.
    return handles_.erase(handle) != 0 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

RegistryKey* Registry::KeyOf(HANDLE handle) const
{
    auto found = handles_.find(handle);
    return found == handles_.end() ? nullptr : found->second.key;
}

std::optional<std::u16string> Registry::PathOf(HANDLE handle) const
{
    auto found = handles_.find(handle);
    return found == handles_.end() ? std::nullopt : std::optional<std::u16string>(found->second.path);
}

bool Registry::LooksLikeRegistryHandle(HANDLE handle)
{
    // Only the tag bits are compared, so a value that carries the tag passes even when its serial
    // was never issued or is already closed; KeyOf tells these cases apart.
    return (reinterpret_cast<ULONG_PTR>(handle) & kHandleTagMask) == kHandleTag;
}

void Registry::CheckHandlesAtShutdown()
{
    if (handles_.empty()) {
        return;
    }
    // Each open handle is listed with its path and the routine that opened it, and then the
    // verifier fails with the registry handle leak rule.
    std::string detail = "at shutdown: " + std::to_string(handles_.size()) + " registry key handle(s) still open:";
    for (const auto& [handle, open] : handles_) {
        detail += " " + HandleText(handle) + " (" + ToUtf8(open.path) + ", from " + open.routine + ")";
    }
    machine_.Checks().Fail(rule::kRegistryHandleLeak, detail);
}

}  // namespace sim
