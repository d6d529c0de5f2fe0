// The binary form of compiled MOF classes, as a driver image carries it in
// its "MOFDATA" resource. The layout is this project's own; all integers are
// little-endian.
//
// Container (20 bytes, then the compressed stream):
//   0  4  signature "ZMOF"
//   4  4  format version, 1
//   8  4  compression: 1 = the LZ77 of lz_codec.h
//  12  4  size of the compressed stream
//  16  4  size of the decoded body
//
// Body:
//   string    namespace
//   u32       class count, then each class:
//     string    class name
//     qualifiers
//     u32       property count, then each property:
//       string    property name
//       u8        type: 1 string, 2 boolean, 3 uint32
//       qualifiers
// qualifiers: u32 count, then each: string name, u8 kind and its value:
//   1 boolean (u8 0 or 1), 2 string, 3 integer (i64)
// string: u16 count of UTF-16 code units, then the units, no NUL.
#pragma once

#include "mof_model.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mofcomp {

inline constexpr std::uint32_t kBinaryMofVersion = 1;
inline constexpr std::uint32_t kCompressionLz = 1;
inline constexpr std::size_t kContainerHeaderSize = 20;

std::vector<std::uint8_t> WriteBinaryMof(const Document& document);

// The document, or why the bytes are not a binary MOF of this format.
struct ReadResult {
    std::optional<Document> document;
    std::string error;
};
ReadResult ReadBinaryMof(std::span<const std::uint8_t> bytes);

}  // namespace mofcomp
