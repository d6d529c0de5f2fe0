// Case-insensitive names, by RtlUpcaseUnicodeChar.
#include "sim/case_insensitive.h"

#include "kernel/unicode.h"

namespace sim {

// Equal only when the lengths match and every pair of characters upcases to the same value, so the
// upcase routine alone decides what counts as equal.
bool SameNameIgnoringCase(std::u16string_view a, std::u16string_view b)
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

// Upcases one character at a time, so the result always has the input's length.
std::u16string UpperCaseName(std::u16string_view name)
{
    std::u16string upper;
    upper.reserve(name.size());
    for (char16_t c : name) {
        upper.push_back(static_cast<char16_t>(RtlUpcaseUnicodeChar(c)));
    }
    return upper;
}

}  // namespace sim
