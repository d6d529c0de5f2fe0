// Layout rules of WMI buffers shared by the WMI library (the provider's side)
// and the WMI component (the side that builds requests and reads replies).
#pragma once

#include "kernel/wmi.h"

#include <cstring>
#include <string>
#include <vector>

namespace sim {

// Data blocks and instances start on 8-byte boundaries.
constexpr ULONG AlignWnode(ULONG size)
{
    return (size + 7) & ~ULONG{7};
}

// Where the data of an all-instances reply starts: after the fixed record
// and one offset-and-length pair per instance.
constexpr ULONG AllDataOffset(ULONG instanceCount)
{
    return AlignWnode(static_cast<ULONG>(offsetof(WNODE_ALL_DATA, OffsetInstanceDataAndLength)) +
                      instanceCount * static_cast<ULONG>(sizeof(OFFSET_AND_LENGTH)));
}

// A counted string as WMI buffers carry names: a USHORT byte length, then the
// characters, no NUL.
inline void AppendCountedString(std::vector<UCHAR>& buffer, std::u16string_view text)
{
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(char16_t));
    const std::size_t at = buffer.size();
    buffer.resize(at + sizeof(USHORT) + bytes);
    std::memcpy(buffer.data() + at, &bytes, sizeof(USHORT));
    std::memcpy(buffer.data() + at + sizeof(USHORT), text.data(), bytes);
}

// The counted string at `offset`, or empty when it does not fit in `size`.
inline std::u16string ReadCountedString(const UCHAR* buffer, ULONG size, ULONG offset)
{
    USHORT bytes = 0;
    if (offset == 0 || offset > size || size - offset < sizeof(USHORT)) {
        return {};
    }
    std::memcpy(&bytes, buffer + offset, sizeof(USHORT));
    if (size - offset - sizeof(USHORT) < bytes) {
        return {};
    }
    std::u16string text(bytes / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), buffer + offset + sizeof(USHORT), text.size() * sizeof(char16_t));
    return text;
}

}  // namespace sim
