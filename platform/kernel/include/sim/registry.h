// The machine's registry: a tree of keys holding typed values, in memory, and
// the table of key handles the kernel's registry routines hand out.
//
// Tests, tools and the Plug and Play manager use this side directly: they set
// a device's hardware-key values before its drivers are added, read back what
// drivers wrote (the SERIALCOMM device map), and look at any key. Drivers only
// see the routines of kernel/registry.h.
//
// Key and value names compare without case and keep the case they were first
// written with. Paths are absolute ("\Registry\Machine\System\...").
#pragma once

#include "kernel/basetypes.h"
#include "kernel/objects.h"
#include "kernel/registry.h"

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Machine;

namespace rule {
inline constexpr const char* kRegistryHandleLeak = "registry-handle-leak";
inline constexpr const char* kDeviceMapValueLeak = "device-map-value-leak";
}  // namespace rule

struct RegistryValue {
    std::u16string name;
    ULONG type = REG_NONE;
    std::vector<UCHAR> data;

    // The first four bytes, little-endian, when there are at least four.
    std::optional<ULONG> AsDword() const;
    // The characters up to the first NUL or the end of the data.
    std::u16string AsString() const;
};

// One key of the tree. Keys are never deleted while the machine lives, so a
// handle may point at its key directly.
class RegistryKey {
public:
    explicit RegistryKey(std::u16string name) : name_(std::move(name)) {}

    const std::u16string& Name() const { return name_; }
    RegistryKey* SubKey(std::u16string_view name) const;
    // The sub-key of that name, made when it does not exist; `created` says which.
    RegistryKey& AddSubKey(std::u16string_view name, bool* created = nullptr);
    std::vector<std::u16string> SubKeyNames() const;

    const RegistryValue* FindValue(std::u16string_view name) const;
    // A new value, or new type and data for an existing one (which keeps its name).
    void SetValue(std::u16string_view name, ULONG type, std::vector<UCHAR> data);
    bool DeleteValue(std::u16string_view name);
    std::vector<RegistryValue> Values() const;

private:
    std::u16string name_;
    std::map<std::u16string, std::unique_ptr<RegistryKey>> subKeys_;  // by upper-case name
    std::map<std::u16string, RegistryValue> values_;                  // by upper-case name
};

class Registry {
public:
    explicit Registry(Machine& machine);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    static Registry& Of(Machine& machine);
    // The running machine's registry, for a kernel routine: checks the
    // routine's IRQL (every registry routine runs at PASSIVE_LEVEL) and passes
    // a switch point, as the real routines may block on the registry lock.
    static Registry& ForRoutine(const char* routine);

    // --- where things live ---
    // "\Registry\Machine\System\CurrentControlSet\Enum\<instance path>\Device Parameters";
    // with the current hardware profile, the device's key in that profile.
    static std::u16string HardwareKeyPath(std::u16string_view instancePath, bool currentProfile = false);
    // A key of the device's driver: "...\Control\Class\<instance path with # for \>".
    static std::u16string DriverKeyPath(std::u16string_view instancePath, bool currentProfile = false);
    // "\Registry\Machine\Hardware\DeviceMap\<key>".
    static std::u16string DeviceMapPath(std::u16string_view key);
    // The key a RTL_REGISTRY_* root names, or nothing for an unknown root.
    static std::optional<std::u16string> RootPath(ULONG relativeTo);

    // --- generic view, by absolute path; setting creates the missing keys ---
    void SetValue(std::u16string_view keyPath, std::u16string_view name, ULONG type, std::span<const UCHAR> data);
    std::optional<RegistryValue> Value(std::u16string_view keyPath, std::u16string_view name) const;
    bool DeleteValue(std::u16string_view keyPath, std::u16string_view name);
    bool KeyExists(std::u16string_view keyPath) const;
    // Empty when the key does not exist.
    std::vector<RegistryValue> Values(std::u16string_view keyPath) const;
    std::vector<std::u16string> SubKeys(std::u16string_view keyPath) const;

