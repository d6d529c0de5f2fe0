// The port's byte ring: partial puts, gets beyond the content, wrap-around,
// growth of wrapped content, zero counts and a freed ring, checked against
// the order in which the bytes went in.
#include "sim_test.h"
#include "sim/pool_control.h"
#include "vcom_ring.h"

#include <string>
#include <vector>

using namespace simtest;

namespace {

// Put and Get move bytes, Resize changes the size, Clear empties, Free releases the storage.
enum class RingOp { Put, Get, Resize, Clear, Free };

// One operation and what it must return: the bytes taken or given for Put
// and Get, the status for Resize.
struct RingStep {
    RingOp op;
    ULONG count;
    // Count of bytes moved for Put and Get, an NTSTATUS for Resize; Clear and Free ignore it.
    LONG expected = 0;
};

struct RingCase {
    const char* name;
    ULONG size;
    std::vector<RingStep> steps;
    // The ring's fields after all steps have run.
    ULONG finalSize;
    ULONG finalCount;
    ULONG finalReadIndex;
    ULONG finalWriteIndex;
    friend void PrintTo(const RingCase& value, std::ostream* os) { *os << value.name; }
};

// Feeds the ring a stream of numbered bytes and checks that what comes out
// is the same stream: bytes a Put did not take are offered again next time,
// as the ring's callers keep them.
class StreamRing {
public:
    // Holds a reference, so the ring must outlive the StreamRing.
    explicit StreamRing(VCOM_RING_BUFFER& ring) : ring_(ring) {}

    void Run(const RingStep& step)
    {
        switch (step.op) {
        case RingOp::Put: EXPECT_EQ(Put(step.count), static_cast<ULONG>(step.expected)); break;
        case RingOp::Get: EXPECT_EQ(Get(step.count), static_cast<ULONG>(step.expected)); break;
        case RingOp::Resize: EXPECT_EQ(VcomRingResize(&ring_, step.count), step.expected); break;
        // Clear and Free drop the content, so the next byte expected from Get is the next one to
        // be put.
        case RingOp::Clear: VcomRingClear(&ring_); nextGet_ = nextPut_; break;
        case RingOp::Free: VcomRingFree(&ring_); nextGet_ = nextPut_; break;
        }
    }

    ULONG Put(ULONG count)
    {
        // Bytes are numbered from nextPut_, cast to UCHAR, so the numbering wraps every 256 bytes.
        std::vector<UCHAR> bytes(count);
        for (ULONG index = 0; index < count; ++index) {
            bytes[index] = static_cast<UCHAR>(nextPut_ + index);
        }
        const ULONG taken = VcomRingPut(&ring_, bytes.data(), count);
        // Only the bytes taken advance the number, so bytes refused now are offered again with the
        // same numbers: Put 6 into 8 takes 1..6, Put 5 takes 7 and 8, the next Put offers 9.
        nextPut_ += taken;
        return taken;
    }

