#include "status_line.h"

#include <unistd.h>

namespace vcomsim {
namespace {

constexpr auto kRedrawInterval = std::chrono::seconds(1);
// Below this the simulation is keeping up: the loop's own wake-ups lag by
// a few milliseconds at any load.
constexpr double kBehindThresholdMilliseconds = 100.0;

}  // namespace

StatusLine::StatusLine(std::FILE* terminal, bool quiet)
    : out_(!quiet && isatty(fileno(terminal)) ? terminal : nullptr)
{
}

StatusLine::~StatusLine()
{
    Erase();
}

void StatusLine::Update(const std::vector<std::string>& lines, double behindMilliseconds)
{
    const auto now = std::chrono::steady_clock::now();
    if (out_ == nullptr || now - lastDrawn_ < kRedrawInterval) {
        return;
    }
    lastDrawn_ = now;
    Erase();
    for (const std::string& line : lines) {
        std::fprintf(out_, "%s\n", line.c_str());
    }
    drawnLines_ = lines.size();
    if (behindMilliseconds > kBehindThresholdMilliseconds) {
        std::fprintf(out_, "the simulation is %.0f ms behind the clock\n", behindMilliseconds);
        ++drawnLines_;
    }
    std::fflush(out_);
}

// Up over the lines drawn, erasing each.
void StatusLine::Erase()
{
    if (out_ == nullptr || drawnLines_ == 0) {
        return;
    }
    for (std::size_t line = 0; line < drawnLines_; ++line) {
        std::fputs("\033[A\r\033[K", out_);
    }
    drawnLines_ = 0;
    std::fflush(out_);
}

}  // namespace vcomsim
