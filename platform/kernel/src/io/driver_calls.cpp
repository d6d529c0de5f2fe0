// The running activity's stack of drivers whose routines it is inside.
#include "sim/driver_calls.h"

#include "sim/machine.h"

namespace sim {
namespace {

// Null when no machine is current or the machine has no current activity; each function below then
// has nothing to push, pop or report.
Activity* RunningActivity()
{
    Machine* machine = Machine::CurrentOrNull();
    return machine != nullptr ? machine->CurrentActivity() : nullptr;
}

}  // namespace

DriverCallScope::DriverCallScope(PDRIVER_OBJECT driver) : driver_(driver)
{
    Activity* activity = RunningActivity();
    // With no driver or no activity the scope forgets its driver, so its destructor pops nothing
    // and pushes stay paired with pops.
    if (driver_ == nullptr || activity == nullptr) {
        driver_ = nullptr;
        return;
    }
    activity->runningDrivers.push_back(driver_);
}

DriverCallScope::~DriverCallScope()
{
    Activity* activity = RunningActivity();
    if (driver_ != nullptr && activity != nullptr && !activity->runningDrivers.empty()) {
        activity->runningDrivers.pop_back();
    }
}

PDRIVER_OBJECT CurrentDriver()
{
    Activity* activity = RunningActivity();
    if (activity == nullptr || activity->runningDrivers.empty()) {
        return nullptr;
    }
    return activity->runningDrivers.back();
}

}  // namespace sim
