// The executive pool: accounting by tag, leak reports, the verifier's checks
// on frees, and fault injection.
#include "sim_test.h"

#include "sim/pool_control.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace simtest;

namespace {

// Tags are built from four characters, and the reports below quote them back by those characters
// ('TstA', 'TstB', 'TstC'), so the expected message texts depend on these spellings.
constexpr ULONG kTagA = PoolTag("TstA");
constexpr ULONG kTagB = PoolTag("TstB");
constexpr ULONG kTagC = PoolTag("TstC");

// Every machine in this file starts from the test options; RunWithFaults takes them as its
// default, so only the seeded cases differ.
sim::MachineOptions Options()
{
    return sim::MachineOptions::ForTest();
}

}  // namespace

TEST(Pool, AccountsLiveBlocksAndBytesPerTagAndInTotal)
{
    sim::Machine machine(Options());
    const auto result = machine.Run([&] {
        // Two blocks in different pool types share tag TstA and are counted together: 100 + 28
        // gives 128 live bytes in 2 blocks.
        PVOID first = ExAllocatePoolWithTag(NonPagedPool, 100, kTagA);
        PVOID second = ExAllocatePoolWithTag(PagedPool, 28, kTagA);
        PVOID other = ExAllocatePoolWithTag(NonPagedPool, 7, kTagB);
        sim::PoolTagUsage usage = sim::PoolUsageOf(machine, kTagA);
        EXPECT_EQ(usage.liveBlocks, 2u);
        EXPECT_EQ(usage.liveBytes, 128u);

        // After this free, the live figures drop to 1 block and 28 bytes, while allocations,
        // bytesAllocated and frees are running counts that never go down: 2, 128 and 1.
        ExFreePoolWithTag(first, kTagA);
        usage = sim::PoolUsageOf(machine, kTagA);
        EXPECT_EQ(usage.liveBlocks, 1u);
        EXPECT_EQ(usage.liveBytes, 28u);
        EXPECT_EQ(usage.allocations, 2u);
        EXPECT_EQ(usage.bytesAllocated, 128u);
        EXPECT_EQ(usage.frees, 1u);
        // Totals add every tag together: TstA's remaining 28 bytes plus TstB's 7 gives 35 bytes in
        // 2 live blocks.
        const sim::PoolTagUsage totals = sim::PoolTotals(machine);
        EXPECT_EQ(totals.liveBlocks, 2u);
        EXPECT_EQ(totals.liveBytes, 35u);

        ExFreePool(second);
        ExFreePool(other);
    });
    ASSERT_FALSE(result.stopped) << result.report.message;
    // The counters can still be read after Run returns; all three blocks were freed, so live
    // figures are zero while allocations and frees both stand at 3.
    const sim::PoolTagUsage totals = sim::PoolTotals(machine);
    EXPECT_EQ(totals.liveBlocks, 0u);
    EXPECT_EQ(totals.liveBytes, 0u);
    EXPECT_EQ(totals.allocations, 3u);
    EXPECT_EQ(totals.frees, 3u);
    // Only the two tags ever charged appear, one entry each, with TstA expected before TstB.
    const std::vector<sim::PoolTagUsage> byTag = sim::PoolUsage(machine);
    ASSERT_EQ(byTag.size(), 2u);
    EXPECT_EQ(byTag[0].tag, kTagA);
    EXPECT_EQ(byTag[1].tag, kTagB);
}

TEST(Pool, ExAllocatePoolChargesTheTagNone)
{
    sim::Machine machine(Options());
    const auto result = machine.Run([&] {
        // ExAllocatePool takes no tag; the block is charged to 'None', and freeing it with that
        // tag must not count as a wrong-tag free.
        PVOID block = ExAllocatePool(NonPagedPool, 12);
        EXPECT_EQ(sim::PoolUsageOf(machine, PoolTag("None")).liveBytes, 12u);
        ExFreePoolWithTag(block, PoolTag("None"));
    });
    EXPECT_FALSE(result.stopped) << result.report.message;
}

