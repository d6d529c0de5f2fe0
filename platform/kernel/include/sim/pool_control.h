// The pool as tests and tools see it: accounting by tag, leak reports, and
// fault injection (the n-th allocation, the n-th of a tag, a seeded
// probability, or each allocation site once in turn).
//
// Only allocations made through ExAllocatePool* are counted; the platform's own
// bookkeeping uses host memory, so what the pool reports is what drivers and
// tests allocated.
#pragma once

#include "kernel/basetypes.h"
#include "kernel/pool.h"
#include "sim/machine.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim {

namespace rule {
// A freed block's pattern changed before it left the quarantine.
inline constexpr const char* kPoolWriteAfterFree = "pool-write-after-free";
}  // namespace rule

// Fill patterns, so a dump shows what a byte is: never written since the
// allocation, past the end of a block, or freed.
inline constexpr UCHAR kPoolAllocatedFill = 0xAC;
inline constexpr UCHAR kPoolGuardFill = 0xBD;
inline constexpr UCHAR kPoolFreedFill = 0xDF;

// The four characters of a tag, with '.' for an unprintable byte.
std::string PoolTagName(ULONG tag);

struct PoolTagUsage {
    ULONG tag = 0;
    SIZE_T liveBlocks = 0;
    SIZE_T liveBytes = 0;
    std::uint64_t allocations = 0;     // successful ones
    std::uint64_t bytesAllocated = 0;  // over all successful allocations
    std::uint64_t frees = 0;
    std::uint64_t failures = 0;        // injected or not
};

// Every tag the pool has seen, in tag-name order.
std::vector<PoolTagUsage> PoolUsage(Machine& machine);
// One tag (all zero when never seen).
PoolTagUsage PoolUsageOf(Machine& machine, ULONG tag);
// The sum over every tag.
PoolTagUsage PoolTotals(Machine& machine);

// A live block, found by any address inside it.
struct PoolBlockInfo {
    PVOID start = nullptr;
    SIZE_T size = 0;
    ULONG tag = 0;
    POOL_TYPE type = NonPagedPool;
};
std::optional<PoolBlockInfo> PoolBlockContaining(Machine& machine, const void* address);

// Freed blocks are poisoned for AddressSanitizer while they wait in the
// quarantine, so that a read after free stops the program with the
// sanitizer's report. On by default in a build with AddressSanitizer (the
// sanitizer and fuzz builds); a test that reads freed memory on purpose, to
// see the freed pattern, turns it off. Without AddressSanitizer it does
// nothing: a write after free is still caught when the block leaves the
// quarantine.
void SetPoolPoisoning(Machine& machine, bool poison);

// --- leaks ---

struct PoolTagLeak {
    ULONG tag = 0;
    SIZE_T blocks = 0;
    SIZE_T bytes = 0;
};

// Tags among `tags` (every tag when empty) that still have live blocks.
std::vector<PoolTagLeak> PoolLeaks(Machine& machine, const std::vector<ULONG>& tags = {});
// "'ZEVU' 2 blocks 48 bytes; 'circ' 1 block 4096 bytes".
std::string DescribePoolLeaks(const std::vector<PoolTagLeak>& leaks);
// Stops the machine (pool-leak) when a tag among `tags` (every tag when empty)
// still has live blocks; `when` says at which moment ("at driver unload").
void CheckNoPoolLeaks(Machine& machine, const std::vector<ULONG>& tags, const std::string& when);

// --- fault injection ---

// What to fail, per machine. Numbers count allocation requests from the
// machine's start, 1-based, failed ones included; 0 switches a mode off. A
// failed allocation returns NULL.
struct PoolFaultPlan {
    std::uint64_t failAllocationNumber = 0;  // the n-th request, whatever its tag
    ULONG failTag = 0;
    std::uint64_t failTagAllocationNumber = 0;  // the n-th request with failTag
    // Each request fails with this probability, drawn from the machine's seeded
    // generator; 0 draws nothing, so runs without it keep their schedule.
    double failProbability = 0.0;
    // Fails the first request made from a call site not in sitesAlreadyFailed,
    // once per run (see SystematicPoolFaults).
    bool failFirstNewSite = false;
    std::set<const void*> sitesAlreadyFailed;
};

void SetPoolFaults(Machine& machine, PoolFaultPlan plan);

// A call site: the return address of the call to ExAllocatePool*.
struct PoolSite {
    const void* address = nullptr;
    ULONG tag = 0;  // of its first request
    std::uint64_t requests = 0;
};
// Every site that asked for memory, in the order of their first request.
std::vector<PoolSite> PoolSitesSeen(Machine& machine);
// The site failed by failFirstNewSite in this run, or NULL.
const void* PoolSiteFailed(Machine& machine);
// Requests failed by injection in this run.
std::uint64_t PoolInjectedFailures(Machine& machine);

// For platform routines that allocate on a driver's behalf (a string the
// driver frees later): `site` is the driver's call site, so fault injection by
// site sees the driver's call rather than the platform routine.
PVOID AllocatePoolAt(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* site);

// One run of a systematic exploration.
struct SystematicPoolRun {
    const void* failedSite = nullptr;  // NULL: no site was left to fail
    ULONG failedTag = 0;
    RunResult result;
};

// Runs a scenario again and again on fresh machines built from `options`, each
// run failing the first request from one call site that no earlier run failed,
// until a run meets no such site (that last run fails nothing). Every site the
// scenario reaches, on any of its paths, is failed exactly once. The scenario
// must be deterministic for a seed, as everything on a machine is.
std::vector<SystematicPoolRun> SystematicPoolFaults(const MachineOptions& options,
                                                    const std::function<void()>& body);
// As above when the scenario needs the machine before it runs (threads, device
// models): `scenario` receives the fresh machine with its faults set and runs it.
std::vector<SystematicPoolRun> SystematicPoolFaults(const MachineOptions& options,
                                                    const std::function<RunResult(Machine&)>& scenario);

}  // namespace sim
