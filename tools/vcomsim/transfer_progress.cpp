#include "transfer_progress.h"

#include <algorithm>

#include <unistd.h>

namespace vcomsim {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(500);
// A booted machine with its drivers, and the most its pool keeps of freed
// blocks (in quarantine and for reuse).
constexpr std::uint64_t kMachineBytes = (16ull + 72ull) << 20;
// The request buffers of one device: the pending write and read.
constexpr std::uint64_t kBuffersPerIoSize = 2;

double Mebibytes(std::uint64_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

TransferProgress::TransferProgress(std::FILE* terminal, std::uint64_t total)
    : out_(isatty(fileno(terminal)) ? terminal : nullptr), total_(total), start_(Clock::now()), lastDrawn_(start_)
{
}

TransferProgress::~TransferProgress()
{
    if (drawn_) {
        std::fputs("\r\033[K", out_);  // the line is erased: the report follows
        std::fflush(out_);
    }
}

void TransferProgress::Update(std::uint64_t done)
{
    const Clock::time_point now = Clock::now();
    // Drawn at the first bytes back, so that the line is there at once.
    if (out_ == nullptr || done == 0 || (drawn_ && now - lastDrawn_ < kRedrawInterval)) {
        return;
    }
    lastDrawn_ = now;
    drawn_ = true;
    const double seconds = std::max(std::chrono::duration<double>(now - start_).count(), 1e-6);
    const double rate = static_cast<double>(done) / seconds;
    const double left = static_cast<double>(total_ - done) / rate;
    std::fprintf(out_, "\r\033[K  loopback: %.1f of %.1f MiB, %.2f MiB/s, %.0f s left", Mebibytes(done),
                 Mebibytes(total_), Mebibytes(static_cast<std::uint64_t>(rate)), left);
    std::fflush(out_);
}

std::uint64_t EstimatedTransferMemory(std::uint32_t ioSize, unsigned devices)
{
    return kMachineBytes + devices * kBuffersPerIoSize * ioSize;
}

}  // namespace vcomsim
