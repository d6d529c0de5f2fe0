// The pool's per-machine state, shared by the allocator (pool.cpp), its
// accounting (pool_accounting.cpp) and its fault injection (pool_faults.cpp).
#pragma once

#include "kernel/objects.h"
#include "kernel/pool.h"
#include "sim/fault_injection.h"
#include "sim/machine.h"
#include "sim/pool_control.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace sim {

// What the pool knows of a block, kept outside the block so that a driver
// scribbling over the header cannot mislead the checks.
struct PoolBlock {
    SIZE_T size = 0;
    ULONG tag = 0;
    POOL_TYPE type = NonPagedPool;
    const void* allocationSite = nullptr;  // the caller's return address
    PDRIVER_OBJECT owner = nullptr;        // the driver that allocated it, if any
};

class PoolState {
public:
    explicit PoolState(Machine& machine);
    ~PoolState();
    PoolState(const PoolState&) = delete;
    PoolState& operator=(const PoolState&) = delete;

    // Counts the request and decides whether injection fails it.
    bool ShouldFail(ULONG tag, const void* site);
    void CountFailure(ULONG tag);

    // Host memory for a block with its header and guard; NULL when the host
    // has none (or the size cannot be represented).
    PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* site);
    // Checks and releases a block. `expectedTag` is set for ExFreePoolWithTag;
    // `site` is the caller's return address.
    void Free(PVOID address, const char* routine, std::optional<ULONG> expectedTag, const void* site);

    // Freed blocks are poisoned for AddressSanitizer while quarantined, so
    // that a read after free is reported where it happens. On by default in
    // a build with AddressSanitizer; meaningless without it.
    void SetPoisoning(bool poison) { poison_ = poison; }

    // The live block containing `address`, with its start.
    const PoolBlock* LiveBlockContaining(const void* address, const char** start) const;
    const std::map<ULONG, PoolTagUsage>& Usage() const { return usage_; }

    // Fault injection (pool_faults.cpp): the plan is a set of rules of the
    // machine's fault injection, replaced as a whole by SetPoolFaults.
    std::uint64_t requests = 0;
    std::map<ULONG, std::uint64_t> requestsByTag;
    std::vector<FaultRuleId> planRules;
    FaultRuleId newSiteRule = 0;

private:
    struct FreedBlock {
        const char* start;
        PoolBlock block;
        const void* freeSite;
    };

    void CheckBlockIntact(const char* start, const PoolBlock& block, const char* routine);
    void FailUnknownFree(const char* address, const char* routine);
    void Quarantine(const char* start, const PoolBlock& block, const void* site);
    void Retire(const FreedBlock& freed);
    // pool_freed_checks.cpp: the freed pattern still intact (a write after
    // free), poisoning, and what a driver left at its unload.
    void CheckFreedIntact(const FreedBlock& freed);
    void Poison(const FreedBlock& freed);
    void Unpoison(const FreedBlock& freed);
    void CheckNoLeaksOf(PDRIVER_OBJECT driver);
    char* TakeHostBlock(SIZE_T bytes);
    PoolTagUsage& UsageOf(ULONG tag);
    SIZE_T& LiveBytesOf(POOL_TYPE type);
    void CheckNoLeaksAtShutdown();

    Machine& machine_;
    std::map<const char*, PoolBlock> live_;  // by the address the driver sees
    // Freed blocks kept (filled with kPoolFreedFill) so a double free is
    // recognised and a use after free reads the pattern; beyond the budget
    // the oldest leave the quarantine, still filled, for reuse.
    std::deque<FreedBlock> quarantine_;
    SIZE_T quarantinedBytes_ = 0;
    // Host memory out of quarantine, by host size class, handed out again
    // before the host is asked: a long run reuses the same memory instead of
    // paying for fresh pages. Beyond the budget blocks go back to the host.
    std::unordered_map<SIZE_T, std::vector<char*>> idle_;
    SIZE_T idleBytes_ = 0;
    std::map<ULONG, PoolTagUsage> usage_;
    SIZE_T liveNonPagedBytes_ = 0;
    SIZE_T livePagedBytes_ = 0;
    bool poison_;
};

}  // namespace sim
