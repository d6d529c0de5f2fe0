// Writes in the direct transmit mode on the converter: what reaches the bulk
// pipe, in which order, the zero-length packet, time-outs against a device
// that takes no data, cancellation, the purge and the transmitter's stop.
#include "transmit_test_bench.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace vcomtest {
namespace {

using simtest::Bytes;

struct NullPacketCase {
    ULONG length;
    ULONG allowNullPacket;
    std::vector<ULONG> bulkOut;
};

std::ostream& operator<<(std::ostream& out, const NullPacketCase& c)
{
    return out << c.length << " bytes, TxAllowNullPacket " << c.allowNullPacket;
}

class NullPacketTest : public ::testing::TestWithParam<NullPacketCase> {};

TEST_P(NullPacketTest, ZeroLengthPacketFollowsOnlyWholePacketsWhenAllowed)
{
    const NullPacketCase c = GetParam();
    WithTransmitPort(
        [&](TransmitBench& bench) {
            const auto written = bench.Write(Bytes(c.length))->Finish();
            EXPECT_EQ(written.status, STATUS_SUCCESS);
            EXPECT_EQ(written.information, c.length);
            EXPECT_EQ(bench.BulkOutLengths(), c.bulkOut);
            EXPECT_EQ(bench.farEnd->Take(), Bytes(c.length));
            EXPECT_EQ(bench.Port()->PerfStats.TransmittedCount, c.length);
            EXPECT_EQ(bench.OutQueue(), 0u);
        },
        {sim::InstallValue::Dword(u"TxAllowNullPacket", c.allowNullPacket)});
}

INSTANTIATE_TEST_SUITE_P(Writes, NullPacketTest,
                         ::testing::Values(NullPacketCase{64, 1, {64, 0}}, NullPacketCase{128, 1, {128, 0}},
                                           NullPacketCase{100, 1, {100}}, NullPacketCase{64, 0, {64}}));

TEST(WriteDirectTest, WritesThatSendNothingCompleteAtOnceWithTheirStatus)
{
    WithTransmitPort([](TransmitBench& bench) {
        EXPECT_EQ(bench.Write({})->Finish().status, STATUS_SUCCESS);
        auto noBuffer = bench.Write(Bytes(4), [](PIRP irp, PIO_STACK_LOCATION) {
            irp->AssociatedIrp.SystemBuffer = nullptr;
        });
        EXPECT_EQ(noBuffer->Finish().status, STATUS_INVALID_PARAMETER);
        VcomStopTransmit(bench.port);
        const auto stopped = bench.Write(Bytes(4))->Finish();
        EXPECT_EQ(stopped.status, STATUS_SUCCESS);
        EXPECT_EQ(stopped.information, 0u);
        VcomStartTransmit(bench.port);
        bench.Port()->SurpriseRemoved = TRUE;
        EXPECT_EQ(bench.Write(Bytes(4))->Finish().status, STATUS_DELETE_PENDING);
        bench.Port()->SurpriseRemoved = FALSE;
        EXPECT_TRUE(bench.BulkOutLengths().empty());
        EXPECT_EQ(bench.OutQueue(), 0u);
    });
}

TEST(WriteDirectTest, ThreeWritesGoDownInOrderAndTxEmptyFollowsTheLast)
{
    WithTransmitPort([](TransmitBench& bench) {
        ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_TXEMPTY).status, STATUS_SUCCESS);
        auto wait = bench.WaitOnMask();
        bench.RefuseData();
        auto first = bench.Write(Bytes(10));
        auto second = bench.Write(std::vector<UCHAR>(20, 0xA2));
        auto third = bench.Write(std::vector<UCHAR>(30, 0xA3));
        EXPECT_EQ(bench.OutQueue(), 60u);
        EXPECT_FALSE(bench.TransmitterIdle());
        bench.AcceptData();
        EXPECT_EQ(wait->Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(wait->OutputUlong(), SERIAL_EV_TXEMPTY);
        // The event came once the last write had completed, not before.
        EXPECT_TRUE(first->Completed() && second->Completed() && third->Completed());
        EXPECT_EQ(third->Wait().information, 30u);
        EXPECT_EQ(bench.WritePipeLengths(), (std::vector<ULONG>{10, 20, 30}));
        std::vector<UCHAR> expected = Bytes(10);
        expected.insert(expected.end(), 20, 0xA2);
        expected.insert(expected.end(), 30, 0xA3);
        EXPECT_EQ(bench.farEnd->Take(), expected);
        EXPECT_TRUE(bench.TransmitterIdle());
        EXPECT_EQ(bench.OutQueue(), 0u);
    });
}

