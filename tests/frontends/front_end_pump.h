// Drives a front end the way the port's loop does, on real descriptors:
// Service, then poll(2) on what it watches and on the test's own
// descriptors, until the condition holds or a generous bound passes.
#pragma once

#include "front_end.h"

#include <chrono>
#include <poll.h>
#include <vector>

namespace frontendtest {

template <class Condition>
bool PumpUntil(frontend::FrontEnd& frontEnd, Condition done, const std::vector<pollfd>& extra = {},
               std::chrono::seconds bound = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        frontEnd.Service();
        frontEnd.Tick();
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::vector<pollfd> fds = extra;
        for (const frontend::FdWatch& watch : frontEnd.Watches()) {
            fds.push_back(pollfd{watch.fd, watch.events, 0});
        }
        // A short wait: the pty's slave opening shows only when polled.
        ::poll(fds.data(), fds.size(), 20);
    }
}

}  // namespace frontendtest