TEST(Pool, AFreshBlockHoldsTheAllocationPatternAndAFreedOneTheFreedPattern)
{
    RunOnMachine([] {
        sim::SetPoolPoisoning(sim::Machine::Current(), false);  // reads the freed block on purpose
        auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 24, kTagA));
        ASSERT_NE(block, nullptr);
        // Blocks start on a 16-byte boundary.
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(block) % 16, 0u);
        for (int index = 0; index < 24; ++index) {
            ASSERT_EQ(block[index], sim::kPoolAllocatedFill) << "byte " << index;
        }
        // Overwriting every byte with 0x11 first means the check after the free proves that the
        // free itself rewrote all 24 bytes, rather than that the allocation pattern was left
        // behind.
        std::memset(block, 0x11, 24);
        ExFreePool(block);
        // The freed block stays out of circulation for a while, so a stale
        // pointer reads the pattern instead of someone else's data.
        for (int index = 0; index < 24; ++index) {
            ASSERT_EQ(block[index], sim::kPoolFreedFill) << "byte " << index;
        }
    });
}

TEST(Pool, AFreedBlockStaysOutOfCirculationWhileQuarantinedAndServesAgainOnceOut)
{
    RunOnMachine([] {
        auto* first = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 100, kTagA));
        ExFreePool(first);
        bool reused = false;
        // Each round frees its own block, which also enters the quarantine and helps push older
        // blocks out; the loop ends at the first round that gets back the original address, or
        // after 10000 rounds.
        for (int round = 0; round < 10000 && !reused; ++round) {
            auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 100, kTagA));
            ASSERT_NE(block, nullptr);
            reused = block == first;
            // For the first 100 allocations after the free, the old address must never come back,
            // which sets a lower bound on how long a block stays quarantined.
            if (round < 100) {
                ASSERT_FALSE(reused) << "handed out again " << round << " allocations after its free";
            }
            if (reused) {
                // A reused block must hold the fresh allocation pattern again, not the freed
                // pattern it had while quarantined.
                for (int index = 0; index < 100; ++index) {
                    ASSERT_EQ(block[index], sim::kPoolAllocatedFill) << "byte " << index << " of the reused block";
                }
            }
            ExFreePool(block);
        }
        EXPECT_TRUE(reused) << "a long run reuses freed memory instead of asking the host for more";
    });
}

TEST(Pool, NonPagedPoolMayBeUsedAtDispatchLevelAndPagedPoolAtApcLevel)
{
    RunOnMachine([] {
        KIRQL irql;
        // Each raise saves the previous level in irql and the matching lower restores it, so the
        // APC_LEVEL raise starts from the original level, not from DISPATCH_LEVEL.
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        PVOID nonPaged = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
        ExFreePoolWithTag(nonPaged, kTagA);
        KeLowerIrql(irql);
        KeRaiseIrql(APC_LEVEL, &irql);
        PVOID paged = ExAllocatePoolWithTag(PagedPool, 8, kTagA);
        ExFreePoolWithTag(paged, kTagA);
        KeLowerIrql(irql);
    });
}

TEST(Pool, ABlockFindsItsTagFromAnyAddressInsideIt)
{
    sim::Machine machine(Options());
    const auto result = machine.Run([&] {
        auto* block = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, 40, kTagB));
        // Byte 39 is the last byte of the 40-byte block; the lookup maps it back to the block's
        // start, requested size, tag and pool type.
        const auto inside = sim::PoolBlockContaining(machine, block + 39);
        ASSERT_TRUE(inside.has_value());
        EXPECT_EQ(inside->start, block);
        EXPECT_EQ(inside->size, 40u);
        EXPECT_EQ(inside->tag, kTagB);
        EXPECT_EQ(inside->type, PagedPool);
        // One past the end (offset 40) belongs to no block, so lookups use the requested size, not
        // any padding.
        EXPECT_FALSE(sim::PoolBlockContaining(machine, block + 40).has_value());
        ExFreePool(block);
        // Once freed, the block is not found even though its memory is still held in the
        // quarantine.
        EXPECT_FALSE(sim::PoolBlockContaining(machine, block).has_value());
    });
    EXPECT_FALSE(result.stopped) << result.report.message;
}

