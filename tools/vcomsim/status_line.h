// The serve command's status: one line per port (bytes each way, settings,
// lines, front ends), redrawn in place on a terminal about once a second,
// with how far the simulation has fallen behind the wall clock when it has.
// Off a terminal nothing is drawn.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace vcomsim {

class StatusLine {
public:
    StatusLine(std::FILE* terminal, bool quiet);
    ~StatusLine();

    // Redraws when a second has passed since the last time.
    void Update(const std::vector<std::string>& lines, double behindMilliseconds);
    void Erase();

private:
    std::FILE* out_;  // null: not drawn
    std::size_t drawnLines_ = 0;
    std::chrono::steady_clock::time_point lastDrawn_{};
};

}  // namespace vcomsim
