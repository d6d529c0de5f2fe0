/*
 * An LZ77 codec. Compress writes groups of one flag byte and up to eight items, each either a
 * literal byte or a two-byte back-reference found by LongestMatch in the preceding 4095 bytes.
 * Decompress replays the groups. It rejects truncated tokens, distances reaching before the
 * output's start, and output that overruns or misses the expected size.
 */
#include "lz_codec.h"

#include <algorithm>

namespace mofcomp {
namespace {

constexpr std::size_t kMaxDistance = 4095;
constexpr std::size_t kMinMatch = 3;
constexpr std::size_t kMaxMatch = 18;

struct Match {
    std::size_t distance = 0;
    std::size_t length = 0;
};

// The longest earlier match for the bytes at `at`. A plain search: the
// sources compiled here are a few kilobytes at most.
Match LongestMatch(std::span<const std::uint8_t> input, std::size_t at)
{
    Match best;
    // The window start: the distance field has 12 bits, so its largest value is 4095.
    const std::size_t first = at > kMaxDistance ? at - kMaxDistance : 0;
    // Caps the length at what the 4-bit length field can code (3 to 18) and at the bytes
    // remaining.
    const std::size_t limit = std::min(kMaxMatch, input.size() - at);
    for (std::size_t from = first; from < at; ++from) {
        std::size_t length = 0;
        // A match may run past at into the bytes it is copying. For "aaaa", at 1 gives distance 1
        // and length 3, which the decoder reproduces because it copies byte by byte.
        while (length < limit && input[from + length] == input[at + length]) {
            ++length;
        }
        if (length > best.length) {
            best = {at - from, length};
        }
    }
    return best;
}

}  // namespace

std::vector<std::uint8_t> Compress(std::span<const std::uint8_t> input)
{
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    while (at < input.size()) {
        const std::size_t flagAt = out.size();
        out.push_back(0);
        for (int item = 0; item < 8 && at < input.size(); ++item) {
            const Match match = LongestMatch(input, at);
            if (match.length >= kMinMatch) {
                // Distance in the low 12 bits, length minus 3 in the high 4. Distance 5 with
                // length 7 gives 0x4005, stored as 05 40.
                const auto token = static_cast<std::uint16_t>(match.distance | ((match.length - kMinMatch) << 12));
                out.push_back(static_cast<std::uint8_t>(token));
                out.push_back(static_cast<std::uint8_t>(token >> 8));
                // A set bit marks item n of this group as a token; clear bits are literals.
                out[flagAt] |= static_cast<std::uint8_t>(1u << item);
                at += match.length;
            } else {
                out.push_back(input[at++]);
            }
        }
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> Decompress(std::span<const std::uint8_t> stream, std::size_t decodedSize)
{
    std::vector<std::uint8_t> out;
    out.reserve(decodedSize);
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::uint8_t flags = stream[at++];
        for (int item = 0; item < 8 && at < stream.size(); ++item) {
            if ((flags & (1u << item)) == 0) {
                out.push_back(stream[at++]);
                continue;
            }
            if (at + 2 > stream.size()) {
                return std::nullopt;
            }
            const std::uint16_t token = static_cast<std::uint16_t>(stream[at] | (stream[at + 1] << 8));
            at += 2;
            const std::size_t distance = token & 0x0FFF;
            const std::size_t length = (token >> 12) + kMinMatch;
            // Distance 0 or one beyond the output written so far cannot refer to an earlier byte.
            if (distance == 0 || distance > out.size()) {
                return std::nullopt;
            }
            for (std::size_t i = 0; i < length; ++i) {
                out.push_back(out[out.size() - distance]);
            }
        }
        // Checked after each group, so a stream that expands too far is stopped early.
        if (out.size() > decodedSize) {
            return std::nullopt;
        }
    }
    if (out.size() != decodedSize) {
        return std::nullopt;
    }
    return out;
}

}  // namespace mofcomp
