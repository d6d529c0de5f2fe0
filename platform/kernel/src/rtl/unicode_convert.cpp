// UTF-16 strings to and from UTF-8, and pool copies of strings, for the
// platform's traces, tests and routines that hand strings to drivers.
#include "kernel/status.h"
#include "kernel/unicode.h"
#include "sim/pool_control.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

// Written in place of unpaired surrogates and malformed UTF-8.
constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t code)
{
    // Picks the shortest form by value: one byte below 0x80, two below 0x800, three below 0x10000,
    // four otherwise. 0xE9 becomes 0xC3 0xA9.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t code)
{
    if (code < 0x10000) {
        out += static_cast<char16_t>(code);
        return;
    }
    // A code point above 0xFFFF becomes a pair. For 0x1F600, subtracting 0x10000 leaves 0xF600,
    // which gives 0xD83D and then 0xDE00.
    code -= 0x10000;
    out += static_cast<char16_t>(0xD800 | (code >> 10));
    out += static_cast<char16_t>(0xDC00 | (code & 0x3FF));
}

bool IsHighSurrogate(char32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Decodes one UTF-8 sequence at `position`, moving past it; a malformed,
// overlong or surrogate sequence yields the replacement character and skips
// one byte.
char32_t DecodeUtf8(std::string_view text, std::size_t& position)
{
    const auto lead = static_cast<unsigned char>(text[position++]);
    if (lead < 0x80) {
        return lead;
    }
    // Lead bytes 0xC2 to 0xDF take one continuation byte, 0xE0 to 0xEF two, and 0xF0 to 0xF4
    // three. Leads from 0x80 to 0xC1, leads of 0xF5 and up, and sequences cut off by the end of
    // the text are rejected.
    const int extra = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 ? (lead < 0xF0 ? 2 : -1) : lead >= 0xC2 ? 1 : -1;
    if (extra < 0 || position + static_cast<std::size_t>(extra) > text.size()) {
        return kReplacement;
    }
    // 0x3F >> extra keeps the lead's payload bits: 5 for a two-byte form, 4 for a three-byte form
    // and 3 for a four-byte form.
    char32_t code = lead & (0x3F >> extra);
    for (int index = 0; index < extra; ++index) {
        const auto next = static_cast<unsigned char>(text[position + static_cast<std::size_t>(index)]);
        // On a bad continuation byte, position has moved only past the lead, so the next call
        // starts at the bad byte.
        if ((next & 0xC0) != 0x80) {
            return kReplacement;
        }
        code = (code << 6) | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // An overlong form such as 0xE0 0x80 0x80 decodes to 0, which is below the three-byte minimum
    // of 0x800, so it is rejected.
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return kReplacement;
    }
    position += static_cast<std::size_t>(extra);
    return code;
}

}  // namespace

std::u16string_view View(const UNICODE_STRING& string)
{
    if (string.Buffer == nullptr) {
        return {};
    }
    // An odd byte Length drops the final half character.
    return std::u16string_view(string.Buffer, string.Length / sizeof(WCHAR));
}

std::u16string ToU16String(const UNICODE_STRING& string)
{
    return std::u16string(View(string));
}

std::string ToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char32_t unit = text[index];
        // A high surrogate followed by a low one is combined and both are consumed, so 0xD83D
        // 0xDE00 becomes 0x1F600. A surrogate of either kind without its partner becomes the
        // replacement.
        if (IsHighSurrogate(unit) && index + 1 < text.size() && IsLowSurrogate(text[index + 1])) {
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[++index] - 0xDC00));
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

std::string ToUtf8(const UNICODE_STRING& string)
{
    return ToUtf8(View(string));
}

std::u16string FromUtf8(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        // Each decode advances at least one byte, so the loop always ends.
        AppendUtf16(out, DecodeUtf8(text, position));
    }
    return out;
}

UNICODE_STRING UnicodeStringOver(std::u16string& text)
{
    // The result borrows text's storage, so text must outlive it and must not reallocate. Longer
    // text is cut to UNICODE_STRING_MAX_BYTES, and MaximumLength equals Length, so there is no
    // room for a NUL.
    const std::size_t bytes = std::min<std::size_t>(text.size() * sizeof(WCHAR), UNICODE_STRING_MAX_BYTES);
    return UNICODE_STRING{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes), text.data()};
}

[[gnu::noinline]] NTSTATUS AllocateUnicodeString(PUNICODE_STRING destination, std::u16string_view text,
                                                 POOL_TYPE type, ULONG tag, const void* site)
{
    const std::size_t bytes = text.size() * sizeof(WCHAR);
    if (bytes > UNICODE_STRING_MAX_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    // noinline keeps __builtin_return_address(0) in this function's own caller, which becomes the
    // allocation site when none is given.
    if (site == nullptr) {
        site = __builtin_return_address(0);
    }
    // One extra character holds the NUL, and MaximumLength records that extra space.
    auto* buffer = static_cast<PWSTR>(AllocatePoolAt(type, bytes + sizeof(WCHAR), tag, site));
    if (buffer == nullptr) {
        // On failure the destination is not touched.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(buffer, text.data(), bytes);
    buffer[text.size()] = u'\0';
    destination->Buffer = buffer;
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

}  // namespace sim
