// Memory descriptor lists: page arithmetic, locking and mapping, partial MDLs
// and their reuse, and the verifier's checks on them.
#include "sim_test.h"

#include "sim/pool_control.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace simtest;

namespace {

// Host memory starting on a page boundary, so offsets in tests are exact.
struct alignas(PAGE_SIZE) Pages {
    // Eight pages. Tests allocate Pages with make_unique, so the over-aligned new keeps bytes on a
    // page boundary and FrameOf(bytes) + n is the frame of page n.
    UCHAR bytes[8 * PAGE_SIZE];
};

PFN_NUMBER FrameOf(const void* address)
{
    // The frame is the host address divided by the page size; the PFN checks below compare the
    // machine's frames against this.
    return reinterpret_cast<ULONG_PTR>(address) >> PAGE_SHIFT;
}

// A locked MDL over `length` bytes at `offset` in `pages`.
PMDL LockedMdl(Pages& pages, ULONG offset, ULONG length)
{
    PMDL mdl = IoAllocateMdl(pages.bytes + offset, length, FALSE, FALSE, nullptr);
    // IoWriteAccess makes the MDL carry MDL_WRITE_OPERATION as well as MDL_PAGES_LOCKED; release
    // it with UnlockAndFree.
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    return mdl;
}

void UnlockAndFree(PMDL mdl)
{
    // The unlock must come first: freeing a locked MDL stops the machine with kMdlFreedLocked.
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

}  // namespace

TEST(Mdl, DescribesABufferByItsPageOffsetCountAndSpan)
{
    struct Case {
        ULONG offset;
        ULONG length;
        ULONG pages;
    };
    // With 4096-byte pages: offset 4000 and length 8392 end at byte 12391, inside the fourth page,
    // so 4 pages; offset 4095 and length 2 cross a boundary, so 2; length 0 spans none.
    const std::vector<Case> cases = {
        {0, PAGE_SIZE, 1}, {1, PAGE_SIZE, 2}, {4095, 2, 2}, {4095, 1, 1}, {100, 8000, 2}, {4000, 8392, 4}, {0, 0, 0},
    };
    auto pages = std::make_unique<Pages>();
    RunOnMachine([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length));
            UCHAR* start = pages->bytes + c.offset;
            EXPECT_EQ(ADDRESS_AND_SIZE_TO_SPAN_PAGES(start, c.length), c.pages);
            PMDL mdl = IoAllocateMdl(start, c.length, FALSE, FALSE, nullptr);
            ASSERT_NE(mdl, nullptr);
            // StartVa is the start rounded down to its page, and the byte offset is the remainder.
            EXPECT_EQ(mdl->StartVa, pages->bytes + (c.offset / PAGE_SIZE) * PAGE_SIZE);
            EXPECT_EQ(MmGetMdlByteOffset(mdl), c.offset % PAGE_SIZE);
            EXPECT_EQ(MmGetMdlByteCount(mdl), c.length);
            EXPECT_EQ(MmGetMdlVirtualAddress(mdl), start);
            // The size is the header plus one PFN entry for each spanned page.
            EXPECT_EQ(static_cast<SIZE_T>(mdl->Size), sizeof(MDL) + c.pages * sizeof(PFN_NUMBER));
            EXPECT_EQ(MmSizeOfMdl(start, c.length), static_cast<SIZE_T>(mdl->Size));
            EXPECT_EQ(mdl->MdlFlags, 0);
            IoFreeMdl(mdl);
        }
    });
}

