/*
 * Simulates the kernel pool. Each block comes from malloc and is recorded in the current machine's
 * map from address to size, tag and pool type. A free is checked against that record before the
 * memory is released. Allocation and free both check the caller's IRQL, and both give the machine
 * a switch point.
 */
#include "kernel/pool.h"

#include "kernel/irql.h"
#include "sim/machine.h"
#include "sim/verifier.h"

#include <cstdlib>
#include <map>

using sim::Machine;

namespace {

struct Allocation {
    SIZE_T size;
    ULONG tag;
    POOL_TYPE type;
};

struct PoolState {
    explicit PoolState(Machine&) {}
    std::map<void*, Allocation> live;
};

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    Machine& machine = Machine::Current();
    sim::RequireIrqlAtMost("ExAllocatePoolWithTag", PoolType == PagedPool ? APC_LEVEL : DISPATCH_LEVEL);
    machine.SwitchPoint();
    // A zero-byte request still gets its own one-byte block, so its address can key the map.
    void* memory = std::malloc(NumberOfBytes == 0 ? 1 : NumberOfBytes);
    machine.Service<PoolState>().live[memory] = Allocation{NumberOfBytes, Tag, PoolType};
    return memory;
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, PoolTag("None"));
}

void ExFreePool(PVOID P)
{
    Machine& machine = Machine::Current();
    sim::RequireIrqlAtMost("ExFreePool", DISPATCH_LEVEL);
    auto& live = machine.Service<PoolState>().live;
    auto found = live.find(P);
    machine.Checks().Check(found != live.end(), "pool-free-unknown", "ExFreePool of memory not from the pool");
    // Checks the whole recorded size of the block for anything still armed in it before the record
    // and the memory go away.
    machine.Checks().CheckNothingArmedIn(P, found->second.size, "pool block");
    live.erase(found);
    std::free(P);
    // The switch point comes only after the block has left the map and been freed.
    machine.SwitchPoint();
}

void ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    UNREFERENCED_PARAMETER(Tag);
    ExFreePool(P);
}
