// The runtime's UNICODE_STRING routines and the wide-string routines on WCHAR.
#include "kernel/unicode.h"

#include "kernel/irql.h"
#include "kernel/pool.h"
#include "kernel/status.h"
#include "sim/machine.h"
#include "sim/verifier.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The IRQL rules hold on a machine; the same routines also serve the
// platform's own code before a machine runs (configuration, tools).
void RequireIrqlOnMachine(const char* routine, KIRQL highest)
{
    if (sim::Machine::CurrentOrNull() != nullptr) {
        sim::RequireIrqlAtMost(routine, highest);
    }
}

bool IsWhiteSpace(WCHAR character)
{
    // Matches the space and the run of control characters from tab through carriage return.
    return character == u' ' || (character >= u'\t' && character <= u'\r');
}

// The value of a digit in any base up to 16, or 16 for a character that is not one.
ULONG DigitValue(WCHAR character)
{
    if (character >= u'0' && character <= u'9') {
        return character - u'0';
    }
    if (character >= u'a' && character <= u'f') {
        return character - u'a' + 10;
    }
    if (character >= u'A' && character <= u'F') {
        return character - u'A' + 10;
    }
    return 16;
}

bool IsSupportedBase(ULONG base)
{
    // Base 0 is not in this set; callers that accept 0 turn it into a real base first.
    return base == 2 || base == 8 || base == 10 || base == 16;
}

// Reads a "0x", "0o" or "0b" prefix at `position`, moving past it.
ULONG BaseFromPrefix(std::u16string_view text, std::size_t& position)
{
    // Needs two characters left. A lone "0" or an unknown marker such as "0z" leaves position
    // alone and gives base 10, so the zero is then read as a digit. "0x1F" moves position past
    // "0x" and gives 16.
    if (position + 1 < text.size() && text[position] == u'0') {
        const WCHAR marker = text[position + 1];
        const ULONG base = marker == u'x' ? 16 : marker == u'o' ? 8 : marker == u'b' ? 2 : 0;
        if (base != 0) {
            position += 2;
            return base;
        }
    }
    return 10;
}

// Terminates the string's text when the buffer has room for a whole NUL.
void TerminateIfRoom(PUNICODE_STRING string)
{
    // Length counts bytes. With Length 6 and MaximumLength 8 the NUL goes at index 3; with
    // MaximumLength 6 nothing is written and the text stays unterminated.
    if (string->Length + sizeof(WCHAR) <= string->MaximumLength) {
        string->Buffer[string->Length / sizeof(WCHAR)] = u'\0';
    }
}