TEST(Mdl, ProbeAndLockFillsThePageFramesAndUnlockReleasesLockAndMapping)
{
    auto pages = std::make_unique<Pages>();
    RunOnMachine([&] {
        PMDL mdl = IoAllocateMdl(pages->bytes + 200, 3 * PAGE_SIZE, FALSE, FALSE, nullptr);
        MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
        EXPECT_EQ(mdl->MdlFlags, MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
        // 200 bytes in plus three pages of length ends in the fourth page, so four frames are
        // checked.
        for (ULONG page = 0; page < 4; ++page) {
            EXPECT_EQ(MmGetMdlPfnArray(mdl)[page], FrameOf(pages->bytes) + page) << "page " << page;
        }
        // Locked pages map to their own host address and set only MDL_MAPPED_TO_SYSTEM_VA, because
        // this MDL is not partial.
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), pages->bytes + 200);
        EXPECT_EQ(mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED), MDL_MAPPED_TO_SYSTEM_VA);
        // Unlocking also clears the mapping flag and MappedSystemVa, so no separate unmap call is
        // needed.
        MmUnlockPages(mdl);
        EXPECT_EQ(mdl->MdlFlags, 0);
        EXPECT_EQ(mdl->MappedSystemVa, nullptr);
        IoFreeMdl(mdl);
    });
}

TEST(Mdl, AReadOnlyLockDoesNotMarkAWriteOperation)
{
    auto pages = std::make_unique<Pages>();
    RunOnMachine([&] {
        PMDL mdl = IoAllocateMdl(pages->bytes, 10, FALSE, FALSE, nullptr);
        // A read lock in UserMode sets MDL_PAGES_LOCKED alone.
        MmProbeAndLockPages(mdl, UserMode, IoReadAccess);
        EXPECT_EQ(mdl->MdlFlags, MDL_PAGES_LOCKED);
        UnlockAndFree(mdl);
    });
}

TEST(Mdl, ABufferInNonPagedPoolIsMappedToItselfWithoutLocking)
{
    RunOnMachine([] {
        auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 5000, PoolTag("TstM")));
        PMDL mdl = IoAllocateMdl(buffer, 5000, FALSE, FALSE, nullptr);
        // This fills the frames and sets MDL_SOURCE_IS_NONPAGED_POOL without locking; the mapping
        // that follows changes no flag.
        MmBuildMdlForNonPagedPool(mdl);
        EXPECT_EQ(mdl->MdlFlags, MDL_SOURCE_IS_NONPAGED_POOL);
        EXPECT_EQ(MmGetMdlPfnArray(mdl)[0], FrameOf(buffer));
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer);
        EXPECT_EQ(mdl->MdlFlags, MDL_SOURCE_IS_NONPAGED_POOL);

        // A part of it has a system address at once.
        PMDL part = IoAllocateMdl(buffer, 5000, FALSE, FALSE, nullptr);
        // The part inherits the nonpaged flag, so it has its system address without being mapped.
        IoBuildPartialMdl(mdl, part, buffer + 4500, 100);
        EXPECT_EQ(part->MdlFlags, MDL_PARTIAL | MDL_SOURCE_IS_NONPAGED_POOL);
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(part, NormalPagePriority), buffer + 4500);
        IoFreeMdl(part);
        IoFreeMdl(mdl);
        ExFreePool(buffer);
    });
}

// --- partial MDLs ---

TEST(PartialMdl, DescribesTheRangeWithTheSourcesPageFrames)
{
    struct Case {
        ULONG offset;  // from the source's first byte
        ULONG length;  // 0: the rest of the source
        ULONG expectedCount;
    };
    // The source starts 100 bytes into a page and covers 5 pages' worth.
    constexpr ULONG kSourceOffset = 100;
    constexpr ULONG kSourceLength = 5 * PAGE_SIZE;
    const std::vector<Case> cases = {
        {0, 64, 64},
        {PAGE_SIZE - kSourceOffset - 1, 2, 2},  // straddles the first page boundary
        {PAGE_SIZE, 3 * PAGE_SIZE, 3 * PAGE_SIZE},
        {10000, 0, kSourceLength - 10000},
        {0, 0, kSourceLength},
        {kSourceLength - 1, 1, 1},
    };
    auto pages = std::make_unique<Pages>();
    RunOnMachine([&] {
        PMDL source = LockedMdl(*pages, kSourceOffset, kSourceLength);
        // The part is sized for the whole source, so every case fits. It is rebuilt without
        // MmPrepareMdlForReuse because it is never mapped, and kMdlPartialStillMapped applies only
        // to a mapped part.
        PMDL part = IoAllocateMdl(MmGetMdlVirtualAddress(source), kSourceLength, FALSE, FALSE, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length));
            UCHAR* start = pages->bytes + kSourceOffset + c.offset;
            IoBuildPartialMdl(source, part, start, c.length);
            EXPECT_EQ(MmGetMdlVirtualAddress(part), start);
            EXPECT_EQ(MmGetMdlByteOffset(part), BYTE_OFFSET(start));
            EXPECT_EQ(MmGetMdlByteCount(part), c.expectedCount);
            EXPECT_EQ(part->StartVa, PAGE_ALIGN(start));
            EXPECT_EQ(part->MdlFlags, MDL_PARTIAL);
            const ULONG span = ADDRESS_AND_SIZE_TO_SPAN_PAGES(start, c.expectedCount);
            for (ULONG page = 0; page < span; ++page) {
                // The host pages are contiguous, so the part's frames run on from the frame of its
                // own start.
                EXPECT_EQ(MmGetMdlPfnArray(part)[page], FrameOf(start) + page) << "page " << page;
            }
        }
        IoFreeMdl(part);
        UnlockAndFree(source);
    });
}

