// The executive pool: blocks with a header before and guard bytes after them,
// checked at free; freed blocks filled and quarantined, then reused; the
// shutdown leak check.
#include "kernel/pool.h"

#include "kernel/irql.h"
#include "pool_state.h"
#include "sim/driver_calls.h"
#include "sim/iomanager.h"
#include "sim/machine.h"
#include "sim/pool_control.h"
#include "sim/sanitizer.h"
#include "sim/verifier.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

using sim::Machine;
using sim::PoolState;

namespace sim {
namespace {

// The header before each block, as a dump shows it. At free its copy of the
// block's facts is compared with the pool's own record: a difference means
// something wrote before the block, or past the end of the block in front.
struct PoolHeader {
    ULONG Tag;
    ULONG Size;  // low 32 bits of the requested size
    ULONG Type;
    ULONG Magic;
};
static_assert(sizeof(PoolHeader) == 16, "keeps blocks 16-byte aligned, as the host allocator returns them");

constexpr ULONG kHeaderMagic = 0x4C4F4F50;  // "POOL" in a dump
constexpr SIZE_T kHeaderSize = sizeof(PoolHeader);
constexpr SIZE_T kGuardSize = 32;
// Each pool is finite, as on a real machine: a request beyond what is left
// fails instead of exhausting the host.
constexpr SIZE_T kPoolCapacity = 256 * 1024 * 1024;
// Freed blocks held back from reuse; beyond either bound the oldest leave.
// Enough to catch a stale pointer used soon after the free, small enough that
// cycling through it stays in cache.
constexpr SIZE_T kQuarantineBudget = 8 * 1024 * 1024;
constexpr std::size_t kQuarantineBlocks = 4096;
// Host memory kept for reuse once out of quarantine; beyond it blocks go
// back to the host.
constexpr SIZE_T kIdleBudget = 64 * 1024 * 1024;
constexpr SIZE_T kSmallestHostBlock = 64;

char* HostStart(const char* start)
{
    return const_cast<char*>(start) - kHeaderSize;
}

SIZE_T HostSize(SIZE_T size)
{
    return kHeaderSize + size + kGuardSize;
}

// Host blocks come in size classes, four to each power of two, so that a
// block freed at one size serves later requests of nearby sizes and wastes
// at most a quarter of itself.
SIZE_T HostClass(SIZE_T bytes)
{
    const SIZE_T size = HostSize(bytes);
    if (size <= kSmallestHostBlock) {
        return kSmallestHostBlock;
    }
    const SIZE_T step = std::bit_floor(size - 1) / 4;
    return (size + step - 1) / step * step;
}

std::string DescribeBlock(const PoolBlock& block)
{
    return "a block of " + std::to_string(block.size) + " bytes with tag '" + PoolTagName(block.tag) + "'";
}

}  // namespace

PoolState::PoolState(Machine& machine) : machine_(machine), poison_(kSanitizerBuild)
{
    machine.OnShutdown([this] { CheckNoLeaksAtShutdown(); });
    IoManager::Of(machine).OnDriverUnloaded([this](PDRIVER_OBJECT driver) { CheckNoLeaksOf(driver); });
}

PoolState::~PoolState()
{
    for (const auto& [start, block] : live_) {
        std::free(HostStart(start));
    }
    for (const FreedBlock& freed : quarantine_) {
        Unpoison(freed);
        std::free(HostStart(freed.start));
    }
    for (const auto& [size, blocks] : idle_) {
        for (char* host : blocks) {
            std::free(host);
        }
    }
}

char* PoolState::TakeHostBlock(SIZE_T bytes)
{
    const SIZE_T size = HostClass(bytes);
    auto found = idle_.find(size);
    if (found == idle_.end() || found->second.empty()) {
        return static_cast<char*>(std::malloc(size));
    }
    char* host = found->second.back();
    found->second.pop_back();
    idleBytes_ -= size;
    return host;
}

PVOID PoolState::Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* site)
{
    if (bytes > kPoolCapacity || LiveBytesOf(type) + bytes > kPoolCapacity) {
        return nullptr;
    }
    char* host = TakeHostBlock(bytes);
    if (host == nullptr) {
        return nullptr;
    }
    const PoolHeader header{tag, static_cast<ULONG>(bytes), static_cast<ULONG>(type), kHeaderMagic};
    std::memcpy(host, &header, sizeof(header));
    char* start = host + kHeaderSize;
    std::memset(start, kPoolAllocatedFill, bytes);
    std::memset(start + bytes, kPoolGuardFill, kGuardSize);
    live_.emplace(start, PoolBlock{bytes, tag, type, site, CurrentDriver()});
    LiveBytesOf(type) += bytes;
    PoolTagUsage& usage = UsageOf(tag);
    ++usage.allocations;
    usage.bytesAllocated += bytes;
    ++usage.liveBlocks;
    usage.liveBytes += bytes;
    return start;
}