TEST(WriteDirectTest, WriteTimesOutAgainstADeviceTakingNoDataAndTheNextGoesDown)
{
    WithTransmitPort([](TransmitBench& bench) {
        bench.SetWriteTimeouts(0, 100);
        bench.RefuseData();
        const LONGLONG start = NowMs();
        auto first = bench.Write(Bytes(10));
        auto second = bench.Write(Bytes(20));
        const auto timedOut = first->Wait();
        EXPECT_EQ(timedOut.status, STATUS_TIMEOUT);
        EXPECT_EQ(timedOut.information, 0u);
        EXPECT_EQ(NowMs() - start, 100);
        // The timed-out write completes before the next one is passed down,
        // so the waiter can wake ahead of that hand-over.
        EXPECT_TRUE(simtest::WaitUntil([&] { return bench.WritePipeLengths().size() == 2; }));
        EXPECT_EQ(bench.WritePipeLengths(), (std::vector<ULONG>{10, 20}));
        // The next write's own time-out runs from when it went down.
        EXPECT_EQ(second->Wait().status, STATUS_TIMEOUT);
        EXPECT_EQ(NowMs() - start, 200);
        bench.AcceptData();
        EXPECT_EQ(bench.Write(Bytes(5))->Finish().status, STATUS_SUCCESS);
        EXPECT_EQ(bench.OutQueue(), 0u);
    });
}

// Cancelling the time-out timer cannot withdraw a DPC it has already queued,
// so that DPC may run while a write is current whose own deadline is still
// far off, as if it were this one's: it must leave the write alone.
TEST(WriteDirectTest, ATimeoutDpcBeforeTheCurrentWritesDeadlineLeavesItAlone)
{
    WithTransmitPort([](TransmitBench& bench) {
        bench.SetWriteTimeouts(0, 100);
        bench.RefuseData();
        const LONGLONG start = NowMs();
        auto write = bench.Write(Bytes(10));
        simtest::SleepMs(10);
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        VcomWriteTimeoutDpc(&bench.Port()->WriteTotalDpc, bench.Port(), nullptr, nullptr);
        KeLowerIrql(irql);
        simtest::SleepMs(10);
        EXPECT_FALSE(write->Completed());
        EXPECT_EQ(write->Wait().status, STATUS_TIMEOUT);
        EXPECT_EQ(NowMs() - start, 100);
        bench.AcceptData();
    });
}

