// The buffered transmit mode on the converter: writes complete into the
// transmit ring, the engine drains it in transfers of up to 4096 bytes,
// small writes gather under the kick threshold, and a write waiting for
// room keeps the bytes it placed when it times out or is cancelled.
#include "transmit_test_bench.h"

#include "sim/rng.h"

#include <gtest/gtest.h>

#include <vector>

namespace vcomtest {
namespace {

using simtest::Bytes;

// Bytes of a stream numbered from `from`, so a misplaced block shows.
std::vector<UCHAR> Block(std::size_t from, std::size_t count)
{
    std::vector<UCHAR> bytes(count);
    for (std::size_t index = 0; index < count; ++index) {
        bytes[index] = static_cast<UCHAR>((from + index) * 13 + (from + index) / 251);
    }
    return bytes;
}

std::vector<UCHAR> Joined(std::initializer_list<std::vector<UCHAR>> parts)
{
    std::vector<UCHAR> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

void WithBufferedPort(const std::function<void(TransmitBench&)>& body, sim::MachineOptions options = sim::MachineOptions::ForTest())
{
    WithTransmitPort(body, BufferedMode(), options);
}

TEST(TransmitAsyncTest, WriteToAnIdleEngineCompletesAtOnceAndGoesOutWhole)
{
    WithBufferedPort([](TransmitBench& bench) {
        ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_TXEMPTY).status, STATUS_SUCCESS);
        auto wait = bench.WaitOnMask();
        bench.RefuseData();
        auto write = bench.Write(Bytes(100));
        EXPECT_EQ(write->sent, STATUS_SUCCESS);
        EXPECT_EQ(write->Finish().information, 100u);
        EXPECT_TRUE(wait->Completed());
        EXPECT_EQ(bench.OutQueue(), 0u);
        bench.AcceptData();
        EXPECT_TRUE(simtest::WaitUntil([&] { return bench.farEnd->Available() == 100; }, 10));
        EXPECT_EQ(bench.farEnd->Take(), Bytes(100));
        EXPECT_EQ(bench.BulkOutLengths(), (std::vector<ULONG>{100}));
    });
}

TEST(TransmitAsyncTest, WriteLargerThanTheRingWaitsForTheFirstTransferThenCompletes)
{
    WithBufferedPort([](TransmitBench& bench) {
        bench.RefuseData();
        auto write = bench.Write(Block(0, 5000));
        EXPECT_FALSE(write->Completed());
        EXPECT_EQ(bench.OutQueue(), 5000u);
        EXPECT_EQ(bench.WritePipeLengths(), (std::vector<ULONG>{4096}));
        bench.AcceptData();
        const auto written = write->Wait();
        EXPECT_EQ(written.status, STATUS_SUCCESS);
        EXPECT_EQ(written.information, 5000u);
        // The 904 bytes are above the threshold of one packet: at once.
        EXPECT_TRUE(simtest::WaitUntil([&] { return bench.farEnd->Available() == 5000; }, 5));
        EXPECT_EQ(bench.farEnd->Take(), Block(0, 5000));
        EXPECT_EQ(bench.WritePipeLengths(), (std::vector<ULONG>{4096, 904}));
        EXPECT_EQ(bench.Port()->PerfStats.TransmittedCount, 5000u);
    });
}

TEST(TransmitAsyncTest, SmallWritesGatherAndGoAfterTheKickDelayUnlessTheyReachTheThreshold)
{
    for (int writes : {3, 7}) {
        WithBufferedPort([&](TransmitBench& bench) {
            bench.RefuseData();
            ASSERT_EQ(bench.Write(Bytes(100))->Finish().status, STATUS_SUCCESS);
            for (int index = 0; index < writes; ++index) {
                EXPECT_EQ(bench.Write(std::vector<UCHAR>(10, static_cast<UCHAR>(index)))->Finish().information, 10u);
            }
            bench.AcceptData();
            const ULONG gathered = static_cast<ULONG>(writes) * 10;
            ASSERT_TRUE(simtest::WaitUntil([&] { return bench.farEnd->Available() == 100 + gathered; }, 20));
            EXPECT_EQ(bench.WritePipeLengths(), (std::vector<ULONG>{100, gathered}));
            // 30 bytes wait the 10-ms kick delay after the first transfer
            // has completed; 70 reach the threshold of one 64-byte packet
            // and go at once.
            const auto sent = bench.Sent(simtest::RequestSelector::Control(IOCTL_ZEVUSB_WRITE_PIPE));
            EXPECT_EQ((sent[1]->arrivedAt - sent[0]->completedAt) / sim::kMillisecond, gathered < 64 ? 10 : 0)
                << writes << " writes";
        });
    }
}

TEST(TransmitAsyncTest, ZeroLengthPacketFollowsAWholePacketTransferThatEmptiesTheRing)
{
    for (ULONG length : {4096u, 100u}) {
        WithBufferedPort([&](TransmitBench& bench) {
            ASSERT_EQ(bench.Write(Bytes(length))->Finish().status, STATUS_SUCCESS);
            ASSERT_TRUE(simtest::WaitUntil([&] { return bench.farEnd->Available() == length; }, 20));
            simtest::SleepMs(20);
            const std::vector<ULONG> expected =
                length == 4096 ? std::vector<ULONG>{4096, 0} : std::vector<ULONG>{length};
            EXPECT_EQ(bench.BulkOutLengths(), expected);
        });
    }
}

// A 4096-byte write fills the transfer in flight, a second fills the ring,
// a third waits as the current write with 96 of its bytes placed, a fourth
// queues behind it.
struct WaitingWrites {
    std::unique_ptr<PortWrite> inFlight;
    std::unique_ptr<PortWrite> inRing;
    std::unique_ptr<PortWrite> current;
    std::unique_ptr<PortWrite> queued;
};

// `settled`: nothing can time out meanwhile, so the writes are where they
// were put when it returns.
WaitingWrites FillBehindAHeldTransfer(TransmitBench& bench, bool settled = true)
{
    bench.RefuseData();
    WaitingWrites writes;
    writes.inFlight = bench.Write(Block(0, 4096));
    writes.inRing = bench.Write(Block(4096, 4000));
    writes.current = bench.Write(Block(8096, 200));
    writes.queued = bench.Write(Block(8296, 10));
    if (!settled) {
        return writes;
    }
    EXPECT_TRUE(writes.inFlight->Completed() && writes.inRing->Completed());
    EXPECT_FALSE(writes.current->Completed());
    EXPECT_EQ(bench.OutQueue(), 210u);
    return writes;
}

TEST(TransmitAsyncTest, TimedOutWriteReportsAndStillSendsTheBytesInTheRing)
{
    WithBufferedPort([](TransmitBench& bench) {
        bench.SetWriteTimeouts(0, 50);
        const LONGLONG start = NowMs();
        WaitingWrites writes = FillBehindAHeldTransfer(bench);
        const auto timedOut = writes.current->Wait();
        EXPECT_EQ(timedOut.status, STATUS_TIMEOUT);
        EXPECT_EQ(timedOut.information, 96u);
        EXPECT_EQ(NowMs() - start, 50);
        // The queued write became current and waits for room in its turn.
        EXPECT_EQ(bench.Port()->CurrentWrite, writes.queued->irp);
        bench.SetWriteTimeouts(0, 0);
        bench.AcceptData();
        EXPECT_EQ(writes.queued->Wait().status, STATUS_SUCCESS);
        ASSERT_TRUE(simtest::WaitUntil([&] { return bench.farEnd->Available() == 8202; }, 50));
        EXPECT_EQ(bench.farEnd->Take(), Joined({Block(0, 8192), Block(8296, 10)}));
        EXPECT_EQ(bench.OutQueue(), 0u);
    });
}

TEST(TransmitAsyncTest, CancelledCurrentWriteKeepsItsBytesInTheRingAndTheNextMovesUp)
{
    WithBufferedPort([](TransmitBench& bench) {
        WaitingWrites writes = FillBehindAHeldTransfer(bench);
        IoCancelIrp(writes.current->irp);
        const auto cancelled = writes.current->Wait();
        EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
        EXPECT_EQ(cancelled.information, 0u);
        EXPECT_EQ(bench.Port()->CurrentWrite, writes.queued->irp);
        EXPECT_EQ(bench.OutQueue(), 10u);
        bench.AcceptData();
        EXPECT_EQ(writes.queued->Wait().status, STATUS_SUCCESS);
        ASSERT_TRUE(simtest::WaitUntil([&] { return bench.farEnd->Available() == 8202; }, 50));
        EXPECT_EQ(bench.farEnd->Take(), Joined({Block(0, 8192), Block(8296, 10)}));
    });
}

TEST(TransmitAsyncTest, PurgeWithTxAbortCancelsWaitingWritesAndKeepsTheRing)
{
    for (std::uint64_t seed : simtest::CampaignSeeds()) {
        WithBufferedPort(
            [&](TransmitBench& bench) {
                WaitingWrites writes = FillBehindAHeldTransfer(bench);
                // The stop returns although the device takes nothing.
                bench.PurgeTxAbort();
                for (auto* write : {writes.current.get(), writes.queued.get()}) {
                    const auto outcome = write->Wait();
                    EXPECT_EQ(outcome.status, STATUS_CANCELLED) << "seed " << seed;
                    EXPECT_EQ(outcome.information, 0u) << "seed " << seed;
                }
                EXPECT_EQ(bench.OutQueue(), 0u) << "seed " << seed;
                EXPECT_EQ(bench.Port()->TxRing.Count, 4096u) << "seed " << seed;
                EXPECT_EQ(bench.Port()->TxTransferBusy, 0) << "seed " << seed;
                EXPECT_FALSE(bench.Port()->TxStopped);
                // Running again: the next write sends the ring's bytes first.
                bench.AcceptData();
                EXPECT_EQ(bench.Write(Block(9000, 5))->Finish().status, STATUS_SUCCESS) << "seed " << seed;
                ASSERT_TRUE(simtest::WaitUntil([&] { return bench.farEnd->Available() == 4101; }, 50))
                    << "seed " << seed;
                EXPECT_EQ(bench.farEnd->Take(), Joined({Block(4096, 4000), Block(8096, 96), Block(9000, 5)}))
                    << "seed " << seed;
            },
            simtest::OptionsWithSeed(seed));
    }
}

TEST(TransmitAsyncTest, LongestWriteTimeoutNeverExpires)
{
    WithBufferedPort([](TransmitBench& bench) {
        bench.SetWriteTimeouts(MAXULONG, MAXULONG);
        WaitingWrites writes = FillBehindAHeldTransfer(bench);
        simtest::SleepMs(10'000);
        EXPECT_FALSE(writes.current->Completed());
        bench.AcceptData();
        EXPECT_EQ(writes.queued->Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(writes.current->Wait().information, 200u);
    });
}

// A departing port's engine stops at its next completion or kick; a stop
// then still finds it at rest, whether a transfer was in flight or the
// kick timer was armed.
TEST(TransmitAsyncTest, StopOfADepartingPortReturns)
{
    for (bool kickArmed : {false, true}) {
        WithBufferedPort([&](TransmitBench& bench) {
            bench.RefuseData();
            ASSERT_EQ(bench.Write(Bytes(100))->Finish().status, STATUS_SUCCESS);
            if (kickArmed) {
                ASSERT_EQ(bench.Write(Bytes(10))->Finish().status, STATUS_SUCCESS);
                bench.AcceptData();
                ASSERT_TRUE(simtest::WaitUntil([&] { return bench.Port()->TxTransferBusy == 0; }, 5));
            }
            bench.Port()->SurpriseRemoved = TRUE;
            EXPECT_EQ(VcomStopTransmit(bench.port), STATUS_SUCCESS);
            EXPECT_EQ(bench.Port()->TxTransferBusy, 0);
            bench.Port()->SurpriseRemoved = FALSE;
            bench.AcceptData();
        });
    }
}

// The transfer whose completion feeds the waiting write comes back in the
// same instant as the write's time-out or a purge: whoever wins, each write
// completes once, the out-queue empties and the engine keeps draining.
void RaceFeedAgainst(bool purge, std::uint64_t seed)
{
    WithBufferedPort(
        [&](TransmitBench& bench) {
            bench.SetWriteTimeouts(0, purge ? 0 : 20);
            WaitingWrites writes = FillBehindAHeldTransfer(bench, purge);
            simtest::SleepMs(20);
            bench.AcceptData();
            if (purge) {
                VcomPurgeWrites(bench.port);
            }
            for (auto* write : {writes.current.get(), writes.queued.get()}) {
                const auto outcome = write->Wait();
                EXPECT_EQ(write->completions, 1) << "seed " << seed;
                const NTSTATUS lost = purge ? STATUS_CANCELLED : STATUS_TIMEOUT;
                EXPECT_TRUE(outcome.status == STATUS_SUCCESS || outcome.status == lost)
                    << "seed " << seed << " status " << std::hex << outcome.status;
                if (outcome.status == STATUS_SUCCESS) {
                    EXPECT_EQ(outcome.information, write == writes.current.get() ? 200u : 10u) << "seed " << seed;
                }
            }
            EXPECT_EQ(bench.OutQueue(), 0u) << "seed " << seed;
            EXPECT_TRUE(simtest::WaitUntil([&] { return bench.Port()->TxRing.Count == 0; }, 100)) << "seed " << seed;
        },
        simtest::OptionsWithSeed(seed));
}

TEST(TransmitAsyncTest, TimeoutRacingTheFeedCompletesEachWriteOnce)
{
    for (std::uint64_t seed : simtest::CampaignSeeds(16)) {
        RaceFeedAgainst(false, seed);
    }
}

TEST(TransmitAsyncTest, PurgeRacingTheFeedCompletesEachWriteOnce)
{
    for (std::uint64_t seed : simtest::CampaignSeeds(16)) {
        RaceFeedAgainst(true, seed);
    }
}

TEST(TransmitAsyncTest, StopWhileTransfersKeepGoingEndsWithTheEngineAtRest)
{
    for (std::uint64_t seed : simtest::CampaignSeeds(16)) {
        WithBufferedPort(
            [&](TransmitBench& bench) {
                std::vector<std::unique_ptr<PortWrite>> writes;
                for (int index = 0; index < 6; ++index) {
                    writes.push_back(bench.Write(Block(static_cast<std::size_t>(index) * 50, 50)));
                    simtest::SleepMs(static_cast<LONGLONG>((seed + static_cast<std::uint64_t>(index)) % 4));
                }
                EXPECT_EQ(VcomStopTransmit(bench.port), STATUS_SUCCESS) << "seed " << seed;
                EXPECT_EQ(bench.Port()->TxTransferBusy, 0) << "seed " << seed;
                EXPECT_FALSE(KeCancelTimer(&bench.Port()->TxKickTimer)) << "seed " << seed;
                VcomStartTransmit(bench.port);
            },
            simtest::OptionsWithSeed(seed));
    }
}

// Writes of every size, each started as the previous one completes and
// some a frame or two later, so that they keep arriving in the instant a
// transfer that emptied the ring comes back. However they interleave with
// that completion, every write is sent: a kick the completion's decision
// could not see (it found the ring empty, then the write filled it and found
// the engine busy) is taken up when the engine is given back. A write left
// waiting with its bytes in the ring and no transfer to take them leaves
// the machine with nothing to do, which stops it with a deadlock report.
void StreamOfWritesComesOutWhole(std::uint64_t seed)
{
    WithBufferedPort(
        [&](TransmitBench& bench) {
            static constexpr std::size_t kSizes[] = {1, 63, 64, 65, 700, 4096, 5000};
            sim::Rng rng(seed);
            std::size_t written = 0;
            for (int index = 0; index < 60; ++index) {
                const std::size_t size = kSizes[rng.Below(std::size(kSizes))];
                const auto outcome = bench.Write(Block(written, size))->Wait();
                ASSERT_EQ(outcome.status, STATUS_SUCCESS) << "seed " << seed;
                ASSERT_EQ(outcome.information, size) << "seed " << seed;
                written += size;
                simtest::SleepMs(static_cast<LONGLONG>(rng.Below(3)));
            }
            EXPECT_TRUE(simtest::WaitUntil([&] { return bench.farEnd->Available() == written; }, 100))
                << "seed " << seed;
            EXPECT_TRUE(bench.farEnd->Take() == Block(0, written)) << "seed " << seed;
        },
        simtest::OptionsWithSeed(seed));
}

TEST(TransmitAsyncTest, WritesArrivingAsATransferEmptiesTheRingAreAllSent)
{
    // Seeds at which a write was once left waiting behind a full ring.
    for (std::uint64_t seed : simtest::CampaignSeedsWith({16, 21, 61}, 16)) {
        StreamOfWritesComesOutWhole(seed);
    }
}

}  // namespace
}  // namespace vcomtest
