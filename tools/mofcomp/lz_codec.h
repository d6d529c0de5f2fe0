// The compression of the binary MOF: a byte-oriented LZ77 of our own, small
// enough to decode in a few lines wherever the resource is read.
//
// The stream is a sequence of groups. Each group starts with a flag byte
// whose bits, lowest first, tell what the next (up to) eight items are:
//   0  a literal byte, copied as it is;
//   1  a back-reference of two bytes, little-endian: the low 12 bits are the
//      distance back into the output (1 to 4095), the high 4 bits the length
//      less 3 (lengths 3 to 18). A reference may overlap the bytes it makes.
// The stream ends with the input; the container records the decoded size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mofcomp {

std::vector<std::uint8_t> Compress(std::span<const std::uint8_t> input);
// Nothing when the stream is malformed (a reference before the start, a
// truncated reference) or does not decode to exactly `decodedSize` bytes.
std::optional<std::vector<std::uint8_t>> Decompress(std::span<const std::uint8_t> stream, std::size_t decodedSize);

}  // namespace mofcomp
