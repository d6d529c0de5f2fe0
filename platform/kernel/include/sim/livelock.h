// Runs that go on without getting anywhere. A drain that retries on a timer
// for ever, or a removal held by a lost reference while some timer keeps
// firing, never leave the machine with nothing to run, so the deadlock check
// never sees them; they would run until the test's wall-clock time-out and
// say nothing. Two bounds stop them early, in virtual time, with a report
// that names the waiting threads, what they wait for and the seed:
//
// - a timed wait that repeats without any request completing: the same
//   thread timing out on the same object (or delaying at the same place),
//   or the same kernel timer expiring, `livelockRepeats` times in a row
//   while no request has completed for `livelockWindow` of virtual time.
//   A request counts when it comes back to an asker outside the drivers (an
//   application, a test, the Plug and Play or power manager): a driver's own
//   requests to the drivers below, its transfers and status polls, keep
//   completing on the bus's frames while a stuck write waits for ever;
// - a bound on a run's virtual time (`timeLimit`), for whatever the first
//   does not recognise.
//
// Both are machine options, so a test or a bench that means to run long
// raises them; neither applies in real-time mode.
#pragma once

#include "sim/machine.h"

#include <cstdint>
#include <map>
#include <utility>

namespace sim {

class LivelockWatch {
public:
    explicit LivelockWatch(Machine& machine) : machine_(machine) {}
    static LivelockWatch& Of(Machine& machine) { return machine.Service<LivelockWatch>(); }

    // A timed wait of `waiter` (NULL for a kernel timer) on `source` (the
    // object, the caller's site of a delay, or the timer) ended by its
    // time-out; `what` says what it was, for the report.
    void Expired(const Activity* waiter, const void* source, const char* what);

private:
    struct Streak {
        std::uint64_t progress = 0;  // the machine's completion count when it began
        std::uint64_t repeats = 0;
    };

    Machine& machine_;
    std::map<std::pair<int, const void*>, Streak> streaks_;
};

}  // namespace sim
