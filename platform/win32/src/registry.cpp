// The application's read-only view of the registry, over the machine's
// registry and its table of key handles.
#include "kernel/unicode.h"
#include "sim/registry.h"
#include "win32/errors.h"
#include "win32/registry.h"

#include <cstring>
#include <string>

namespace win32 {
namespace {

// The absolute path that HKEY_LOCAL_MACHINE stands for. PathOfKey and KeyOf handle that predefined
// handle by this path; every other handle goes through the registry's own table.
constexpr std::u16string_view kLocalMachinePath = u"\\Registry\\Machine";

// Only these three types hold UTF-16 text that AnsiData converts; values of any other type pass
// through byte for byte.
bool IsStringType(ULONG type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The key's absolute path; nothing for a handle that is neither the local
// machine nor a key opened and not yet closed.
std::optional<std::u16string> PathOfKey(sim::Registry& registry, HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE) {
        return std::u16string(kLocalMachinePath);
    }
    return registry.PathOf(key);
}

// Gives the key object behind a handle, or null. HKEY_LOCAL_MACHINE is resolved by path on every
// call and gives null if that resolution fails; any other handle is looked up with registry.KeyOf.
sim::RegistryKey* KeyOf(sim::Registry& registry, HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE) {
        sim::RegistryKey* machine = nullptr;
        return NT_SUCCESS(registry.Resolve(kLocalMachinePath, false, &machine)) ? machine : nullptr;
    }
    return registry.KeyOf(key);
}

// The key a query reads, for a routine whose reserved argument must be NULL.
LONG KeyToRead(const char* routine, HKEY handle, LPDWORD reserved, const sim::RegistryKey** key)
{
    sim::Registry& registry = sim::Registry::ForRoutine(routine);
    // This is checked before the handle, so a call with both a non-null reserved pointer and a bad
    // handle reports ERROR_INVALID_PARAMETER.
    if (reserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *key = KeyOf(registry, handle);
    return *key != nullptr ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// The data as the ANSI functions hand it out: strings converted, each UTF-16
// unit (NULs included) becoming its UTF-8 form; anything else as stored.
std::string AnsiData(const sim::RegistryValue& value)
{
    if (!IsStringType(value.type)) {
        return std::string(value.data.begin(), value.data.end());
    }
    // The unit count rounds down, so an odd trailing byte is dropped: a 5-byte value gives 2
    // units. A REG_SZ stored as u"ab" plus its NUL is 6 bytes and 3 units, and it becomes 3 UTF-8
    // bytes, so the reported size is 3, not 6.
    std::u16string units(value.data.size() / sizeof(char16_t), u'\0');
    std::memcpy(units.data(), value.data.data(), units.size() * sizeof(char16_t));
    return sim::ToUtf8(units);
}

// Type, data and size by the rules both query functions share.
LONG StoreValue(const sim::RegistryValue& value, LPDWORD type, LPBYTE data, LPDWORD dataSize)
{
    // Data with no size pointer leaves no capacity to check against. This comes before *type is
    // written, so on this error *type is left untouched.
    if (data != nullptr && dataSize == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (type != nullptr) {
        *type = value.type;
    }
    // With no size pointer, data is also null (checked above), so only the type was asked for.
    if (dataSize == nullptr) {
        return ERROR_SUCCESS;
    }
    const std::string bytes = AnsiData(value);
    // *dataSize is in-out: the capacity on entry and the converted length on return, even when
    // nothing is copied. Null data is a size query and succeeds. A capacity of 2 for 3 bytes sets
    // *dataSize to 3 and returns ERROR_MORE_DATA without copying.
    const DWORD capacity = *dataSize;
    *dataSize = static_cast<DWORD>(bytes.size());
    if (data == nullptr) {
        return ERROR_SUCCESS;
    }
    if (bytes.size() > capacity) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

// The capacity counts room for the NUL on entry but excludes it on return. A 4-byte name needs a
// capacity of 5 and leaves *capacity at 4. A capacity of 4 gives ERROR_MORE_DATA and leaves
// *capacity as it was.
LONG StoreName(const std::u16string& name, LPSTR buffer, LPDWORD capacity)
{
    if (buffer == nullptr || capacity == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::string text = sim::ToUtf8(name);
    if (text.size() + 1 > *capacity) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *capacity = static_cast<DWORD>(text.size());
    return ERROR_SUCCESS;
}

}  // namespace

// ulOptions is ignored. The subkey is joined to the parent's absolute path with one backslash, so
// a null or empty subkey opens the parent itself again as a new handle. A failure from Resolve is
// turned into a Win32 code with RtlNtStatusToDosError.
LONG RegOpenKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    UNREFERENCED_PARAMETER(ulOptions);
    sim::Registry& registry = sim::Registry::ForRoutine("RegOpenKeyEx");
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::optional<std::u16string> path = PathOfKey(registry, hKey);
    if (!path.has_value()) {
        return ERROR_INVALID_HANDLE;
    }
    if (lpSubKey != nullptr && *lpSubKey != '\0') {
        *path += u'\\';
        *path += sim::FromUtf8(lpSubKey);
    }
    sim::RegistryKey* key = nullptr;
    const NTSTATUS status = registry.Resolve(*path, false, &key);
    if (!NT_SUCCESS(status)) {
        return static_cast<LONG>(RtlNtStatusToDosError(status));
    }
    *phkResult = registry.OpenHandle(*key, *path, samDesired, "RegOpenKeyEx");
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey)
{
    sim::Registry& registry = sim::Registry::ForRoutine("RegCloseKey");
    if (hKey == HKEY_LOCAL_MACHINE) {
        return ERROR_SUCCESS;  // a predefined key is never really open
    }
    return static_cast<LONG>(RtlNtStatusToDosError(registry.CloseHandle(hKey)));
}

LONG RegEnumValue(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                  LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    const sim::RegistryKey* key = nullptr;
    if (const LONG checked = KeyToRead("RegEnumValue", hKey, lpReserved, &key); checked != ERROR_SUCCESS) {
        return checked;
    }
    const std::vector<sim::RegistryValue> values = key->Values();
    // An index past the last value returns before any output is written, so callers enumerate
    // until they see ERROR_NO_MORE_ITEMS.
    if (dwIndex >= values.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    // The value is stored even when the name does not fit, so type and sizes are still reported.
    // When both fail, the name's error is the one returned.
    const LONG named = StoreName(values[dwIndex].name, lpValueName, lpcchValueName);
    const LONG stored = StoreValue(values[dwIndex], lpType, lpData, lpcbData);
    return named != ERROR_SUCCESS ? named : stored;
}

LONG RegQueryValueEx(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                     LPDWORD lpcbData)
{
    const sim::RegistryKey* key = nullptr;
    if (const LONG checked = KeyToRead("RegQueryValueEx", hKey, lpReserved, &key); checked != ERROR_SUCCESS) {
        return checked;
    }
    // A null name is looked up as the empty name.
    const std::u16string name = lpValueName != nullptr ? sim::FromUtf8(lpValueName) : std::u16string();
    const sim::RegistryValue* value = key->FindValue(name);
    if (value == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    return StoreValue(*value, lpType, lpData, lpcbData);
}

}  // namespace win32
