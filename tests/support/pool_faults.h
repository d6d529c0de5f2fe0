// Pool fault campaigns over a driver's whole life, for any driver's tests.
#pragma once

#include "sim/fault_injection.h"
#include "sim/machine.h"
#include "sim/pool_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace simtest {

// Runs `life` on a machine of its own once for each allocation with `tag` it
// makes, failing the n-th in the n-th run, until a run makes fewer than n
// such allocations (300 runs at most); no run may stop the machine. Returns
// how many runs failed one.
inline int FailEachAllocationOf(ULONG tag, const std::function<void()>& life)
{
    int failed = 0;
    for (std::uint64_t nth = 1; nth < 300; ++nth) {
        sim::Machine machine(sim::MachineOptions::ForTest());
        sim::FaultInjection& faults = sim::FaultInjection::Of(machine);
        const sim::FaultRuleId rule =
            faults.Add(sim::FaultRule{.call = sim::FaultCall::PoolAllocation, .tag = tag, .nth = nth});
        const sim::RunResult result = machine.Run(life);
        EXPECT_FALSE(result.stopped) << sim::PoolTagName(tag) << " allocation " << nth << ": "
                                     << result.report.message;
        if (faults.FailuresBy(rule) == 0) {
            break;
        }
        ++failed;
    }
    return failed;
}

}  // namespace simtest
