// The purge request: each bit of its mask acts alone on its queue or
// buffer, other bits are ignored; and a transmit abort leaves the
// transmitter as it found it, running or stopped.
#include "transmit_test_bench.h"

#include <gtest/gtest.h>

using namespace simtest;
using namespace vcomtest;

namespace {

struct MaskCase {
    const char* name;
    ULONG mask;
    bool readCancelled;
    ULONG rxRingAfter;
    bool writeCancelled;
    ULONG txRingAfter;
};

constexpr ULONG kHeld = 3;
constexpr ULONG kRing = VCOM_DEFAULT_QUEUE_SIZE;
constexpr ULONG kAll = SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR;

const MaskCase kMaskCases[] = {
    {"NothingForAnEmptyMask", 0, false, kHeld, false, kRing},
    {"ReceiveAbortCancelsTheReadAndKeepsTheBytes", SERIAL_PURGE_RXABORT, true, kHeld, false, kRing},
    {"ReceiveClearEmptiesTheRingAndLeavesTheReadWaiting", SERIAL_PURGE_RXCLEAR, false, 0, false, kRing},
    {"TransmitAbortCancelsTheWriteAndKeepsTheRing", SERIAL_PURGE_TXABORT, false, kHeld, true, kRing},
    {"TransmitClearEmptiesTheRingAndLeavesTheWrite", SERIAL_PURGE_TXCLEAR, false, kHeld, false, 0},
    {"AllFour", kAll, true, 0, true, 0},
    {"OtherBitsAreIgnored", ~kAll, false, kHeld, false, kRing},
};

class PurgeMask : public ::testing::TestWithParam<MaskCase> {};

}  // namespace

// In the buffered mode, against a device that takes no data: a transfer
// is held below, the transmit ring is full behind it and a write waits to
// enter it; an untimed read waits with bytes in the receive ring that no
// delivery has handed it yet.
TEST_P(PurgeMask, ActsOnEachQueueItsBitsName)
{
    const MaskCase& param = GetParam();
    WithTransmitPort(
        [&](TransmitBench& bench) {
            bench.RefuseData();
            auto held = bench.Write(Bytes(100));
            auto queued = bench.Write(Bytes(50));
            auto waiting = bench.Write(Bytes(5000));
            ASSERT_EQ(held->Finish().status, STATUS_SUCCESS);
            ASSERT_EQ(queued->Finish().status, STATUS_SUCCESS);
            ASSERT_EQ(bench.Port()->TxRing.Count, kRing);
            bench.SetTimeouts(Untimed());
            PortRead read(bench.port, 100);
            const UCHAR bytes[kHeld] = {7, 8, 9};
            VcomRingPut(&bench.Port()->RxRing, bytes, kHeld);

            const RequestOutcome outcome =
                PortControl(bench.port, IOCTL_SERIAL_PURGE, UlongBytes(param.mask), 0).Finish();
            EXPECT_EQ(outcome.status, STATUS_SUCCESS);
            EXPECT_EQ(outcome.information, 0u);
            EXPECT_EQ(read.Completed(), param.readCancelled);
            EXPECT_EQ(bench.Port()->RxRing.Count, param.rxRingAfter);
            EXPECT_EQ(waiting->Completed(), param.writeCancelled);
            EXPECT_EQ(bench.Port()->TxRing.Count, param.txRingAfter);
            EXPECT_FALSE(bench.Port()->TxStopped) << "the transmitter runs after any purge";

            // Nothing left pending: a write still waiting enters the ring the
            // abort's transfer completion frees, or is cancelled.
            VcomPurgeReads(bench.port);
            bench.PurgeTxAbort();
            EXPECT_EQ(read.Wait().status, STATUS_CANCELLED);
            waiting->Wait();
        },
        BufferedMode());
}

INSTANTIATE_TEST_SUITE_P(Purge, PurgeMask, ::testing::ValuesIn(kMaskCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A transmit abort on a port whose transmitter a cleanup, close or
// power-down has stopped must not let writes through again; on a running
// one it leaves it running.
TEST(Purge, ATransmitAbortLeavesTheTransmitterAsItFoundIt)
{
    for (ULONG txAsync : {0u, 1u}) {
        for (bool stoppedBefore : {false, true}) {
            WithTransmitPort(
                [&](TransmitBench& bench) {
                    if (stoppedBefore) {
                        ASSERT_EQ(VcomStopTransmit(bench.port), STATUS_SUCCESS);
                    }
                    ASSERT_EQ(PortControl(bench.port, IOCTL_SERIAL_PURGE, UlongBytes(SERIAL_PURGE_TXABORT), 0)
                                  .Finish()
                                  .status,
                              STATUS_SUCCESS);
                    EXPECT_EQ(bench.Port()->TxStopped, stoppedBefore ? TRUE : FALSE);
                    const std::size_t sentBefore = bench.WritePipeLengths().size();
                    const RequestOutcome write = bench.Write(Bytes(10))->Finish();
                    EXPECT_EQ(write.status, STATUS_SUCCESS);
                    const std::size_t reached = stoppedBefore ? 0 : 10;
                    EXPECT_EQ(write.information, reached) << txAsync << stoppedBefore;
                    EXPECT_EQ(WaitUntil([&] { return bench.farEnd->Available() == 10; }, 100), !stoppedBefore)
                        << txAsync << stoppedBefore;
                    EXPECT_EQ(bench.WritePipeLengths().size() > sentBefore, !stoppedBefore) << txAsync << stoppedBefore;
                },
                {sim::InstallValue::Dword(u"TxAsync", txAsync)});
        }
    }
}
