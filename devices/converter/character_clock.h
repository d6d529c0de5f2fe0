// Times characters on a paced serial line. Characters sent back to back form
// a run, and each one ends a whole number of character times after the
// run's start, so that a long run keeps the exact rate instead of gathering
// the rounding of every character.
#pragma once

#include "converter/line_settings.h"

namespace usbdevices {

class CharacterClock {
public:
    // When a character that starts at `now` ends. It continues the current
    // run when the previous character ended exactly now with the same
    // settings; otherwise a new run starts.
    sim::Time NextEnd(sim::Time now, const LineSettings& line)
    {
        const bool continues = frames_ != 0 && line == line_ && now == runStart_ + line_.FramesDuration(frames_);
        if (!continues) {
            runStart_ = now;
            frames_ = 0;
            line_ = line;
        }
        ++frames_;
        return runStart_ + line_.FramesDuration(frames_);
    }

private:
    sim::Time runStart_ = 0;
    std::uint64_t frames_ = 0;
    LineSettings line_;
};

}  // namespace usbdevices