    // --- a device's hardware key, by instance path ---
    void SetDeviceValue(std::u16string_view instancePath, std::u16string_view name, ULONG value);  // REG_DWORD
    // REG_SZ, stored with its terminating NUL.
    void SetDeviceValue(std::u16string_view instancePath, std::u16string_view name, std::u16string_view text);
    void SetDeviceValue(std::u16string_view instancePath, std::u16string_view name,
                        std::span<const UCHAR> bytes);  // REG_BINARY
    // Any type, the bytes exactly as given (a REG_SZ without its NUL, say).
    void SetDeviceValue(std::u16string_view instancePath, std::u16string_view name, ULONG type,
                        std::span<const UCHAR> bytes);
    std::optional<RegistryValue> DeviceValue(std::u16string_view instancePath, std::u16string_view name) const;

    // --- the hardware device map ---
    // Every value of DeviceMap\<key> as name -> string (REG_SZ data up to its
    // NUL); empty when the key does not exist.
    std::map<std::u16string, std::u16string> DeviceMapValues(std::u16string_view key) const;
    // The kernel's value routines report here what drivers write and delete:
    // a value a driver writes under DeviceMap is charged to it until someone
    // deletes it. Writes from outside any driver (tests, tools) are not
    // charged.
    void NoteValueWritten(RegistryKey& key, std::u16string_view keyPath, std::u16string_view name);
    void NoteValueDeleted(RegistryKey& key, std::u16string_view name);
    // "SERIALCOMM\\<value name>" (path below DeviceMap) of each device-map value that `driver`
    // (any driver when NULL) wrote and that is still there.
    std::vector<std::u16string> DeviceMapValuesLeftBy(PDRIVER_OBJECT driver) const;

    // --- key handles, for the kernel's registry routines ---
    // Looks a key up by absolute path; `createLast` makes the last key of the
    // path when its parent exists. STATUS_OBJECT_NAME_NOT_FOUND for a missing
    // key, STATUS_OBJECT_PATH_SYNTAX_BAD for a path that is not absolute,
    // STATUS_OBJECT_NAME_INVALID for an empty key name inside it.
    NTSTATUS Resolve(std::u16string_view path, bool createLast, RegistryKey** key, bool* created = nullptr);
    // Makes every missing key of the path.
    NTSTATUS ResolveCreatingAll(std::u16string_view path, RegistryKey** key);
    // A new handle on the key; `routine` names who opened it, for leak reports.
    HANDLE OpenHandle(RegistryKey& key, std::u16string path, ACCESS_MASK access, const char* routine);
    NTSTATUS CloseHandle(HANDLE handle);
    // The key behind a handle this registry gave and has not closed, or NULL.
    RegistryKey* KeyOf(HANDLE handle) const;
    std::optional<std::u16string> PathOf(HANDLE handle) const;
    std::size_t OpenHandleCount() const { return handles_.size(); }
    // Handles are pointer-sized values in a range of their own, so that they
    // are told apart from pointers and from other kinds of handles.
    static bool LooksLikeRegistryHandle(HANDLE handle);

private:
    struct OpenKey {
        RegistryKey* key;
        std::u16string path;
        ACCESS_MASK access;
        const char* routine;
    };

    RegistryKey* Find(std::u16string_view path) const;
    void CheckHandlesAtShutdown();
    void CheckDeviceMapLeft(PDRIVER_OBJECT driver, const std::string& when);
    void WatchDeviceMapLeaks();
    struct DeviceMapWrite;
    std::vector<const DeviceMapWrite*> WritesLeftBy(PDRIVER_OBJECT driver) const;

    // A device-map value a driver wrote: its key and upper-case name.
    struct DeviceMapEntry {
        RegistryKey* key;
        std::u16string name;
        auto operator<=>(const DeviceMapEntry&) const = default;
    };
    struct DeviceMapWrite {
        PDRIVER_OBJECT driver;
        std::u16string displayName;  // key path below DeviceMap and value name, for reports
    };

    Machine& machine_;
    RegistryKey root_{u"REGISTRY"};
    std::map<HANDLE, OpenKey> handles_;
    std::map<DeviceMapEntry, DeviceMapWrite> deviceMapWrites_;
    ULONG_PTR nextHandle_ = 1;
};

}  // namespace sim
