// What a long loopback transfer has done so far, for the person waiting on
// it: bytes, rate and time left on the wall clock, redrawn in place on a
// terminal about twice a second. Off a terminal (a pipe, a file, a test)
// nothing is printed, so the output stays the report alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace vcomsim {

class TransferProgress {
public:
    // Shows progress on `terminal` if it is one.
    TransferProgress(std::FILE* terminal, std::uint64_t total);
    ~TransferProgress();

    void Update(std::uint64_t done);

private:
    using Clock = std::chrono::steady_clock;

    std::FILE* out_;  // null when not a terminal
    std::uint64_t total_;
    Clock::time_point start_;
    Clock::time_point lastDrawn_;
    bool drawn_ = false;
};

// The memory a probe's loopback transfers would hold, estimated from what
// runs measure: the machine with what its pool keeps for reuse, and per
// device the write and the read pending, each of `ioSize` bytes. It does not
// grow with the bytes moved: requests, their records and the bus's are
// reused or written out as they go.
std::uint64_t EstimatedTransferMemory(std::uint32_t ioSize, unsigned devices);

}  // namespace vcomsim
