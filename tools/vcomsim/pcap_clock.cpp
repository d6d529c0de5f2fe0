/*
 * Rewrites pcap packet timestamps in place, adding the run's wall-clock start to each packet's
 * time since boot. It walks from header to header by each packet's captured length, using two
 * helpers that read and write little-endian 32-bit fields.
 */
#include "pcap_clock.h"

#include <cstdint>

namespace vcomsim {
namespace {

// libpcap's file format: a 24-byte file header, then each packet behind a
// 16-byte header of seconds, microseconds, captured and original length.
constexpr std::size_t kPacketHeaderBytes = 16;
constexpr std::uint64_t kMicrosecondsPerSecond = 1'000'000;

std::uint32_t ReadU32(const std::vector<unsigned char>& bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void WriteU32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value)
{
    for (int index = 0; index < 4; ++index) {
        bytes[at + index] = static_cast<unsigned char>(value >> (8 * index));
    }
}

}  // namespace

void StartPcapPacketsAt(std::vector<unsigned char>& pcap, std::chrono::system_clock::time_point start)
{
    std::size_t at = 0;
    const auto startMicroseconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count());
    // The loop stops as soon as fewer than 16 bytes remain. A captured length that runs past the
    // end therefore ends the walk and leaves the rest untouched.
    while (at + kPacketHeaderBytes <= pcap.size()) {
        const std::uint64_t sinceBoot =
            ReadU32(pcap, at) * kMicrosecondsPerSecond + static_cast<std::uint64_t>(ReadU32(pcap, at + 4));
        const std::uint64_t when = startMicroseconds + sinceBoot;
        // The seconds are truncated to 32 bits.
        WriteU32(pcap, at, static_cast<std::uint32_t>(when / kMicrosecondsPerSecond));
        WriteU32(pcap, at + 4, static_cast<std::uint32_t>(when % kMicrosecondsPerSecond));
        // Only the first eight header bytes were rewritten, so the captured length at offset 8
        // still reads as it was.
        at += kPacketHeaderBytes + ReadU32(pcap, at + 8);
    }
}

}  // namespace vcomsim