NTSTATUS Append(PUNICODE_STRING destination, const WCHAR* text, std::size_t bytes)
{
    // All or nothing: text that does not fit leaves the destination unchanged and returns
    // STATUS_BUFFER_TOO_SMALL.
    if (bytes == 0) {
        return STATUS_SUCCESS;
    }
    if (destination->Length + bytes > destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // memmove lets the appended text overlap the destination buffer, as when a string is appended
    // to itself.
    std::memmove(reinterpret_cast<char*>(destination->Buffer) + destination->Length, text, bytes);
    destination->Length = static_cast<USHORT>(destination->Length + bytes);
    TerminateIfRoom(destination);
    return STATUS_SUCCESS;
}

// The sign of the difference gives the order. When case is ignored both characters are upcased
// first, so 'a' against 'B' compares 'A' with 'B' and gives -1.
int CompareCharacters(WCHAR a, WCHAR b, bool caseInsensitive)
{
    if (caseInsensitive) {
        a = RtlUpcaseUnicodeChar(a);
        b = RtlUpcaseUnicodeChar(b);
    }
    return static_cast<int>(a) - static_cast<int>(b);
}

int CompareStrings(const WCHAR* a, const WCHAR* b, std::size_t count, bool caseInsensitive)
{
    for (std::size_t index = 0; index < count; ++index) {
        const int difference = CompareCharacters(a[index], b[index], caseInsensitive);
        // Stops at the first difference or at a NUL both strings share, so Count only limits
        // strings that run longer; the callers pass SIZE_MAX for an unbounded comparison.
        if (difference != 0 || a[index] == u'\0') {
            return difference;
        }
    }
    return 0;
}

}  // namespace

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    RequireIrqlOnMachine("RtlInitUnicodeString", DISPATCH_LEVEL);
    // Points at the caller's text without copying it, so the text must outlive the string and
    // stays owned by the caller.
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    // Length is capped at UNICODE_STRING_MAX_BYTES, and MaximumLength also counts the terminating
    // NUL; L"abc" gives Length 6 and MaximumLength 8.
    const std::size_t bytes = std::min<std::size_t>(wcslen(SourceString) * sizeof(WCHAR), UNICODE_STRING_MAX_BYTES);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    RequireIrqlOnMachine("RtlCopyUnicodeString", DISPATCH_LEVEL);
    if (SourceString == nullptr) {
        // A null source empties the destination but keeps its buffer and MaximumLength.
        DestinationString->Length = 0;
        return;
    }
    // Whole characters only, even when MaximumLength is odd.
    const USHORT bytes = std::min(SourceString->Length, DestinationString->MaximumLength) & ~USHORT{1};
    // The copy is cut to the destination's capacity without an error. A 10-byte source into
    // MaximumLength 7 copies 6 bytes, and then no NUL is written because 8 exceeds 7.
    if (bytes != 0) {
        std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    }
    DestinationString->Length = bytes;
    TerminateIfRoom(DestinationString);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    RequireIrqlOnMachine("RtlAppendUnicodeToString", DISPATCH_LEVEL);
    // A null source counts as an empty append and succeeds.
    if (Source == nullptr) {
        return STATUS_SUCCESS;
    }
    return Append(Destination, Source, wcslen(Source) * sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    RequireIrqlOnMachine("RtlAppendUnicodeStringToString", DISPATCH_LEVEL);
    // An odd Length is rounded down to whole characters. Source is dereferenced, so it must not be
    // null.
    return Append(Destination, Source->Buffer, Source->Length & ~USHORT{1});
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    RequireIrqlOnMachine("RtlUnicodeStringToInteger", PASSIVE_LEVEL);
    // Base 0 asks for detection from a prefix; any other base must be 2, 8, 10 or 16.
    if (Base != 0 && !IsSupportedBase(Base)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Value == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    const std::u16string_view text = sim::View(*String);
    std::size_t position = 0;
    // The order of parsing is leading white space, one optional sign, the prefix (read only when
    // Base is 0), then the digits.
    while (position < text.size() && IsWhiteSpace(text[position])) {
        ++position;
    }
    // A minus sign is applied at the end as unsigned negation, so "-1" stores the all-ones ULONG
    // value.
    bool negative = false;
    if (position < text.size() && (text[position] == u'+' || text[position] == u'-')) {
        negative = text[position] == u'-';
        ++position;
    }
    if (Base == 0) {
        Base = BaseFromPrefix(text, position);
    }
    ULONG result = 0;
    // Reads until the first character that is not a digit in Base. Trailing text is ignored and
    // the call still succeeds, so "12ab" in base 10 gives 12 and empty text gives 0. A value too
    // large wraps as unsigned arithmetic does.
    for (; position < text.size(); ++position) {
        const ULONG digit = DigitValue(text[position]);
        if (digit >= Base) {
            break;
        }
        result = result * Base + digit;
    }
    *Value = negative ? 0u - result : result;
    return STATUS_SUCCESS;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    RequireIrqlOnMachine("RtlIntegerToUnicodeString", PASSIVE_LEVEL);
    if (Base == 0) {
        Base = 10;
    }
    if (!IsSupportedBase(Base)) {
        return STATUS_INVALID_PARAMETER;
    }
    WCHAR digits[32];
    std::size_t count = 0;
    // A do-while lets zero still produce the single digit "0". Digits come out least significant
    // first and are reversed when copied.
    do {
        digits[count++] = u"0123456789ABCDEF"[Value % Base];
        Value /= Base;
    } while (Value != 0);
    // Needs room for the digits plus a NUL. 255 in base 16 is "FF", so MaximumLength must be at
    // least 6 bytes; on failure the string is left untouched.
    if ((count + 1) * sizeof(WCHAR) > String->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::reverse_copy(digits, digits + count, String->Buffer);
    String->Buffer[count] = u'\0';
    String->Length = static_cast<USHORT>(count * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    RequireIrqlOnMachine("RtlFreeUnicodeString", PASSIVE_LEVEL);
    // Returns the buffer with ExFreePool, so it must be a pool block. The string is reset to empty
    // either way, so a second call only resets it again.
    if (UnicodeString->Buffer != nullptr) {
        ExFreePool(UnicodeString->Buffer);
    }
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    RequireIrqlOnMachine("RtlCompareUnicodeString", PASSIVE_LEVEL);
    const std::u16string_view a = sim::View(*String1);
    const std::u16string_view b = sim::View(*String2);
    const std::size_t common = std::min(a.size(), b.size());
    // Compares the common prefix; if that prefix is equal, the shorter string sorts first, so "ab"
    // against "abc" gives -1.
    for (std::size_t index = 0; index < common; ++index) {
        const int difference = CompareCharacters(a[index], b[index], CaseInSensitive);
        if (difference != 0) {
            return difference;
        }
    }
    return static_cast<LONG>(a.size()) - static_cast<LONG>(b.size());
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    RequireIrqlOnMachine("RtlEqualUnicodeString", PASSIVE_LEVEL);
    // Strings of different lengths can never be equal, so the character comparison is skipped for
    // them.
    if (sim::View(*String1).size() != sim::View(*String2).size()) {
        return FALSE;
    }
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter)
{
    const WCHAR c = SourceCharacter;
    const auto shifted = [c](int by) { return static_cast<WCHAR>(c - by); };
    // 0xF7 is left out of the Latin-1 run and comes back unchanged.
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
        return shifted(0x20);  // ASCII and Latin-1
    }
    if (c == 0xFF) {
        return 0x178;
    }
    if (c == 0x131) {
        return u'I';  // dotless i
    }
    // Latin Extended-A: upper and lower case alternate, upper first except in
    // the two runs where the lower case comes first.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
        // In these runs even codes are upper case and stay as they are, and odd codes step down
        // one, so 0x101 becomes 0x100.
        return (c & 1) ? shifted(1) : c;
    }
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
        // Here the pairing is shifted: odd codes are upper case, and even codes step down one, so
        // 0x13A becomes 0x139.
        return (c & 1) ? c : shifted(1);
    }
    if ((c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) || (c >= 0x430 && c <= 0x44F)) {
        return shifted(0x20);  // Greek and Cyrillic
    }
    if (c == 0x3C2) {
        return 0x3A3;  // final sigma
    }
    if (c >= 0x450 && c <= 0x45F) {
        // This run sits 0x50 above its upper-case forms, so 0x451 becomes 0x401.
        return shifted(0x50);
    }
    // Anything outside the ranges above, including every upper-case character, is returned
    // unchanged.
    return c;
}