TEST(PartialMdl, MappingSetsTheMappedFlagsAndReuseAfterPrepareMapsTheNewRange)
{
    auto pages = std::make_unique<Pages>();
    RunOnMachine([&] {
        PMDL source = LockedMdl(*pages, 0, 4 * PAGE_SIZE);
        PMDL part = IoAllocateMdl(pages->bytes, PAGE_SIZE, FALSE, FALSE, nullptr);
        IoBuildPartialMdl(source, part, pages->bytes + 10, 100);
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(part, NormalPagePriority), pages->bytes + 10);
        // Mapping a partial MDL sets both mapped flags.
        EXPECT_EQ(part->MdlFlags, MDL_PARTIAL | MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);

        // This clears the mapped flags and leaves MDL_PARTIAL; rebuilding a mapped part without it
        // stops with kMdlPartialStillMapped.
        MmPrepareMdlForReuse(part);
        EXPECT_EQ(part->MdlFlags, MDL_PARTIAL);
        // 50 bytes at 7 into the fourth page fit the part's one page of room.
        IoBuildPartialMdl(source, part, pages->bytes + 3 * PAGE_SIZE + 7, 50);
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(part, NormalPagePriority), pages->bytes + 3 * PAGE_SIZE + 7);

        // Freeing a mapped partial MDL releases its mapping; the source stays locked.
        IoFreeMdl(part);
        EXPECT_EQ(source->MdlFlags & MDL_PAGES_LOCKED, MDL_PAGES_LOCKED);
        UnlockAndFree(source);
    });
}

TEST(PartialMdl, APartOfAMappedSourceTakesItsSystemAddressFromTheSource)
{
    auto pages = std::make_unique<Pages>();
    RunOnMachine([&] {
        PMDL source = LockedMdl(*pages, 0, 2 * PAGE_SIZE);
        MmGetSystemAddressForMdlSafe(source, NormalPagePriority);
        PMDL part = IoAllocateMdl(pages->bytes, PAGE_SIZE, FALSE, FALSE, nullptr);
        IoBuildPartialMdl(source, part, pages->bytes + 300, 30);
        // The source was mapped first, so the part takes MappedSystemVa from the source's mapping
        // plus its 300-byte offset.
        EXPECT_EQ(part->MdlFlags, MDL_PARTIAL | MDL_PARENT_MAPPED_SYSTEM_VA);
        EXPECT_EQ(part->MappedSystemVa, pages->bytes + 300);
        IoFreeMdl(part);
        UnlockAndFree(source);
    });
}

