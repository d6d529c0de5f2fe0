// Helpers for tests that run on a simulated machine.
#pragma once

#include "kernel/wdm.h"
#include "sim/machine.h"
#include "sim/verifier.h"
#include "sim/workqueue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace simtest {

// Runs `body` as the main thread of a fresh machine and fails the test with the
// machine's report (which names the seed) if the machine stops.
inline sim::RunResult RunOnMachine(std::function<void()> body,
                                   sim::MachineOptions options = sim::MachineOptions::ForTest())
{
    sim::Machine machine(options);
    sim::RunResult result = machine.Run(std::move(body));
    EXPECT_FALSE(result.stopped) << result.report.message;
    return result;
}

// Runs `body` and expects the verifier to stop the machine with `rule`.
inline void ExpectStop(const char* rule, std::function<void()> body,
                       sim::MachineOptions options = sim::MachineOptions::ForTest())
{
    sim::Machine machine(options);
    sim::RunResult result = machine.Run(std::move(body));
    ASSERT_TRUE(result.stopped) << "expected the verifier to stop the machine with " << rule;
    EXPECT_EQ(result.report.rule, rule) << result.report.message;
}

// Seeds for campaigns over interleavings: a small fixed set in the normal
// suite; VCOMSIM_SEEDS=N runs N seeds for longer campaigns.
inline std::vector<std::uint64_t> CampaignSeeds(int defaultCount = 8)
{
    int count = defaultCount;
    if (const char* text = std::getenv("VCOMSIM_SEEDS")) {
        count = std::atoi(text);
    }
    const std::uint64_t base = sim::SeedFromEnvironment(1);
    std::vector<std::uint64_t> seeds;
    for (int index = 0; index < count; ++index) {
        seeds.push_back(base + static_cast<std::uint64_t>(index));
    }
    return seeds;
}

// The campaign's seeds followed by seeds that once found a fault, so that
// they keep running whatever the campaign's size.
inline std::vector<std::uint64_t> CampaignSeedsWith(std::initializer_list<std::uint64_t> pinned,
                                                     int defaultCount = 8)
{
    std::vector<std::uint64_t> seeds = CampaignSeeds(defaultCount);
    seeds.insert(seeds.end(), pinned);
    return seeds;
}

inline sim::MachineOptions OptionsWithSeed(std::uint64_t seed, double preemption = 0.3)
{
    sim::MachineOptions options;
    options.seed = seed;
    options.preemptionRate = preemption;
    options.timeSkipRate = preemption / 10;
    return options;
}

// Relative due time in the kernel's 100-ns units.
inline LARGE_INTEGER RelativeMs(LONGLONG milliseconds)
{
    LARGE_INTEGER due;
    due.QuadPart = -milliseconds * 10'000;
    return due;
}

// Milliseconds of virtual time since boot.
inline LONGLONG NowMs()
{
    sim::Machine& machine = sim::Machine::Current();
    return (machine.Now() - machine.BootTime()) / sim::kMillisecond;
}

inline sim::Time NowTicks()
{
    sim::Machine& machine = sim::Machine::Current();
    return machine.Now() - machine.BootTime();
}

inline void SleepMs(LONGLONG milliseconds)
{
    LARGE_INTEGER interval = RelativeMs(milliseconds);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Lets virtual time pass a millisecond at a time until `done` holds, for at
// most `limitMs`; returns whether it came to hold. For conditions other
// activities bring about at a time the test does not fix.
template <class Predicate>
bool WaitUntil(Predicate done, LONGLONG limitMs = 1000)
{
    for (LONGLONG waited = 0; !done(); ++waited) {
        if (waited == limitMs) {
            return false;
        }
        SleepMs(1);
    }
    return true;
}

}  // namespace simtest