std::size_t wcslen(const WCHAR* String)
{
    std::size_t length = 0;
    // Counts characters, not bytes, up to the terminating NUL, which the string must have.
    while (String[length] != u'\0') {
        ++length;
    }
    return length;
}

int wcscmp(const WCHAR* String1, const WCHAR* String2)
{
    return CompareStrings(String1, String2, SIZE_MAX, false);
}

int wcsncmp(const WCHAR* String1, const WCHAR* String2, std::size_t Count)
{
    return CompareStrings(String1, String2, Count, false);
}

int _wcsicmp(const WCHAR* String1, const WCHAR* String2)
{
    return CompareStrings(String1, String2, SIZE_MAX, true);
}

int _wcsnicmp(const WCHAR* String1, const WCHAR* String2, std::size_t Count)
{
    return CompareStrings(String1, String2, Count, true);
}

WCHAR* wcscpy(WCHAR* Destination, const WCHAR* Source)
{
    std::size_t index = 0;
    // The do-while copies the terminating NUL too, so Destination must hold wcslen(Source) + 1
    // characters.
    do {
        Destination[index] = Source[index];
    } while (Source[index++] != u'\0');
    return Destination;
}

WCHAR* wcsncpy(WCHAR* Destination, const WCHAR* Source, std::size_t Count)
{
    std::size_t index = 0;
    for (; index < Count && Source[index] != u'\0'; ++index) {
        Destination[index] = Source[index];
    }
    // A shorter Source is padded with NULs up to Count; a Source of Count characters or more gets
    // no NUL at all.
    for (; index < Count; ++index) {
        Destination[index] = u'\0';
    }
    return Destination;
}
