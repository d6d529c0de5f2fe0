// Fault injection into the pool, as rules of the machine's one fault
// injection: by request number, by tag, by seeded chance, and each call site
// once in turn.
#include "pool_state.h"
#include "sim/fault_injection.h"
#include "sim/pool_control.h"

#include <algorithm>

namespace sim {
namespace {

// A number counted from the machine's start, as a count from now: 0 when it
// has already gone by.
std::uint64_t FromNow(std::uint64_t number, std::uint64_t sofar)
{
    // Example: number 10 with 7 requests so far gives 3, the third request from now. Number 7 with
    // 7 so far gives 0, which callers take as no rule.
    return number > sofar ? number - sofar : 0;
}

std::vector<const InjectedFault*> PoolFailures(Machine& machine)
{
    std::vector<const InjectedFault*> failures;
    // Only faults injected into pool allocations are kept, out of all the faults the machine's
    // fault injection has recorded.
    for (const InjectedFault& fault : FaultInjection::Of(machine).Injected()) {
        if (fault.call == FaultCall::PoolAllocation) {
            failures.push_back(&fault);
        }
    }
    return failures;
}

}  // namespace

bool PoolState::ShouldFail(ULONG tag, const void* site)
{
    // Every request is counted before any rule is asked, including the ones that fail.
    // SetPoolFaults converts plan numbers against these counters.
    ++requests;
    ++requestsByTag[tag];
    if (!InjectedFailure(FaultCall::PoolAllocation, site, tag)) {
        return false;
    }
    // An injected failure is counted in the tag's usage, just as a real failure in Allocate is.
    CountFailure(tag);
    return true;
}

void SetPoolFaults(Machine& machine, PoolFaultPlan plan)
{
    PoolState& pool = machine.Service<PoolState>();
    FaultInjection& faults = FaultInjection::Of(machine);
    // The previous plan's rules are removed first, so each call replaces the plan instead of
    // adding to it.
    for (FaultRuleId id : pool.planRules) {
        faults.Remove(id);
    }
    pool.planRules.clear();
    // This is cleared so that PoolSiteFailed cannot report a fault from a rule that has already
    // been removed.
    pool.newSiteRule = 0;
    auto add = [&](FaultRule rule) {
        rule.call = FaultCall::PoolAllocation;
        pool.planRules.push_back(faults.Add(std::move(rule)));
        return pool.planRules.back();
    };
    if (const std::uint64_t nth = FromNow(plan.failAllocationNumber, pool.requests); nth != 0) {
        add(FaultRule{.nth = nth});
    }
    if (plan.failTagAllocationNumber != 0) {
        // The request number counts only requests of failTag, so it is converted against that
        // tag's own counter.
        const std::uint64_t nth = FromNow(plan.failTagAllocationNumber, pool.requestsByTag[plan.failTag]);
        if (nth != 0) {
            add(FaultRule{.tag = plan.failTag, .nth = nth});
        }
    }
    if (plan.failFirstNewSite) {
        // The rule id is kept so that PoolSiteFailed can pick this rule's fault out of all
        // injected pool faults.
        pool.newSiteRule =
            add(FaultRule{.nth = 0, .firstNewSite = true, .sitesAlreadyFailed = std::move(plan.sitesAlreadyFailed)});
    }
    if (plan.failProbability > 0.0) {
        add(FaultRule{.nth = 0, .probability = plan.failProbability});
    }
}

std::vector<PoolSite> PoolSitesSeen(Machine& machine)
{
    std::vector<PoolSite> sites;
    for (const FaultSite& site : FaultInjection::Of(machine).Sites()) {
        if (site.call == FaultCall::PoolAllocation) {
            sites.push_back(PoolSite{site.address, site.tag, site.calls});
        }
    }
    return sites;
}

const void* PoolSiteFailed(Machine& machine)
{
    const FaultRuleId rule = machine.Service<PoolState>().newSiteRule;
    for (const InjectedFault* fault : PoolFailures(machine)) {
        // A rule id of 0 means no new-site rule is set. The first fault from that rule is the one
        // reported, and null means the rule never fired.
        if (rule != 0 && fault->rule == rule) {
            return fault->site;
        }
    }
    return nullptr;
}

std::uint64_t PoolInjectedFailures(Machine& machine)
{
    return PoolFailures(machine).size();
}

std::vector<SystematicPoolRun> SystematicPoolFaults(const MachineOptions& options,
                                                    const std::function<RunResult(Machine&)>& scenario)
{
    std::vector<SystematicPoolRun> runs;
    std::set<const void*> failed;
    // Each run gets a fresh machine that fails the first site not already in `failed`. The loop
    // ends only with a run in which no new site failed, and that last run is returned too.
    for (;;) {
        Machine machine(options);
        PoolFaultPlan plan;
        plan.failFirstNewSite = true;
        plan.sitesAlreadyFailed = failed;
        SetPoolFaults(machine, std::move(plan));
        SystematicPoolRun run;
        run.result = scenario(machine);
        run.failedSite = PoolSiteFailed(machine);
        if (run.failedSite != nullptr) {
            for (const PoolSite& site : PoolSitesSeen(machine)) {
                // If several recorded sites share the failed address, the tag of the last one
                // wins.
                if (site.address == run.failedSite) {
                    run.failedTag = site.tag;
                }
            }
        }
        runs.push_back(run);
        if (run.failedSite == nullptr) {
            return runs;
        }
        failed.insert(run.failedSite);
    }
}

std::vector<SystematicPoolRun> SystematicPoolFaults(const MachineOptions& options, const std::function<void()>& body)
{
    // The body runs through machine.Run, and its result is what each run records.
    return SystematicPoolFaults(options, [&body](Machine& machine) { return machine.Run(body); });
}

}  // namespace sim
