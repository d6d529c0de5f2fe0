// Which driver's code is running. The platform enters a driver only through
// the routines the driver hands it (DriverEntry, DriverUnload, AddDevice,
// dispatch and completion routines, work items); around each such call it
// notes the driver on the running activity. Registry values a driver writes
// into the hardware device map are charged to the driver found here.
#pragma once

#include "kernel/objects.h"

namespace sim {

// Notes `driver` as running for the scope's lifetime; a null driver notes
// nothing, so callers need not test for one.
class DriverCallScope {
public:
    explicit DriverCallScope(PDRIVER_OBJECT driver);
    ~DriverCallScope();
    DriverCallScope(const DriverCallScope&) = delete;
    DriverCallScope& operator=(const DriverCallScope&) = delete;

private:
    PDRIVER_OBJECT driver_;
};

// The innermost driver the running activity is inside, or NULL (platform or
// test code calling a kernel routine directly, or no machine running).
PDRIVER_OBJECT CurrentDriver();

}  // namespace sim