TEST(PartialMdl, ATargetSizedForAnySegmentTakesEverySegmentOfItsBuffer)
{
    // Sized the way a segmenting driver sizes it: one page beyond the span of
    // a segment at the buffer's offset.
    constexpr ULONG kSegment = 2 * PAGE_SIZE;
    auto pages = std::make_unique<Pages>();
    RunOnMachine([&] {
        UCHAR* buffer = pages->bytes + 0x123;
        PMDL source = IoAllocateMdl(buffer, 6 * PAGE_SIZE, FALSE, FALSE, nullptr);
        MmProbeAndLockPages(source, KernelMode, IoReadAccess);
        // For 0x123 (291): 291 + 8192 + 0xFFF = 12578, which divides by 4096 to 3, plus one page
        // is 4 pages, or 16384 bytes.
        const ULONG partLength = ((BYTE_OFFSET(buffer) + kSegment + 0xFFF) / PAGE_SIZE + 1) * PAGE_SIZE;
        PMDL part = IoAllocateMdl(buffer, partLength, FALSE, FALSE, nullptr);
        // Stepping by kSegment - 1 moves each segment's start within its page: offsets 0, 8191,
        // 16382 and 24573, the last with min(8192, 3) = 3 bytes.
        for (ULONG offset = 0; offset < 6 * PAGE_SIZE; offset += kSegment - 1) {
            const ULONG length = std::min(kSegment, 6 * PAGE_SIZE - offset);
            MmPrepareMdlForReuse(part);
            IoBuildPartialMdl(source, part, buffer + offset, length);
            EXPECT_EQ(MmGetSystemAddressForMdlSafe(part, NormalPagePriority), buffer + offset);
        }
        IoFreeMdl(part);
        UnlockAndFree(source);
    });
}

// --- the verifier's checks ---

struct MdlStopCase {
    const char* situation;
    const char* rule;
    std::function<void(Pages&)> body;
};

TEST(MdlVerifier, EachMisuseStopsTheMachineWithItsRule)
{
    const std::vector<MdlStopCase> cases = {
        {"a partial MDL too small for its range", sim::rule::kMdlPartialTooSmall,
         [](Pages& pages) {
             PMDL source = LockedMdl(pages, 0, 4 * PAGE_SIZE);
             // The range at PAGE_SIZE - 1 with length 2 spans two pages.
             PMDL part = IoAllocateMdl(pages.bytes, PAGE_SIZE, FALSE, FALSE, nullptr);  // room for one page
             IoBuildPartialMdl(source, part, pages.bytes + PAGE_SIZE - 1, 2);
         }},
        {"a partial range running past the source", sim::rule::kMdlPartialOutsideSource,
         [](Pages& pages) {
             PMDL source = LockedMdl(pages, 0, PAGE_SIZE);
             PMDL part = IoAllocateMdl(pages.bytes, 2 * PAGE_SIZE, FALSE, FALSE, nullptr);
             // The range starts 100 bytes in and runs 100 bytes past the source's one page.
             IoBuildPartialMdl(source, part, pages.bytes + 100, PAGE_SIZE);
         }},
        {"a partial range starting before the source", sim::rule::kMdlPartialOutsideSource,
         [](Pages& pages) {
             PMDL source = LockedMdl(pages, 100, PAGE_SIZE);
             PMDL part = IoAllocateMdl(pages.bytes, 2 * PAGE_SIZE, FALSE, FALSE, nullptr);
             // The source begins at byte 100; the range begins at 99.
             IoBuildPartialMdl(source, part, pages.bytes + 99, 10);
         }},
        {"a mapped partial MDL built again without MmPrepareMdlForReuse", sim::rule::kMdlPartialStillMapped,
         [](Pages& pages) {
             PMDL source = LockedMdl(pages, 0, 2 * PAGE_SIZE);
             PMDL part = IoAllocateMdl(pages.bytes, PAGE_SIZE, FALSE, FALSE, nullptr);
             IoBuildPartialMdl(source, part, pages.bytes, 10);
             MmGetSystemAddressForMdlSafe(part, NormalPagePriority);
             // The part is still mapped from the build before.
             IoBuildPartialMdl(source, part, pages.bytes + 10, 10);
         }},
        {"an MDL freed with its pages locked", sim::rule::kMdlFreedLocked,
         [](Pages& pages) { IoFreeMdl(LockedMdl(pages, 0, 10)); }},
        {"an MDL freed twice", sim::rule::kMdlFreeUnknown,
         [](Pages& pages) {
             PMDL mdl = IoAllocateMdl(pages.bytes, 10, FALSE, FALSE, nullptr);
             IoFreeMdl(mdl);
             // The first free removed the MDL, so the second finds no MDL it knows.
             IoFreeMdl(mdl);
         }},
        {"an MDL locked twice", sim::rule::kMdlLockedTwice,
         [](Pages& pages) { MmProbeAndLockPages(LockedMdl(pages, 0, 10), KernelMode, IoReadAccess); }},
        {"an MDL unlocked that is not locked", sim::rule::kMdlNotLocked,
         [](Pages& pages) { MmUnlockPages(IoAllocateMdl(pages.bytes, 10, FALSE, FALSE, nullptr)); }},
        {"an unlocked MDL mapped", sim::rule::kMdlNotLocked,
         [](Pages& pages) {
             // A freshly allocated MDL is neither locked nor built for nonpaged pool, so mapping
             // it stops.
             MmGetSystemAddressForMdlSafe(IoAllocateMdl(pages.bytes, 10, FALSE, FALSE, nullptr), NormalPagePriority);
         }},
        {"paged pool probed at DISPATCH_LEVEL", sim::rule::kIrqlTooHigh,
         [](Pages&) {
             PVOID buffer = ExAllocatePoolWithTag(PagedPool, 64, PoolTag("TstM"));
             PMDL mdl = IoAllocateMdl(buffer, 64, FALSE, FALSE, nullptr);
             KIRQL irql;
             KeRaiseIrql(DISPATCH_LEVEL, &irql);
             // Probing paged pool is refused above PASSIVE_LEVEL.
             MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
         }},
    };
    auto pages = std::make_unique<Pages>();
    for (const MdlStopCase& stopCase : cases) {
        SCOPED_TRACE(stopCase.situation);
        ExpectStop(stopCase.rule, [&] { stopCase.body(*pages); });
    }
}

