// The systematic sweep of one driver's fallible calls, for any driver's
// tests: a whole life of a device runs once to count every call site of the
// driver's fallible kernel calls, then again on a fresh machine for each site
// (and each of its calls, when asked), failing that call. Every run must end
// cleanly: no verifier stop (a stop includes a deadlock and the leak checks
// at shutdown: pool by tag, requests, MDLs, names and interfaces, device-map
// values, WMI registrations), no hang (a run that goes on past a bound of
// virtual time stops as a livelock), and the failure must have been reached.
#pragma once

#include "sim/fault_injection.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace simtest {

// A whole life on the machine given, returning how it ended; deterministic
// for the machine's seed, like everything on a machine. `faulted` tells it
// whether a failure is planned, so that a run without one can insist that
// every step of the life succeeded.
using MachineLife = std::function<sim::RunResult(sim::Machine& machine, bool faulted)>;

struct SweepPlan {
    std::u16string driver;  // whose sites ("\Driver\zevusbdv")
    sim::MachineOptions options = sim::MachineOptions::ForTest();
    // Each site's first call only, or each of its calls up to this many.
    std::uint64_t callsPerSite = 1;
    // Every `stride`-th site from `offset`, for a sample; 1 takes them all.
    std::size_t stride = 1;
    std::size_t offset = 0;
    // Virtual time a life may take: far beyond what it needs, so a run still
    // going then (a drain that retries on a timer for ever, a removal held by
    // a lost reference) makes no progress.
    sim::Time virtualTimeLimit = 10 * 60 * sim::kSecond;
};

// Runs `life` on `machine`, stopping it as a livelock once virtual time
// passes the plan's bound. The bound is a deadline like any other: a run
// where nothing is left to happen reaches it too, instead of stopping as a
// deadlock, and says so; and a machine that skips time (timeSkipRate) may
// jump to it while work is still runnable, so sweeps run without skips.
inline sim::RunResult RunLife(const SweepPlan& plan, sim::Machine& machine, const MachineLife& life, bool faulted)
{
    const sim::Time limit = plan.virtualTimeLimit;
    machine.Schedule(machine.Now() + limit, [&machine, limit] {
        machine.Stop("livelock", "the run was still going after " + std::to_string(limit / sim::kSecond) +
                                     " s of virtual time" +
                                     (machine.PendingDeadlines() == 0 ? ", with nothing left to happen" : ""));
    });
    return life(machine, faulted);
}

struct SweepRun {
    sim::FaultSite site;
    std::uint64_t nth = 0;
    bool reached = false;
    sim::RunResult result;
};

struct SweepReport {
    std::vector<sim::FaultSite> sites;  // every site of the driver the life reached
    std::vector<SweepRun> runs;
};

// The driver's sites a life reaches, from a run without failures (which must
// end cleanly too).
inline std::vector<sim::FaultSite> CountSites(const SweepPlan& plan, const MachineLife& life)
{
    sim::Machine machine(plan.options);
    const sim::RunResult result = RunLife(plan, machine, life, false);
    EXPECT_FALSE(result.stopped) << "without failures: " << result.report.message;
    return sim::FaultInjection::Of(machine).SitesOf(plan.driver);
}

inline SweepRun FailOneCall(const SweepPlan& plan, const MachineLife& life, const sim::FaultSite& site,
                            std::uint64_t nth)
{
    SweepRun run{site, nth, false, {}};
    sim::Machine machine(plan.options);
    sim::FaultInjection& faults = sim::FaultInjection::Of(machine);
    faults.Add(sim::FaultRule{.call = site.call, .site = site.address, .nth = nth});
    SCOPED_TRACE(sim::DescribeSite(site) + ", call " + std::to_string(nth) + ", seed " +
                 std::to_string(plan.options.seed));
    run.result = RunLife(plan, machine, life, true);
    run.reached = !faults.Injected().empty();
    EXPECT_FALSE(run.result.stopped) << run.result.report.message;
    // The run is the counting run up to the failure, so the call is reached.
    EXPECT_TRUE(run.reached) << "the failure was never reached";
    return run;
}

inline SweepReport SweepDriverSites(const SweepPlan& plan, const MachineLife& life)
{
    SweepReport report;
    report.sites = CountSites(plan, life);
    for (std::size_t index = plan.offset; index < report.sites.size(); index += plan.stride) {
        const sim::FaultSite& site = report.sites[index];
        for (std::uint64_t nth = 1; nth <= std::min(site.calls, plan.callsPerSite); ++nth) {
            report.runs.push_back(FailOneCall(plan, life, site, nth));
        }
    }
    return report;
}

// Sites per kind of call: "ExAllocatePoolWithTag 21, IoAllocateIrp 1, ...".
inline std::string SummarizeSites(const std::vector<sim::FaultSite>& sites)
{
    std::string text;
    for (sim::FaultCall call : sim::kAllFaultCalls) {
        const auto count = std::count_if(sites.begin(), sites.end(),
                                         [call](const sim::FaultSite& site) { return site.call == call; });
        if (count != 0) {
            text += (text.empty() ? "" : ", ") + std::string(sim::FaultCallName(call)) + " " + std::to_string(count);
        }
    }
    return text;
}

}  // namespace simtest
