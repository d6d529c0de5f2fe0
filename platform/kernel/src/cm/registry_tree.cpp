// Keys and values of the in-memory registry: lookups without case, names kept
// as first written.
#include "sim/registry.h"

#include "kernel/unicode.h"

#include <cstring>

namespace sim {
namespace {

// Each UTF-16 code unit is upcased on its own, so keys match without regard to case: "Run" and
// "RUN" fold to the same string and reach the same map entry.
std::u16string Folded(std::u16string_view name)
{
    std::u16string folded(name);
    for (auto& character : folded) {
        character = RtlUpcaseUnicodeChar(character);
    }
    return folded;
}

}  // namespace

std::optional<ULONG> RegistryValue::AsDword() const
{
    // Fewer than four bytes gives no value, and bytes past the fourth are ignored.
    if (data.size() < sizeof(ULONG)) {
        return std::nullopt;
    }
    // The bytes are read as little-endian whatever the host's order: data {0x01, 0x02, 0x00, 0x00}
    // gives 0x0201.
    return static_cast<ULONG>(data[0]) | static_cast<ULONG>(data[1]) << 8 | static_cast<ULONG>(data[2]) << 16 |
           static_cast<ULONG>(data[3]) << 24;
}

std::u16string RegistryValue::AsString() const
{
    // Integer division drops a trailing odd byte, so five bytes of data give two characters.
    std::u16string text(data.size() / sizeof(WCHAR), u'\0');
    std::memcpy(text.data(), data.data(), text.size() * sizeof(WCHAR));
    // The text stops at the first NUL. Data with no NUL is returned whole.
    const auto end = text.find(u'\0');
    if (end != std::u16string::npos) {
        text.resize(end);
    }
    return text;
}

RegistryKey* RegistryKey::SubKey(std::u16string_view name) const
{
    auto found = subKeys_.find(Folded(name));
    return found == subKeys_.end() ? nullptr : found->second.get();
}

RegistryKey& RegistryKey::AddSubKey(std::u16string_view name, bool* created)
{
    // operator[] inserts an empty slot when the folded name is absent. An empty slot is how a new
    // key is told apart from an existing one.
    auto& slot = subKeys_[Folded(name)];
    if (created != nullptr) {
        *created = slot == nullptr;
    }
    if (slot == nullptr) {
        // Only a new key stores the caller's spelling. A later call with "FOO" for a key made as
        // "Foo" returns that key, still named "Foo".
        slot = std::make_unique<RegistryKey>(std::u16string(name));
    }
    return *slot;
}

std::vector<std::u16string> RegistryKey::SubKeyNames() const
{
    std::vector<std::u16string> names;
    // Names come out in the map's order of folded keys, not in the order the keys were added.
    for (const auto& [folded, key] : subKeys_) {
        names.push_back(key->Name());
    }
    return names;
}

const RegistryValue* RegistryKey::FindValue(std::u16string_view name) const
{
    auto found = values_.find(Folded(name));
    return found == values_.end() ? nullptr : &found->second;
}

void RegistryKey::SetValue(std::u16string_view name, ULONG type, std::vector<UCHAR> data)
{
    // try_emplace keeps the spelling from the first write. Later writes under any case replace
    // only the type and the data.
    auto [slot, inserted] = values_.try_emplace(Folded(name));
    if (inserted) {
        slot->second.name = name;
    }
    slot->second.type = type;
    slot->second.data = std::move(data);
}

bool RegistryKey::DeleteValue(std::u16string_view name)
{
    // Returns false when no value exists under the folded name.
    return values_.erase(Folded(name)) != 0;
}

std::vector<RegistryValue> RegistryKey::Values() const
{
    std::vector<RegistryValue> values;
    for (const auto& [folded, value] : values_) {
        values.push_back(value);
    }
    return values;
}

}  // namespace sim