TEST(Pool, ARequestBeyondWhatThePoolHoldsFailsWithNull)
{
    sim::Machine machine(Options());
    const auto result = machine.Run([] {
        // Both requests are too large to satisfy: all bits set, and 1 << 40 bytes. Each returns
        // NULL rather than stopping the machine.
        EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, ~SIZE_T{0}, kTagA), nullptr);
        EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, SIZE_T{1} << 40, kTagA), nullptr);
    });
    EXPECT_FALSE(result.stopped) << result.report.message;
    // Both refusals are counted as failures under TstA, yet the injected count stays 0, which
    // keeps genuine refusals apart from planned ones.
    EXPECT_EQ(sim::PoolUsageOf(machine, kTagA).failures, 2u);
    EXPECT_EQ(sim::PoolInjectedFailures(machine), 0u);
}

// --- leaks ---

TEST(PoolLeaks, ShutdownStopsTheMachineNamingEachLeakedTagWithItsBlocksAndBytes)
{
    sim::Machine machine(Options());
    const auto result = machine.Run([] {
        // The first three blocks are never freed; TstA's 10 + 20 bytes make the "2 blocks 30
        // bytes" entry, and TstB's 5 bytes make the singular "1 block".
        ExAllocatePoolWithTag(NonPagedPool, 10, kTagA);
        ExAllocatePoolWithTag(PagedPool, 20, kTagA);
        ExAllocatePoolWithTag(NonPagedPool, 5, kTagB);
        ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 64, kTagC));
    });
    ASSERT_TRUE(result.stopped);
    EXPECT_EQ(result.report.rule, sim::rule::kPoolLeak);
    EXPECT_NE(result.report.message.find("at shutdown: 'TstA' 2 blocks 30 bytes; 'TstB' 1 block 5 bytes ["),
              std::string::npos)
        << result.report.message;
    // TstC's block was freed, so its tag must not appear anywhere in the report.
    EXPECT_EQ(result.report.message.find("TstC"), std::string::npos) << result.report.message;
}

TEST(PoolLeaks, ACleanRunReportsNothing)
{
    sim::Machine machine(Options());
    const auto result = machine.Run([] {
        PVOID first = ExAllocatePoolWithTag(NonPagedPool, 10, kTagA);
        PVOID second = ExAllocatePoolWithTag(PagedPool, 10, kTagB);
        ExFreePoolWithTag(second, kTagB);
        ExFreePoolWithTag(first, kTagA);
    });
    EXPECT_FALSE(result.stopped) << result.report.message;
    EXPECT_TRUE(sim::PoolLeaks(machine).empty());
}

TEST(PoolLeaks, AnUnloadCheckLooksOnlyAtTheDriversOwnTags)
{
    sim::Machine machine(Options());
    const auto result = machine.Run([&] {
        ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
        ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 16, kTagB));
        ExAllocatePoolWithTag(NonPagedPool, 3, kTagC);

        // With a tag list, only those tags are examined: TstA's 16 bytes are reported, TstB was
        // freed, and TstC's live block is ignored because it is not in the list.
        const std::vector<sim::PoolTagLeak> leaks = sim::PoolLeaks(machine, {kTagA, kTagB});
        ASSERT_EQ(leaks.size(), 1u);
        EXPECT_EQ(leaks[0].tag, kTagA);
        EXPECT_EQ(leaks[0].blocks, 1u);
        EXPECT_EQ(leaks[0].bytes, 16u);
        sim::CheckNoPoolLeaks(machine, {kTagB}, "at driver unload");  // passes: TstB was freed
        // TstC's 3 live bytes stop the machine here, which ends the run; the next line runs only
        // if the check returns.
        sim::CheckNoPoolLeaks(machine, {kTagB, kTagC}, "at driver unload");
        ADD_FAILURE() << "the leak of TstC should have stopped the machine";
    });
    ASSERT_TRUE(result.stopped);
    EXPECT_EQ(result.report.rule, sim::rule::kPoolLeak);
    EXPECT_NE(result.report.message.find("at driver unload: 'TstC' 1 block 3 bytes ["), std::string::npos)
        << result.report.message;
}

