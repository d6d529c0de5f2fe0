// The driver each DPC belongs to: the one whose routine initialised it. Its
// deferred routine runs as that driver's own routine, so what it allocates
// or leaves behind is charged to the driver (see sim/driver_calls.h), as a
// dispatch or completion routine's is.
#pragma once

#include "kernel/dispatcher.h"
#include "sim/driver_calls.h"
#include "sim/machine.h"

#include <map>

namespace sim {

struct DpcOwners {
    explicit DpcOwners(Machine&) {}

    // NULL for a DPC initialised outside any driver's routine.
    PDRIVER_OBJECT OwnerOf(const KDPC* dpc) const
    {
        auto found = owners.find(dpc);
        return found != owners.end() ? found->second : nullptr;
    }

    std::map<const KDPC*, PDRIVER_OBJECT> owners;
};

}  // namespace sim