// The longest time-outs, multiplier and constant both MAXULONG: for 300000
// bytes more 100-ns units than 64 bits hold, so clamped to the longest wait
// rather than wrapped into a short one.
TEST(WriteDirectTest, LongestWriteTimeoutNeverExpires)
{
    for (ULONG length : {1u, 300000u}) {
        WithTransmitPort([&](TransmitBench& bench) {
            bench.SetWriteTimeouts(MAXULONG, MAXULONG);
            bench.RefuseData();
            auto write = bench.Write(Bytes(length));
            simtest::SleepMs(10'000);
            EXPECT_FALSE(write->Completed()) << length << " bytes";
            bench.AcceptData();
            EXPECT_EQ(write->Wait().status, STATUS_SUCCESS);
        });
    }
}

TEST(WriteDirectTest, WriteTimedOutInItsZeroLengthPacketReportsTheBytesOfItsData)
{
    WithTransmitPort([](TransmitBench& bench) {
        bench.SetWriteTimeouts(0, 50);
        // The data goes; the zero-length packet behind it is held.
        bench.farEnd->OnReceive([&](std::span<const UCHAR>) { bench.RefuseData(); });
        const auto written = bench.Write(Bytes(64))->Finish();
        EXPECT_EQ(written.status, STATUS_TIMEOUT);
        EXPECT_EQ(written.information, 64u);
        EXPECT_EQ(bench.BulkOutLengths(), (std::vector<ULONG>{64, 0}));
    });
}

TEST(WriteDirectTest, CancellingAQueuedWriteLeavesTheCurrentOneAlone)
{
    WithTransmitPort([](TransmitBench& bench) {
        bench.RefuseData();
        auto current = bench.Write(Bytes(10));
        auto queued = bench.Write(Bytes(20));
        IoCancelIrp(queued->irp);
        const auto cancelled = queued->Wait();
        EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
        EXPECT_EQ(cancelled.information, 0u);
        EXPECT_FALSE(current->Completed());
        EXPECT_EQ(bench.OutQueue(), 10u);
        bench.AcceptData();
        EXPECT_EQ(current->Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(bench.WritePipeLengths(), (std::vector<ULONG>{10}));
    });
}

class TransmitModeTest : public ::testing::TestWithParam<ULONG> {};

TEST_P(TransmitModeTest, WriteArrivingCancelledCompletesWithoutGoingDownOrIntoTheRing)
{
    WithTransmitPort(
        [](TransmitBench& bench) {
            const auto cancelled =
                bench.Write(Bytes(10), [](PIRP irp, PIO_STACK_LOCATION) { irp->Cancel = TRUE; })->Finish();
            EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
            EXPECT_EQ(cancelled.information, 0u);
            EXPECT_EQ(bench.OutQueue(), 0u);
            EXPECT_EQ(bench.Port()->TxRing.Count, 0u);
            EXPECT_TRUE(bench.WritePipeLengths().empty());
        },
        {sim::InstallValue::Dword(u"TxAsync", GetParam())});
}

INSTANTIATE_TEST_SUITE_P(DirectAndBuffered, TransmitModeTest, ::testing::Values(0u, 1u));

TEST(WriteDirectTest, PurgeWithTxAbortCancelsEveryWriteAndLeavesTheTransmitterRunning)
{
    WithTransmitPort([](TransmitBench& bench) {
        bench.RefuseData();
        std::vector<std::unique_ptr<PortWrite>> writes;
        for (ULONG length : {10, 20, 30}) {
            writes.push_back(bench.Write(Bytes(length)));
        }
        bench.PurgeTxAbort();
        for (auto& write : writes) {
            const auto outcome = write->Wait();
            EXPECT_EQ(outcome.status, STATUS_CANCELLED);
            EXPECT_EQ(outcome.information, 0u);
        }
        EXPECT_EQ(bench.OutQueue(), 0u);
        EXPECT_TRUE(bench.TransmitterIdle());
        EXPECT_FALSE(bench.Port()->TxStopped);
        bench.AcceptData();
        EXPECT_EQ(bench.Write(Bytes(7))->Finish().information, 7u);
        EXPECT_EQ(bench.farEnd->Take(), Bytes(7));
    });
}

// zevusbdv refuses writes at once in some states; here the filter above it
// does, inside IoCallDriver. Each refused write hands over to the next in a
// loop: five hundred of them on one stack.
TEST(WriteDirectTest, WritesRefusedInsideTheCallHandOverWithoutRecursion)
{
    WithTransmitPort([](TransmitBench& bench) {
        bench.RefuseData();
        auto held = bench.Write(Bytes(10));
        std::vector<std::unique_ptr<PortWrite>> refused;
        for (int index = 0; index < 500; ++index) {
            refused.push_back(bench.Write(Bytes(1)));
        }
        bench.log.Answer(simtest::RequestSelector::Control(IOCTL_ZEVUSB_WRITE_PIPE), STATUS_DEVICE_NOT_CONNECTED);
        bench.AcceptData();
        EXPECT_EQ(held->Wait().status, STATUS_SUCCESS);
        for (auto& write : refused) {
            EXPECT_EQ(write->Wait().status, STATUS_DEVICE_NOT_CONNECTED);
        }
        EXPECT_EQ(bench.OutQueue(), 0u);
        // The last write completes just before the transmitter signals idle.
        EXPECT_TRUE(simtest::WaitUntil([&] { return bench.TransmitterIdle(); }, 10));
    });
}

TEST(WriteDirectTest, StopWhileTheDeviceTakesNoDataReturnsWithEveryWriteEnded)
{
    for (std::uint64_t seed : simtest::CampaignSeeds()) {
        WithTransmitPort(
            [&](TransmitBench& bench) {
                bench.RefuseData();
                std::vector<std::unique_ptr<PortWrite>> writes;
                for (ULONG length : {10, 64, 30, 5}) {
                    writes.push_back(bench.Write(Bytes(length)));
                }
                VcomStopTransmit(bench.port);
                for (auto& write : writes) {
                    EXPECT_TRUE(write->Completed()) << "seed " << seed;
                    EXPECT_EQ(write->Wait().status, STATUS_CANCELLED) << "seed " << seed;
                }
                EXPECT_EQ(bench.OutQueue(), 0u) << "seed " << seed;
                VcomStartTransmit(bench.port);
            },
            {}, simtest::OptionsWithSeed(seed));
    }
}

// A write's completion and its time-out (or a purge) in the same instant:
// whoever wins, it completes exactly once with an outcome that fits, its
// bytes leave the out-queue and the next write goes down.
enum class Rival { Timeout, Purge };

void RaceCompletionAgainst(Rival rival, std::uint64_t seed)
{
    WithTransmitPort(
        [&](TransmitBench& bench) {
            // Two milliseconds a byte: 20 ms for the first write, a second
            // for the one queued behind it.
            bench.SetWriteTimeouts(rival == Rival::Timeout ? 2 : 0, 0);
            bench.RefuseData();
            auto write = bench.Write(Bytes(10));
            // Queued behind it with a time-out of its own, which a timer
            // DPC left over from the first write must not take for its own.
            std::unique_ptr<PortWrite> next;
            if (rival == Rival::Timeout) {
                next = bench.Write(Bytes(500));
            }
            simtest::SleepMs(20);
            bench.AcceptData();
            if (rival == Rival::Purge) {
                VcomPurgeWrites(bench.port);
            }
            const auto outcome = write->Wait();
            EXPECT_EQ(write->completions, 1) << "seed " << seed;
            if (outcome.status == STATUS_SUCCESS) {
                EXPECT_EQ(outcome.information, 10u) << "seed " << seed;
            } else {
                EXPECT_TRUE(outcome.status == STATUS_TIMEOUT || outcome.status == STATUS_CANCELLED)
                    << "seed " << seed << " status " << std::hex << outcome.status;
            }
            if (next != nullptr && next->Wait().status != STATUS_SUCCESS) {
                // Preempted long enough, it may time out, but only on its
                // own time-out: a second after the first write came back.
                // Its own transfer may have come back long before that, a
                // time skip passing its deadline on the way up, so the time
                // that counts is when the port completed it.
                EXPECT_EQ(next->Wait().status, STATUS_TIMEOUT) << "seed " << seed;
                const auto sent = bench.Sent(simtest::RequestSelector::Control(IOCTL_ZEVUSB_WRITE_PIPE));
                ASSERT_EQ(sent.size(), 2u) << "seed " << seed;
                EXPECT_GE(next->completedAt - sent[0]->completedAt, 1000 * sim::kMillisecond) << "seed " << seed;
            }
            EXPECT_TRUE(simtest::WaitUntil([&] { return bench.TransmitterIdle(); }, 100)) << "seed " << seed;
            EXPECT_EQ(bench.OutQueue(), 0u) << "seed " << seed;
            bench.SetWriteTimeouts(0, 0);
            EXPECT_EQ(bench.Write(Bytes(3))->Finish().status, STATUS_SUCCESS) << "seed " << seed;
        },
        {}, simtest::OptionsWithSeed(seed));
}

TEST(WriteDirectTest, TimeoutRacingTheCompletionCompletesTheWriteOnce)
{
    // Seeds 47 and 57 once had a timer DPC left over from the first write
    // time out the second.
    for (std::uint64_t seed : simtest::CampaignSeedsWith({47, 57}, 16)) {
        RaceCompletionAgainst(Rival::Timeout, seed);
    }
}

TEST(WriteDirectTest, PurgeRacingTheCompletionCompletesTheWriteOnce)
{
    for (std::uint64_t seed : simtest::CampaignSeeds(16)) {
        RaceCompletionAgainst(Rival::Purge, seed);
    }
}

}  // namespace
}  // namespace vcomtest
