// Fault injection into the pool: by request number, by tag, by seeded chance,
// and each call site once in turn.
#include "pool_state.h"
#include "sim/pool_control.h"

namespace sim {

bool PoolState::ShouldFail(ULONG tag, const void* site)
{
    const std::uint64_t number = ++requests;
    const std::uint64_t numberOfTag = ++requestsByTag[tag];
    auto [index, isNew] = siteIndex.try_emplace(site, sites.size());
    if (isNew) {
        sites.push_back(PoolSite{site, tag, 0});
    }
    ++sites[index->second].requests;

    const bool byNumber = number == plan.failAllocationNumber;
    const bool byTag = plan.failTagAllocationNumber != 0 && tag == plan.failTag &&
                       numberOfTag == plan.failTagAllocationNumber;
    const bool bySite = plan.failFirstNewSite && siteFailed == nullptr && !plan.sitesAlreadyFailed.contains(site);
    if (bySite) {
        siteFailed = site;
    }
    // Drawn whatever the other modes decide, so that the sequence of draws
    // depends on the requests alone; Chance(0) draws nothing.
    const bool byChance = machine_.Random().Chance(plan.failProbability);
    if (!(byNumber || byTag || bySite || byChance)) {
        return false;
    }
    ++injectedFailures;
    CountFailure(tag);
    return true;
}

void SetPoolFaults(Machine& machine, PoolFaultPlan plan)
{
    machine.Service<PoolState>().plan = std::move(plan);
}

std::vector<PoolSite> PoolSitesSeen(Machine& machine)
{
    return machine.Service<PoolState>().sites;
}

const void* PoolSiteFailed(Machine& machine)
{
    return machine.Service<PoolState>().siteFailed;
}

std::uint64_t PoolInjectedFailures(Machine& machine)
{
    return machine.Service<PoolState>().injectedFailures;
}

std::vector<SystematicPoolRun> SystematicPoolFaults(const MachineOptions& options,
                                                    const std::function<RunResult(Machine&)>& scenario)
{
    std::vector<SystematicPoolRun> runs;
    std::set<const void*> failed;
    for (;;) {
        Machine machine(options);
        PoolFaultPlan plan;
        plan.failFirstNewSite = true;
        plan.sitesAlreadyFailed = failed;
        SetPoolFaults(machine, std::move(plan));
        SystematicPoolRun run;
        run.result = scenario(machine);
        PoolState& pool = machine.Service<PoolState>();
        run.failedSite = pool.siteFailed;
        if (run.failedSite != nullptr) {
            run.failedTag = pool.sites[pool.siteIndex.at(run.failedSite)].tag;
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
    return SystematicPoolFaults(options, [&body](Machine& machine) { return machine.Run(body); });
}

}  // namespace sim