// --- the verifier's checks ---

struct PoolStopCase {
    // Shown through SCOPED_TRACE, so a failing assertion names the case it came from.
    const char* situation;
    const char* rule;
    const char* inMessage;  // the report names the block's tag where it has one
    // Runs as the whole body of a fresh machine; it is expected to stop before it returns.
    std::function<void()> body;
};

TEST(PoolVerifier, EachMisuseStopsTheMachineWithItsRule)
{
    const std::vector<PoolStopCase> cases = {
        {"write one byte past the end", sim::rule::kPoolOverrun, "'TstA'",
         [] {
             auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 10, kTagA));
             // Byte 10 of a 10-byte block is the first byte past its end.
             block[10] = 0;
             ExFreePool(block);
         }},
        {"write before the start", sim::rule::kPoolHeaderCorrupted, "'TstA'",
         [] {
             auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 10, kTagA));
             // The byte just before the start lies in front of the caller's data, so the expected
             // rule is header corruption rather than overrun.
             block[-1] = 0;
             ExFreePool(block);
         }},
        {"free twice", sim::rule::kPoolDoubleFree, "'TstB'",
         [] {
             PVOID block = ExAllocatePoolWithTag(NonPagedPool, 10, kTagB);
             ExFreePool(block);
             ExFreePool(block);
         }},
        {"free with another tag", sim::rule::kPoolWrongTag, "with tag 'TstB' of a block of 10 bytes with tag 'TstA'",
         [] {
             PVOID block = ExAllocatePoolWithTag(NonPagedPool, 10, kTagA);
             ExFreePoolWithTag(block, kTagB);
         }},
        {"free memory not from the pool", sim::rule::kPoolFreeUnknown, "not from the pool",
         [] {
             // A stack array was never handed out by the pool.
             UCHAR local[16];
             ExFreePool(local);
         }},
        {"free an address inside a block", sim::rule::kPoolFreeUnknown, "4 bytes into a block of 10 bytes",
         [] {
             auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 10, kTagA));
             // An interior address is not accepted as the block; the report gives its offset into
             // the block, here 4 of 10 bytes.
             ExFreePool(block + 4);
         }},
        {"free NULL", sim::rule::kPoolFreeUnknown, "of NULL", [] { ExFreePool(nullptr); }},
        {"allocate paged pool at DISPATCH_LEVEL", sim::rule::kIrqlTooHigh, "paged pool",
         [] {
             KIRQL irql;
             KeRaiseIrql(DISPATCH_LEVEL, &irql);
             // IRQL is never lowered again, since the allocation is expected to stop the machine
             // first.
             ExAllocatePoolWithTag(PagedPool, 10, kTagA);
         }},
        {"free paged pool at DISPATCH_LEVEL", sim::rule::kIrqlTooHigh, "paged pool",
         [] {
             // Allocating at PASSIVE_LEVEL is allowed; only the free at DISPATCH_LEVEL is expected
             // to stop.
             PVOID block = ExAllocatePoolWithTag(PagedPool, 10, kTagA);
             KIRQL irql;
             KeRaiseIrql(DISPATCH_LEVEL, &irql);
             ExFreePool(block);
         }},
        {"free a block whose timer is armed", sim::rule::kFreedWhileArmed, "pool block 'TstC'",
         [] {
             struct Extension {
                 ULONG state;
                 KTIMER timer;
             };
             auto* extension = static_cast<Extension*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Extension), kTagC));
             KeInitializeTimer(&extension->timer);
             // The timer lives inside the pool block and is armed for 10 ms, then the block is
             // freed before it can expire; the report names the block by its tag.
             KeSetTimer(&extension->timer, RelativeMs(10), nullptr);
             ExFreePoolWithTag(extension, kTagC);
         }},
    };
    for (const PoolStopCase& stopCase : cases) {
        SCOPED_TRACE(stopCase.situation);
        // A new machine for each case, so one case's stop cannot leak into the next.
        sim::Machine machine(Options());
        const sim::RunResult result = machine.Run(stopCase.body);
        ASSERT_TRUE(result.stopped);
        EXPECT_EQ(result.report.rule, stopCase.rule) << result.report.message;
        EXPECT_NE(result.report.message.find(stopCase.inMessage), std::string::npos) << result.report.message;
    }
}