    ULONG Get(ULONG count)
    {
        // The 0xEE fill shows any byte written beyond what Get reports.
        std::vector<UCHAR> bytes(count, 0xEE);
        const ULONG given = VcomRingGet(bytes.data(), &ring_, count);
        for (ULONG index = 0; index < given; ++index) {
            EXPECT_EQ(bytes[index], static_cast<UCHAR>(nextGet_ + index)) << "byte " << index << " out of order";
        }
        for (ULONG index = given; index < count; ++index) {
            EXPECT_EQ(bytes[index], 0xEE) << "byte " << index << " written beyond what was given";
        }
        nextGet_ += given;
        return given;
    }

private:
    VCOM_RING_BUFFER& ring_;
    ULONG nextPut_ = 1;
    ULONG nextGet_ = 1;
};

// STATUS_SUCCESS as a LONG, to fit RingStep::expected in the initializers.
constexpr LONG kSuccess = STATUS_SUCCESS;

// Final fields follow from the steps; for the wrap case on 8 bytes: Put 6 leaves W6, Get 4 gives
// R4, Put 5 writes 6,7,0,1,2 giving W3 and Count 7, Get 3 gives R7, Get 2 gives R1 and Count 2. An
// emptied ring keeps its indices (R3 W3), while Clear and Resize start the content again at index
// 0.
const RingCase kRingCases[] = {
    {"PartialPutTakesOnlyTheRoomLeft", 8,
     {{RingOp::Put, 6, 6}, {RingOp::Put, 5, 2}, {RingOp::Put, 1, 0}},
     8, 8, 0, 0},
    {"GetBeyondTheCountGivesTheCountAndEmpties", 8,
     {{RingOp::Put, 3, 3}, {RingOp::Get, 5, 3}, {RingOp::Get, 1, 0}},
     8, 0, 3, 3},
    {"PutThatFillsToTheLastByteThenGetAllStartsAgainAtTheStart", 8,
     {{RingOp::Put, 8, 8}, {RingOp::Get, 8, 8}, {RingOp::Put, 3, 3}},
     8, 3, 0, 3},
    {"PutAndGetWrapAcrossTheEndInQueueOrder", 8,
     {{RingOp::Put, 6, 6}, {RingOp::Get, 4, 4}, {RingOp::Put, 5, 5}, {RingOp::Get, 3, 3}, {RingOp::Get, 2, 2}},
     8, 2, 1, 3},
    {"ResizeOfWrappedContentKeepsItsOrderFromTheStart", 8,
     {{RingOp::Put, 6, 6}, {RingOp::Get, 4, 4}, {RingOp::Put, 5, 5}, {RingOp::Resize, 16, kSuccess}},
     16, 7, 0, 7},
    {"ResizeToTheSameSizeChangesNothing", 8,
     {{RingOp::Put, 6, 6}, {RingOp::Get, 4, 4}, {RingOp::Put, 5, 5}, {RingOp::Resize, 8, kSuccess}},
     8, 7, 4, 3},
    {"ResizeToASmallerSizeIsRefused", 8,
     {{RingOp::Put, 5, 5}, {RingOp::Resize, 4, STATUS_INVALID_PARAMETER}},
     8, 5, 0, 5},
    {"ResizedRingTakesMoreBytes", 4,
     {{RingOp::Put, 4, 4}, {RingOp::Resize, 6, kSuccess}, {RingOp::Put, 3, 2}, {RingOp::Get, 6, 6}},
     6, 0, 0, 0},
    {"ZeroCountsMoveNothing", 8,
     {{RingOp::Put, 2, 2}, {RingOp::Put, 0, 0}, {RingOp::Get, 0, 0}},
     8, 2, 0, 2},
    {"ClearEmptiesAndKeepsTheStorage", 8,
     {{RingOp::Put, 5, 5}, {RingOp::Get, 2, 2}, {RingOp::Clear, 0}, {RingOp::Put, 1, 1}},
     8, 1, 0, 1},
    {"FreedRingTakesAndGivesNothing", 8,
     {{RingOp::Put, 5, 5}, {RingOp::Free, 0}, {RingOp::Put, 3, 0}, {RingOp::Get, 3, 0}},
     0, 0, 0, 0},
    {"ResizeOfAFreedRingAllocates", 8,
     {{RingOp::Put, 5, 5}, {RingOp::Free, 0}, {RingOp::Resize, 16, kSuccess}, {RingOp::Put, 3, 3}},
     16, 3, 0, 3},
};

class RingCases : public ::testing::TestWithParam<RingCase> {};

// Storage still allocated with the ring's pool tag on the current machine.
ULONG LiveRingBlocks()
{
    return static_cast<ULONG>(sim::PoolUsageOf(sim::Machine::Current(), VCOM_TAG_RING).liveBlocks);
}

}  // namespace

