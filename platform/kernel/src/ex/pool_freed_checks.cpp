// What the pool checks after a block is freed: the freed pattern is still
// whole when the block leaves the quarantine (else a stale pointer wrote to
// it), a freed block is poisoned for AddressSanitizer while it waits there
// (so a stale read is reported where it happens), and a driver that unloads
// has freed everything it allocated.
#include "pool_state.h"
#include "sim/fault_injection.h"
#include "sim/pool_control.h"
#include "sim/sanitizer.h"
#include "kernel/unicode.h"
#include "sim/verifier.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>

namespace sim {
namespace {

// The first byte of `size` at `start` that is not the freed pattern, or
// `size` when none is.
SIZE_T FirstChangedByte(const char* start, SIZE_T size)
{
    static const auto pattern = [] {
        std::array<UCHAR, 256> bytes;
        bytes.fill(kPoolFreedFill);
        return bytes;
    }();
    SIZE_T offset = 0;
    while (offset < size) {
        const SIZE_T chunk = std::min<SIZE_T>(pattern.size(), size - offset);
        if (std::memcmp(start + offset, pattern.data(), chunk) != 0) {
            break;
        }
        offset += chunk;
    }
    for (; offset < size; ++offset) {
        if (static_cast<UCHAR>(start[offset]) != kPoolFreedFill) {
            return offset;
        }
    }
    return size;
}

// "module+0x1234", which addr2line maps to a line; the routine's name that
// DescribeSite puts first is the caller's to say.
std::string Where(const void* site)
{
    if (site == nullptr) {
        return "an unknown site";
    }
    const std::string text = DescribeSite(FaultCall::PoolAllocation, site);
    const std::size_t at = text.find(" at ");
    return at == std::string::npos ? text : text.substr(at + 4);
}

}  // namespace

void PoolState::CheckFreedIntact(const FreedBlock& freed)
{
    const SIZE_T changed = FirstChangedByte(freed.start, freed.block.size);
    if (changed == freed.block.size) {
        return;
    }
    machine_.Checks().Fail(
        rule::kPoolWriteAfterFree,
        "a block of " + std::to_string(freed.block.size) + " bytes with tag '" + PoolTagName(freed.block.tag) +
            "' was written after it was freed (first at offset " + std::to_string(changed) + "); allocated at " +
            Where(freed.block.allocationSite) + ", freed at " + Where(freed.freeSite));
}

void PoolState::Poison(const FreedBlock& freed)
{
#if SIM_ASAN
    if (poison_) {
        ASAN_POISON_MEMORY_REGION(freed.start, freed.block.size);
    }
#else
    (void)freed;
#endif
}

void PoolState::Unpoison(const FreedBlock& freed)
{
#if SIM_ASAN
    ASAN_UNPOISON_MEMORY_REGION(freed.start, freed.block.size);
#else
    (void)freed;
#endif
}

// Blocks a driver allocated are its own to free, whoever they were handed
// to; what is left when it unloads is a leak even if something frees it
// later.
void PoolState::CheckNoLeaksOf(PDRIVER_OBJECT driver)
{
    std::map<ULONG, PoolTagLeak> byTag;
    for (auto& [start, block] : live_) {
        if (block.owner != driver) {
            continue;
        }
        // The driver object goes now; its address may come back for another.
        block.owner = nullptr;
        PoolTagLeak& leak = byTag[block.tag];
        leak.tag = block.tag;
        ++leak.blocks;
        leak.bytes += block.size;
    }
    if (byTag.empty()) {
        return;
    }
    std::vector<PoolTagLeak> leaks;
    for (const auto& [tag, leak] : byTag) {
        leaks.push_back(leak);
    }
    machine_.Checks().Fail(rule::kPoolLeak, "pool still allocated at unload of " + ToUtf8(driver->DriverName) +
                                                ": " + DescribePoolLeaks(leaks));
}

void SetPoolPoisoning(Machine& machine, bool poison)
{
    machine.Service<PoolState>().SetPoisoning(poison);
}

}  // namespace sim