// --- fault injection ---

namespace {

// Allocates one block per tag in order, recording which came back NULL, and
// frees the rest.
std::vector<bool> AllocateInOrder(const std::vector<ULONG>& tags)
{
    // failed[i] is true when the i-th tag's allocation returned NULL.
    std::vector<bool> failed;
    std::vector<PVOID> blocks;
    for (const ULONG tag : tags) {
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
        failed.push_back(block == nullptr);
        // Only non-NULL blocks are kept, because freeing NULL is itself a stop (the "free NULL"
        // verifier case).
        if (block != nullptr) {
            blocks.push_back(block);
        }
    }
    // Frees happen only after every allocation, so all surviving blocks are live at once, and no
    // leaks remain when the run ends.
    for (PVOID block : blocks) {
        ExFreePool(block);
    }
    return failed;
}

std::vector<bool> RunWithFaults(const sim::PoolFaultPlan& plan, const std::vector<ULONG>& tags,
                                sim::MachineOptions options = Options())
{
    sim::Machine machine(options);
    // The plan is installed before Run, so it applies from the first allocation made inside the
    // run.
    sim::SetPoolFaults(machine, plan);
    std::vector<bool> failed;
    const auto result = machine.Run([&] { failed = AllocateInOrder(tags); });
    // An injected failure returns NULL without stopping the machine.
    EXPECT_FALSE(result.stopped) << result.report.message;
    return failed;
}

}  // namespace

TEST(PoolFaults, TheNthAllocationOverallFailsAndOnlyIt)
{
    sim::PoolFaultPlan plan;
    // Counting starts at 1 and spans all tags: the third call, a TstA allocation, fails, and the
    // TstB calls on either side succeed.
    plan.failAllocationNumber = 3;
    EXPECT_EQ(RunWithFaults(plan, {kTagA, kTagB, kTagA, kTagB, kTagA}),
              (std::vector<bool>{false, false, true, false, false}));
}

TEST(PoolFaults, TheNthAllocationOfOneTagFailsAndOthersAreNotCounted)
{
    sim::PoolFaultPlan plan;
    plan.failTag = kTagB;
    // Only TstB allocations are counted; they fall at indices 1, 4 and 5, so the second one, at
    // index 4, fails.
    plan.failTagAllocationNumber = 2;
    EXPECT_EQ(RunWithFaults(plan, {kTagA, kTagB, kTagA, kTagA, kTagB, kTagB}),
              (std::vector<bool>{false, false, false, false, true, false}));
}