TEST(MdlVerifier, NonPagedPoolMayBeProbedAtDispatchLevel)
{
    RunOnMachine([] {
        PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, 64, PoolTag("TstM"));
        PMDL mdl = IoAllocateMdl(buffer, 64, FALSE, FALSE, nullptr);
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        // Nonpaged pool is resident, so the same probe at DISPATCH_LEVEL is allowed.
        MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
        // The MDL is unlocked and freed before the IRQL is lowered.
        UnlockAndFree(mdl);
        KeLowerIrql(irql);
        ExFreePool(buffer);
    });
}

TEST(MdlLeaks, AnMdlStillAllocatedAtShutdownStopsTheMachineWithTheCount)
{
    auto pages = std::make_unique<Pages>();
    sim::Machine machine(sim::MachineOptions::ForTest());
    const auto result = machine.Run([&] {
        IoAllocateMdl(pages->bytes, 10, FALSE, FALSE, nullptr);
        IoAllocateMdl(pages->bytes, 20, FALSE, FALSE, nullptr);
        // The third MDL is freed, so only the first two stay live and are counted at shutdown.
        IoFreeMdl(IoAllocateMdl(pages->bytes, 30, FALSE, FALSE, nullptr));
        EXPECT_EQ(sim::LiveMdlCount(machine), 2u);
    });
    ASSERT_TRUE(result.stopped);
    EXPECT_EQ(result.report.rule, sim::rule::kMdlLeak);
    EXPECT_NE(result.report.message.find("2 MDLs still allocated at shutdown"), std::string::npos)
        << result.report.message;
}

TEST(MdlLeaks, MdlsAllFreedLeaveNothingToReport)
{
    auto pages = std::make_unique<Pages>();
    sim::Machine machine(sim::MachineOptions::ForTest());
    const auto result = machine.Run([&] { UnlockAndFree(LockedMdl(*pages, 0, 100)); });
    EXPECT_FALSE(result.stopped) << result.report.message;
    EXPECT_EQ(sim::LiveMdlCount(machine), 0u);
}

TEST(Mdl, ABufferTooLargeToDescribeGetsNoMdl)
{
    auto pages = std::make_unique<Pages>();
    // A length this large cannot be described, so IoAllocateMdl returns nullptr without stopping
    // the machine.
    RunOnMachine([&] { EXPECT_EQ(IoAllocateMdl(pages->bytes, 0x80000000u, FALSE, FALSE, nullptr), nullptr); });
}