void PoolState::Free(PVOID address, const char* routine, std::optional<ULONG> expectedTag, const void* site)
{
    const char* start = static_cast<const char*>(address);
    auto found = live_.find(start);
    if (found == live_.end()) {
        FailUnknownFree(start, routine);
        return;  // not reached: the machine has stopped
    }
    const PoolBlock block = found->second;
    if (block.type == PagedPool) {
        RequireIrqlAtMost(expectedTag ? "ExFreePoolWithTag of paged pool" : "ExFreePool of paged pool", APC_LEVEL);
    }
    CheckBlockIntact(start, block, routine);
    if (expectedTag && *expectedTag != block.tag) {
        machine_.Checks().Fail(rule::kPoolWrongTag, std::string(routine) + " with tag '" + PoolTagName(*expectedTag) +
                                                        "' of " + DescribeBlock(block));
    }
    if (machine_.Checks().AnyArmedIn(start, block.size)) {
        machine_.Checks().CheckNothingArmedIn(start, block.size, "pool block '" + PoolTagName(block.tag) + "'");
    }
    live_.erase(found);
    LiveBytesOf(block.type) -= block.size;
    PoolTagUsage& usage = UsageOf(block.tag);
    ++usage.frees;
    --usage.liveBlocks;
    usage.liveBytes -= block.size;
    Quarantine(start, block, site);
}

void PoolState::CountFailure(ULONG tag)
{
    ++UsageOf(tag).failures;
}

const PoolBlock* PoolState::LiveBlockContaining(const void* address, const char** start) const
{
    const char* byte = static_cast<const char*>(address);
    auto after = live_.upper_bound(byte);
    if (after == live_.begin()) {
        return nullptr;
    }
    const auto& [blockStart, block] = *std::prev(after);
    if (byte != blockStart && byte >= blockStart + block.size) {
        return nullptr;
    }
    *start = blockStart;
    return &block;
}

void PoolState::CheckBlockIntact(const char* start, const PoolBlock& block, const char* routine)
{
    PoolHeader header;
    std::memcpy(&header, HostStart(start), sizeof(header));
    const bool headerIntact = header.Magic == kHeaderMagic && header.Tag == block.tag &&
                              header.Size == static_cast<ULONG>(block.size) &&
                              header.Type == static_cast<ULONG>(block.type);
    if (!headerIntact) {
        machine_.Checks().Fail(rule::kPoolHeaderCorrupted,
                               "the header of " + DescribeBlock(block) +
                                   " was overwritten (a write before it, or past the end of the block in front), "
                                   "found by " + routine);
    }
    const auto* guard = reinterpret_cast<const UCHAR*>(start + block.size);
    for (SIZE_T index = 0; index < kGuardSize; ++index) {
        if (guard[index] != kPoolGuardFill) {
            machine_.Checks().Fail(rule::kPoolOverrun, DescribeBlock(block) + " was written past its end (at offset " +
                                                           std::to_string(block.size + index) + "), found by " +
                                                           routine);
        }
    }
}

void PoolState::FailUnknownFree(const char* address, const char* routine)
{
    const std::string call = std::string(routine) + " of ";
    if (address == nullptr) {
        machine_.Checks().Fail(rule::kPoolFreeUnknown, call + "NULL");
    }
    // Only a failing free searches the quarantine: the common path keeps no
    // index of it.
    for (const FreedBlock& freed : quarantine_) {
        if (freed.start == address) {
            machine_.Checks().Fail(rule::kPoolDoubleFree, call + DescribeBlock(freed.block) + " already freed");
        }
    }
    const char* start = nullptr;
    if (const PoolBlock* block = LiveBlockContaining(address, &start)) {
        machine_.Checks().Fail(rule::kPoolFreeUnknown, call + "an address " + std::to_string(address - start) +
                                                           " bytes into " + DescribeBlock(*block));
    }
    machine_.Checks().Fail(rule::kPoolFreeUnknown, call + "memory not from the pool");
}