TEST(PoolFaults, AFailedAllocationIsCountedAgainstItsTagAndLeavesNothingLive)
{
    sim::Machine machine(Options());
    sim::PoolFaultPlan plan;
    // The very first allocation fails.
    plan.failAllocationNumber = 1;
    sim::SetPoolFaults(machine, plan);
    const auto result = machine.Run([] { EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kTagC), nullptr); });
    EXPECT_FALSE(result.stopped) << result.report.message;
    const sim::PoolTagUsage usage = sim::PoolUsageOf(machine, kTagC);
    EXPECT_EQ(usage.failures, 1u);
    // A failed request counts toward failures but not toward allocations, and leaves no live
    // block; the injected count is 1, unlike the genuine refusals earlier.
    EXPECT_EQ(usage.allocations, 0u);
    EXPECT_EQ(usage.liveBlocks, 0u);
    EXPECT_EQ(sim::PoolInjectedFailures(machine), 1u);
}

TEST(PoolFaults, AProbabilityFailsSomeAllocationsTheSameWayForTheSameSeed)
{
    sim::PoolFaultPlan plan;
    plan.failProbability = 0.3;
    const std::vector<ULONG> tags(200, kTagA);
    // At probability 0.3 over 200 allocations, about 60 failures are expected; the test accepts
    // anything between 30 and 90.
    const std::vector<bool> first = RunWithFaults(plan, tags, OptionsWithSeed(11));
    const std::vector<bool> again = RunWithFaults(plan, tags, OptionsWithSeed(11));
    const std::vector<bool> other = RunWithFaults(plan, tags, OptionsWithSeed(12));
    const auto failures = std::count(first.begin(), first.end(), true);
    EXPECT_GT(failures, 30);
    EXPECT_LT(failures, 90);
    // The same seed must give the same failure pattern, and seed 12 a different one, so the fault
    // draws come from the machine's seeded generator.
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
}

TEST(PoolFaults, WithoutAProbabilityTheMachinesGeneratorIsNotDrawn)
{
    // Without preemption nothing else draws while the main thread runs, so the
    // next draw shows whether the pool drew in between.
    const auto nextDrawAfter = [](bool allocate, double probability) {
        sim::MachineOptions options = OptionsWithSeed(5, 0.0);
        sim::Machine machine(options);
        sim::PoolFaultPlan plan;
        plan.failProbability = probability;
        sim::SetPoolFaults(machine, plan);
        std::uint64_t draw = 0;
        machine.Run([&] {
            if (allocate) {
                AllocateInOrder(std::vector<ULONG>(20, kTagA));
            }
            draw = machine.Random().Next();
        });
        return draw;
    };
    // At probability 0, twenty allocations leave the generator where it was, so the next draw
    // matches the run that made no allocations.
    EXPECT_EQ(nextDrawAfter(true, 0.0), nextDrawAfter(false, 0.0));
    // At 0.5, each allocation draws from the generator, which moves the following draw.
    EXPECT_NE(nextDrawAfter(true, 0.5), nextDrawAfter(false, 0.5));
}

// --- each allocation site once ---

