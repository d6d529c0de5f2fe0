// Counted UTF-16 strings (UNICODE_STRING) and the runtime routines drivers use
// on them and on NUL-terminated WCHAR strings. Drivers write literals as u"...".
#pragma once

#include "kernel/basetypes.h"
#include "kernel/pool.h"

#include <cstddef>
#include <string>
#include <string_view>

// Lengths are in bytes. Buffer need not be NUL-terminated: Length says where
// the text ends, MaximumLength how much the buffer holds.
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// The longest text a UNICODE_STRING can hold with room for its NUL, in bytes.
constexpr USHORT UNICODE_STRING_MAX_BYTES = 0xFFFC;

// A string over a literal, its NUL counted in MaximumLength only:
// UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\DosDevices\\");
template <std::size_t N>
constexpr UNICODE_STRING RTL_CONSTANT_STRING(const WCHAR (&text)[N])
{
    static_assert(N * sizeof(WCHAR) <= UNICODE_STRING_MAX_BYTES + sizeof(WCHAR), "literal too long");
    return UNICODE_STRING{static_cast<USHORT>((N - 1) * sizeof(WCHAR)), static_cast<USHORT>(N * sizeof(WCHAR)),
                          const_cast<PWSTR>(text)};
}
#define DECLARE_CONST_UNICODE_STRING(name, text) const UNICODE_STRING name = RTL_CONSTANT_STRING(text)

// Points the string at SourceString (NULL: an empty string with no buffer).
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// Copies as much of the source as the destination's MaximumLength holds, and a
// NUL when there is room for one. A NULL source empties the destination.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
// STATUS_BUFFER_TOO_SMALL, leaving the destination unchanged, when the text
// does not fit; a NUL follows when there is room for one.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
// Leading white space, an optional sign, then digits up to the first character
// that is not one. Base 0 reads a prefix (0x hexadecimal, 0o octal, 0b binary,
// else decimal); otherwise 2, 8, 10 or 16, anything else is
// STATUS_INVALID_PARAMETER. The value wraps modulo 2^32; a minus sign negates it.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
// Writes Value in Base (0: 10) with upper-case digits and a NUL;
// STATUS_BUFFER_OVERFLOW, leaving the string unchanged, when they do not fit.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
// Frees a Buffer allocated from the pool (by a routine that returned the
// string) and empties the string.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
// Negative, zero or positive as String1 sorts before, with or after String2.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// Upper case for Latin (ASCII, Latin-1, Latin Extended-A), Greek and Cyrillic.
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);

// The C runtime's wide-string routines on WCHAR (char16_t). They overload the
// host library's wchar_t routines, which are 32-bit here.
std::size_t wcslen(const WCHAR* String);
int wcscmp(const WCHAR* String1, const WCHAR* String2);
int wcsncmp(const WCHAR* String1, const WCHAR* String2, std::size_t Count);
int _wcsicmp(const WCHAR* String1, const WCHAR* String2);
int _wcsnicmp(const WCHAR* String1, const WCHAR* String2, std::size_t Count);
WCHAR* wcscpy(WCHAR* Destination, const WCHAR* Source);
// Copies at most Count characters and pads with NULs up to Count; the result
// is not terminated when Source has Count characters or more.
WCHAR* wcsncpy(WCHAR* Destination, const WCHAR* Source, std::size_t Count);

namespace sim {

// The characters of a string (Length / 2 of them).
std::u16string_view View(const UNICODE_STRING& string);
std::u16string ToU16String(const UNICODE_STRING& string);
// UTF-8 for traces and tests; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);
std::string ToUtf8(const UNICODE_STRING& string);
// UTF-16 from UTF-8; a malformed sequence becomes U+FFFD.
std::u16string FromUtf8(std::string_view text);
// A UNICODE_STRING over text's characters, valid while text lives unchanged;
// text beyond UNICODE_STRING_MAX_BYTES is left out.
UNICODE_STRING UnicodeStringOver(std::u16string& text);
// A NUL-terminated copy of text in pool memory, for platform routines that
// return a string the driver frees with RtlFreeUnicodeString. `site` is the
// driver's call site for fault injection (default: the caller of this).
// STATUS_INSUFFICIENT_RESOURCES when the pool fails, STATUS_INVALID_PARAMETER
// when the text is too long for a UNICODE_STRING.
NTSTATUS AllocateUnicodeString(PUNICODE_STRING destination, std::u16string_view text, POOL_TYPE type, ULONG tag,
                               const void* site = nullptr);

}  // namespace sim