void PoolState::Quarantine(const char* start, const PoolBlock& block, const void* site)
{
    std::memset(const_cast<char*>(start), kPoolFreedFill, block.size);
    quarantine_.push_back(FreedBlock{start, block, site});
    Poison(quarantine_.back());
    quarantinedBytes_ += HostClass(block.size);
    while (quarantinedBytes_ > kQuarantineBudget || quarantine_.size() > kQuarantineBlocks) {
        const FreedBlock oldest = quarantine_.front();
        quarantine_.pop_front();
        quarantinedBytes_ -= HostClass(oldest.block.size);
        Retire(oldest);
    }
}

// A block leaves the quarantine still holding the freed pattern, or someone
// wrote to it after the free; its host memory serves a later allocation of
// its size class.
void PoolState::Retire(const FreedBlock& freed)
{
    Unpoison(freed);
    CheckFreedIntact(freed);
    char* host = HostStart(freed.start);
    const SIZE_T size = HostClass(freed.block.size);
    if (idleBytes_ + size > kIdleBudget) {
        std::free(host);
        return;
    }
    idle_[size].push_back(host);
    idleBytes_ += size;
}

SIZE_T& PoolState::LiveBytesOf(POOL_TYPE type)
{
    return type == PagedPool ? livePagedBytes_ : liveNonPagedBytes_;
}

PoolTagUsage& PoolState::UsageOf(ULONG tag)
{
    PoolTagUsage& usage = usage_[tag];
    usage.tag = tag;
    return usage;
}

void PoolState::CheckNoLeaksAtShutdown()
{
    // Blocks still quarantined are checked as if they left now.
    for (const FreedBlock& freed : quarantine_) {
        Unpoison(freed);
        CheckFreedIntact(freed);
        Poison(freed);
    }
    CheckNoPoolLeaks(machine_, {}, "at shutdown");
}

PVOID AllocatePoolAt(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* site)
{
    Machine& machine = Machine::Current();
    if (machine.Halted()) {
        return nullptr;
    }
    if (type == PagedPool) {
        RequireIrqlAtMost("ExAllocatePoolWithTag of paged pool", APC_LEVEL);
    } else {
        RequireIrqlAtMost("ExAllocatePoolWithTag", DISPATCH_LEVEL);
    }
    machine.SwitchPoint();
    PoolState& pool = machine.Service<PoolState>();
    if (pool.ShouldFail(tag, site)) {
        return nullptr;
    }
    PVOID block = pool.Allocate(type, bytes, tag, site);
    if (block == nullptr) {
        pool.CountFailure(tag);
    }
    return block;
}

}  // namespace sim

// The return address taken here identifies the driver's call site for fault
// injection, so these two must stay real calls.
[[gnu::noinline]] PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return sim::AllocatePoolAt(PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
}

[[gnu::noinline]] PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return sim::AllocatePoolAt(PoolType, NumberOfBytes, PoolTag("None"), __builtin_return_address(0));
}

// The return address names the freeing site in a write-after-free report.
[[gnu::noinline]] void ExFreePool(PVOID P)
{
    Machine& machine = Machine::Current();
    if (machine.Halted()) {
        return;  // the pool returns every block when it goes
    }
    sim::RequireIrqlAtMost("ExFreePool", DISPATCH_LEVEL);
    machine.Service<PoolState>().Free(P, "ExFreePool", std::nullopt, __builtin_return_address(0));
    machine.SwitchPoint();
}

[[gnu::noinline]] void ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    Machine& machine = Machine::Current();
    if (machine.Halted()) {
        return;
    }
    sim::RequireIrqlAtMost("ExFreePoolWithTag", DISPATCH_LEVEL);
    machine.Service<PoolState>().Free(P, "ExFreePoolWithTag", Tag, __builtin_return_address(0));
    machine.SwitchPoint();
}