namespace {

// Filled field by field by the routines below; a field set before a failure keeps its block
// pointer.
struct ThreeBuffers {
    PVOID header;
    PVOID ring;
    PVOID path;
};

// A driver routine with three allocation sites; on failure it frees what it
// allocated and reports STATUS_INSUFFICIENT_RESOURCES.
[[gnu::noinline]] NTSTATUS AllocateThreeBuffers(ThreeBuffers* buffers)
{
    // Each failure path frees what was already allocated, in reverse order and with matching tags,
    // so every run leaves nothing live.
    buffers->header = ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
    if (buffers->header == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    buffers->ring = ExAllocatePoolWithTag(NonPagedPool, 256, kTagB);
    if (buffers->ring == nullptr) {
        ExFreePoolWithTag(buffers->header, kTagA);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    buffers->path = ExAllocatePoolWithTag(PagedPool, 64, kTagC);
    if (buffers->path == nullptr) {
        ExFreePoolWithTag(buffers->ring, kTagB);
        ExFreePoolWithTag(buffers->header, kTagA);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void FreeThreeBuffers(ThreeBuffers* buffers)
{
    // Frees in the reverse of allocation order, each with the tag it was allocated under.
    ExFreePoolWithTag(buffers->path, kTagC);
    ExFreePoolWithTag(buffers->ring, kTagB);
    ExFreePoolWithTag(buffers->header, kTagA);
}

// The same routine with a classic mistake: the second failure path forgets
// the first buffer.
[[gnu::noinline]] NTSTATUS AllocateTwoBuffersLeakingOnFailure(ThreeBuffers* buffers)
{
    buffers->header = ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
    if (buffers->header == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    buffers->ring = ExAllocatePoolWithTag(NonPagedPool, 256, kTagB);
    // On this path header stays allocated; the systematic test below expects exactly that run to
    // stop with 'TstA' 1 block 16 bytes.
    if (buffers->ring == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

}  // namespace

TEST(PoolSystematicFaults, EachOfThreeSitesFailsOnceThenAFinalRunFailsNothing)
{
    std::vector<NTSTATUS> statuses;
    // The body runs once per run, in order, so statuses gathers one status per run through the
    // reference capture.
    const std::vector<sim::SystematicPoolRun> runs = sim::SystematicPoolFaults(Options(), [&] {
        ThreeBuffers buffers{};
        const NTSTATUS status = AllocateThreeBuffers(&buffers);
        statuses.push_back(status);
        if (NT_SUCCESS(status)) {
            FreeThreeBuffers(&buffers);
        }
    });
    // Three allocation sites give three runs that each fail one site, plus a final run that fails
    // none.
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].failedTag, kTagA);
    EXPECT_EQ(runs[1].failedTag, kTagB);
    EXPECT_EQ(runs[2].failedTag, kTagC);
    EXPECT_EQ(runs[3].failedSite, nullptr);
    // Each site is a call inside the driver routine, not inside the pool.
    const auto* routine = reinterpret_cast<const char*>(&AllocateThreeBuffers);
    for (std::size_t index = 0; index < 3; ++index) {
        const auto* site = static_cast<const char*>(runs[index].failedSite);
        EXPECT_GT(site, routine);
        EXPECT_LT(site, routine + 1024);
        // The three sites must all be different addresses.
        for (std::size_t other = 0; other < index; ++other) {
            EXPECT_NE(runs[index].failedSite, runs[other].failedSite);
        }
    }
    for (const sim::SystematicPoolRun& run : runs) {
        EXPECT_FALSE(run.result.stopped) << run.result.report.message;
    }
    // Each failing run takes a cleanup path and reports STATUS_INSUFFICIENT_RESOURCES; only the
    // final run succeeds.
    EXPECT_EQ(statuses, (std::vector<NTSTATUS>{STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES,
                                               STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS}));
}

TEST(PoolSystematicFaults, ALeakOnOneFailurePathStopsExactlyTheRunThatTakesIt)
{
    const std::vector<sim::SystematicPoolRun> runs =
        sim::SystematicPoolFaults(Options(), [](sim::Machine& machine) {
            return machine.Run([] {
                ThreeBuffers buffers{};
                if (NT_SUCCESS(AllocateTwoBuffersLeakingOnFailure(&buffers))) {
                    ExFreePoolWithTag(buffers.ring, kTagB);
                    ExFreePoolWithTag(buffers.header, kTagA);
                }
            });
        });
    // Two sites give three runs: failing header leaves nothing live, failing ring leaves header's
    // 16 bytes, and the last run frees both.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_FALSE(runs[0].result.stopped) << runs[0].result.report.message;
    EXPECT_EQ(runs[1].failedTag, kTagB);
    ASSERT_TRUE(runs[1].result.stopped);
    EXPECT_EQ(runs[1].result.report.rule, sim::rule::kPoolLeak);
    EXPECT_NE(runs[1].result.report.message.find("'TstA' 1 block 16 bytes"), std::string::npos);
    EXPECT_FALSE(runs[2].result.stopped) << runs[2].result.report.message;
}
