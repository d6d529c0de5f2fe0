/*
 * Counts, for each waiter and source, how many timeouts or expirations come in a row while the
 * machine's progress mark stays put, and stops the machine with a livelock report once both the
 * repeat count and the idle time reach their configured bounds.
 */
#include "sim/livelock.h"

#include "sim/verifier.h"

#include <sstream>

namespace sim {

void LivelockWatch::Expired(const Activity* waiter, const void* source, const char* what)
{
    const MachineOptions& options = machine_.Options();
    if (options.livelockWindow <= 0 || options.realTime) {
        return;
    }
    // Expirations with no waiting activity are keyed with id -1, so they share one streak per
    // source.
    Streak& streak = streaks_[{waiter != nullptr ? waiter->Id() : -1, source}];
    // Any progress since the streak began restarts it at zero before this expiration is counted.
    if (streak.progress != machine_.Progress()) {
        streak = Streak{machine_.Progress(), 0};
    }
    ++streak.repeats;
    const Time idle = machine_.Now() - machine_.LastProgress();
    // Both bounds must be met: 150 repeats after only 10 s idle under a 60 s window report
    // nothing.
    if (streak.repeats < options.livelockRepeats || idle < options.livelockWindow) {
        return;
    }
    std::ostringstream text;
    text << "no request from outside the drivers has completed for " << idle / kMillisecond << " ms while ";
    if (waiter != nullptr) {
        text << "'" << waiter->Name() << "' timed out on " << what << " " << source;
    } else {
        text << what << " " << source << " expired";
    }
    text << " " << streak.repeats << " times in a row; " << machine_.DescribeWaiters();
    machine_.Stop(rule::kLivelock, text.str());
}

}  // namespace sim
