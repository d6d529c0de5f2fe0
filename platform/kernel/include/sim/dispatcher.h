// The machine's side of the dispatcher objects, for platform code that must
// make several changes visible as one step.
#pragma once

#include "kernel/dispatcher.h"

namespace sim {

// Sets the event and releases its waiters as KeSetEvent does, but passes no
// switch point, so nothing else runs between the caller's previous step and
// the event's being set. For publishing the end of an application's request:
// on Windows the issuing thread's completion APC writes the outcome and sets
// the events, and the thread sees none of it half done.
LONG SetEventWithoutSwitch(PRKEVENT event);

}  // namespace sim
