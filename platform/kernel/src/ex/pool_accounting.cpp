// What the pool holds, by tag: usage for tests and tools, leak reports for
// driver unload and shutdown.
#include "pool_state.h"
#include "sim/pool_control.h"
#include "sim/verifier.h"

#include <algorithm>

namespace sim {
namespace {

std::string Counted(SIZE_T count, const char* one, const char* many)
{
    // Counted(1, "block", "blocks") gives "1 block", and Counted(0, ...) gives "0 blocks".
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string PoolTagName(ULONG tag)
{
    std::string name;
    // The tag's bytes are read from lowest to highest. For example, 0x00414243 prints as "CBA.".
    for (int shift = 0; shift < 32; shift += 8) {
        const char byte = static_cast<char>((tag >> shift) & 0xFF);
        // Because char is compared as signed here, bytes at 0x80 and above fail the first test.
        // Every byte outside printable ASCII becomes '.'.
        name += byte >= 0x20 && byte < 0x7F ? byte : '.';
    }
    return name;
}

std::vector<PoolTagUsage> PoolUsage(Machine& machine)
{
    std::vector<PoolTagUsage> usage;
    for (const auto& [tag, tagUsage] : machine.Service<PoolState>().Usage()) {
        usage.push_back(tagUsage);
    }
    // The usage is ordered by printed tag name, not by the numeric tag the map holds.
    std::sort(usage.begin(), usage.end(),
              [](const PoolTagUsage& a, const PoolTagUsage& b) { return PoolTagName(a.tag) < PoolTagName(b.tag); });
    return usage;
}

PoolTagUsage PoolUsageOf(Machine& machine, ULONG tag)
{
    const auto& usage = machine.Service<PoolState>().Usage();
    auto found = usage.find(tag);
    if (found == usage.end()) {
        // A tag never seen gives all-zero counts with its tag set, rather than no result.
        PoolTagUsage none;
        none.tag = tag;
        return none;
    }
    return found->second;
}

PoolTagUsage PoolTotals(Machine& machine)
{
    // The totals leave the tag at its default and sum the counters of every tag seen.
    PoolTagUsage totals;
    for (const auto& [tag, usage] : machine.Service<PoolState>().Usage()) {
        totals.liveBlocks += usage.liveBlocks;
        totals.liveBytes += usage.liveBytes;
        totals.allocations += usage.allocations;
        totals.bytesAllocated += usage.bytesAllocated;
        totals.frees += usage.frees;
        totals.failures += usage.failures;
    }
    return totals;
}

std::optional<PoolBlockInfo> PoolBlockContaining(Machine& machine, const void* address)
{
    const char* start = nullptr;
    // The block is found only while it is live. Quarantined blocks give nullopt, and so does an
    // address at or past a block's end (unless it is the block's start).
    const PoolBlock* block = machine.Service<PoolState>().LiveBlockContaining(address, &start);
    if (block == nullptr) {
        return std::nullopt;
    }
    return PoolBlockInfo{const_cast<char*>(start), block->size, block->tag, block->type};
}

std::vector<PoolTagLeak> PoolLeaks(Machine& machine, const std::vector<ULONG>& tags)
{
    std::vector<PoolTagLeak> leaks;
    for (const PoolTagUsage& usage : PoolUsage(machine)) {
        // An empty tag list selects every tag. Tags with no live blocks are left out, and the
        // order follows PoolUsage's name order.
        const bool wanted = tags.empty() || std::find(tags.begin(), tags.end(), usage.tag) != tags.end();
        if (wanted && usage.liveBlocks != 0) {
            leaks.push_back(PoolTagLeak{usage.tag, usage.liveBlocks, usage.liveBytes});
        }
    }
    return leaks;
}

std::string DescribePoolLeaks(const std::vector<PoolTagLeak>& leaks)
{
    std::string text;
    for (const PoolTagLeak& leak : leaks) {
        if (!text.empty()) {
            text += "; ";
        }
        // The text is joined with "; ", as in "'CBA.' 2 blocks 96 bytes". No leaks give an empty
        // string.
        text += "'" + PoolTagName(leak.tag) + "' " + Counted(leak.blocks, "block", "blocks") + " " +
                Counted(leak.bytes, "byte", "bytes");
    }
    return text;
}

void CheckNoPoolLeaks(Machine& machine, const std::vector<ULONG>& tags, const std::string& when)
{
    const std::vector<PoolTagLeak> leaks = PoolLeaks(machine, tags);
    if (!leaks.empty()) {
        // All leaking tags go into one failure, with `when` placed after "allocated", e.g. "pool
        // still allocated at shutdown: ...".
        machine.Checks().Fail(rule::kPoolLeak, "pool still allocated " + when + ": " + DescribePoolLeaks(leaks));
    }
}

}  // namespace sim