TEST_P(RingCases, MovesTheBytesInQueueOrder)
{
    const RingCase& param = GetParam();
    RunOnMachine([&] {
        VCOM_RING_BUFFER ring;
        VcomRingInitialize(&ring);
        ASSERT_EQ(VcomRingAllocate(&ring, param.size), STATUS_SUCCESS);
        StreamRing stream(ring);
        for (const RingStep& step : param.steps) {
            stream.Run(step);
        }
        EXPECT_EQ(ring.Size, param.finalSize);
        EXPECT_EQ(ring.Count, param.finalCount);
        EXPECT_EQ(ring.ReadIndex, param.finalReadIndex);
        EXPECT_EQ(ring.WriteIndex, param.finalWriteIndex);
        // What is left comes out in order too.
        EXPECT_EQ(stream.Get(ring.Count + 1), param.finalCount);
        VcomRingFree(&ring);
        // Free must release every block the steps allocated, including storage a Resize replaced.
        EXPECT_EQ(LiveRingBlocks(), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Ring, RingCases, ::testing::ValuesIn(kRingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ring, BytesPutAfterTheStorageFilledUpLandAtItsStart)
{
    RunOnMachine([] {
        VCOM_RING_BUFFER ring;
        VcomRingInitialize(&ring);
        ASSERT_EQ(VcomRingAllocate(&ring, 4), STATUS_SUCCESS);
        const UCHAR first[4] = {1, 2, 3, 4};
        const UCHAR second[2] = {9, 8};
        UCHAR out[4];
        ASSERT_EQ(VcomRingPut(&ring, first, 4), 4u);
        // After the full put and get both indices have wrapped to 0.
        ASSERT_EQ(VcomRingGet(out, &ring, 4), 4u);
        ASSERT_EQ(VcomRingPut(&ring, second, 2), 2u);
        // The new bytes therefore land at the start of the storage, not past its end.
        EXPECT_EQ(ring.Data[0], 9);
        EXPECT_EQ(ring.Data[1], 8);
        VcomRingFree(&ring);
    });
}

// A ring operation with nothing to move must not take the lock: its callers
// may already hold it, and the verifier stops a lock taken twice.
TEST(Ring, ZeroCountsDoNotTouchTheLock)
{
    RunOnMachine([] {
        VCOM_RING_BUFFER ring;
        VcomRingInitialize(&ring);
        ASSERT_EQ(VcomRingAllocate(&ring, 8), STATUS_SUCCESS);
        UCHAR byte = 0;
        KIRQL oldIrql;
        // The lock is held around the zero-count calls; if either took it again, the verifier
        // would halt the machine.
        KeAcquireSpinLock(&ring.Lock, &oldIrql);
        EXPECT_EQ(VcomRingPut(&ring, &byte, 0), 0u);
        EXPECT_EQ(VcomRingGet(&byte, &ring, 0), 0u);
        KeReleaseSpinLock(&ring.Lock, oldIrql);
        VcomRingFree(&ring);
    });
}

TEST(Ring, ResizeFreesTheOldStorageAndFreeReleasesTheNew)
{
    RunOnMachine([] {
        VCOM_RING_BUFFER ring;
        VcomRingInitialize(&ring);
        ASSERT_EQ(VcomRingAllocate(&ring, 8), STATUS_SUCCESS);
        ASSERT_EQ(VcomRingResize(&ring, 4096), STATUS_SUCCESS);
        const sim::PoolTagUsage grown = sim::PoolUsageOf(sim::Machine::Current(), VCOM_TAG_RING);
        // One live block of 4096 bytes: the 8-byte storage was freed when it was replaced.
        EXPECT_EQ(grown.liveBlocks, 1u);
        EXPECT_EQ(grown.liveBytes, 4096u);
        VcomRingFree(&ring);
        EXPECT_EQ(LiveRingBlocks(), 0u);
        EXPECT_EQ(ring.Data, nullptr);
    });
}

TEST(Ring, NoPoolLeavesAllocateWithoutStorageAndResizeUnchanged)
{
    RunOnMachine([] {
        sim::Machine& machine = sim::Machine::Current();
        VCOM_RING_BUFFER ring;
        VcomRingInitialize(&ring);
        sim::PoolFaultPlan plan;
        plan.failTag = VCOM_TAG_RING;
        // Fails the first allocation with the ring's tag.
        plan.failTagAllocationNumber = 1;
        sim::SetPoolFaults(machine, plan);
        EXPECT_EQ(VcomRingAllocate(&ring, 8), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(ring.Size, 0u);
        EXPECT_EQ(ring.Data, nullptr);

        // The second allocation with the tag succeeds.
        ASSERT_EQ(VcomRingAllocate(&ring, 8), STATUS_SUCCESS);
        const UCHAR bytes[3] = {5, 6, 7};
        ASSERT_EQ(VcomRingPut(&ring, bytes, 3), 3u);
        PUCHAR storage = ring.Data;
        // Counting the failed first attempt and this second one, the resize's new storage is the
        // third allocation with the tag.
        plan.failTagAllocationNumber = 3;
        sim::SetPoolFaults(machine, plan);
        EXPECT_EQ(VcomRingResize(&ring, 64), STATUS_INSUFFICIENT_RESOURCES);
        // A failed resize keeps the old size, content and storage.
        EXPECT_EQ(ring.Size, 8u);
        EXPECT_EQ(ring.Count, 3u);
        EXPECT_EQ(ring.Data, storage);
        UCHAR out[3] = {};
        EXPECT_EQ(VcomRingGet(out, &ring, 3), 3u);
        EXPECT_EQ(out[2], 7);
        VcomRingFree(&ring);
    });
}

// A 32-bit Count times 100 wraps for rings above 40 MiB; the percentage is
// read off the record's fields alone, so no storage is needed to show it.
TEST(Ring, FillPercentOfAHugeRingIsComputedWithoutWrapping)
{
    VCOM_RING_BUFFER ring{};
    // 0xC0000000 is 80 % of 0xF0000000, while Count × 100 does not fit in 32 bits.
    ring.Size = 0xF0000000u;
    ring.Count = 0xC0000000u;
    EXPECT_EQ(VcomRingFillPercent(&ring), 80u);
    // An empty zero-size ring reports 0 rather than dividing by zero.
    ring.Size = 0;
    ring.Count = 0;
    EXPECT_EQ(VcomRingFillPercent(&ring), 0u);
}
