// What a MOF class declaration carries, as the compiler reads it from the
// source and as a reader takes it back out of the binary form.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace mofcomp {

// A qualifier's value: a flag given by name alone (WMI, key, read) is true;
// otherwise a string or an integer in parentheses.
using QualifierValue = std::variant<bool, std::u16string, std::int64_t>;

struct Qualifier {
    std::u16string name;
    QualifierValue value;
    bool operator==(const Qualifier&) const = default;
};

// The property types this compiler knows, with their codes in the binary.
enum class PropertyType : std::uint8_t { String = 1, Boolean = 2, Uint32 = 3 };

struct Property {
    std::u16string name;
    PropertyType type = PropertyType::String;
    std::vector<Qualifier> qualifiers;
    bool operator==(const Property&) const = default;
};

struct Class {
    std::u16string name;
    std::vector<Qualifier> qualifiers;
    std::vector<Property> properties;
    bool operator==(const Class&) const = default;
};

// One compiled source: the namespace its classes are declared in.
struct Document {
    std::u16string nameSpace;
    std::vector<Class> classes;
    bool operator==(const Document&) const = default;
};

}  // namespace mofcomp
