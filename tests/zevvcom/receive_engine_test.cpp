// The receive engine on the converter: when it reads from the bulk-in pipe,
// its gate on the ring, the bytes it holds back and brings in later in
// order, the events it reports, and how it stops.
#include "receive_test_bench.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vcomtest {
namespace {

// Install values that set RxReqSize, the length of each bulk-in read the engine submits (the
// 512-byte read of the stop test comes from ReadsOf(512)); WithOpenPort plugs the converter with
// them.
Values ReadsOf(ULONG bytes)
{
    return {sim::InstallValue::Dword(u"RxReqSize", bytes)};
}

// `count` bytes of a stream starting at `from`.
std::vector<UCHAR> Stream(std::size_t from, std::size_t count)
{
    std::vector<UCHAR> bytes(count);
    for (std::size_t index = 0; index < count; ++index) {
        // Each byte depends only on its absolute position, so Stream(0, 4000) followed by
        // Stream(4000, 300) equals Stream(0, 4300) and concatenated drains compare against one
        // call; since 7 × 256 is a multiple of 256, the /256 term is what makes positions 256
        // apart differ: position 0 gives 1, position 256 gives 2.
        bytes[index] = static_cast<UCHAR>((from + index) * 7 + (from + index) / 256 + 1);
    }
    return bytes;
}

// Virtual times (ms since boot) of the bulk-in reads submitted so far.
std::vector<LONGLONG> BulkInSubmitTimes(const ReceiveBench& bench)
{
    std::vector<LONGLONG> times;
    // The capture also holds reads submitted before the test body ran, such as at open, so tests
    // compare against a size taken earlier or look only at back().
    for (const usbsim::CaptureRecord& record : bench.host.Capture().Records()) {
        if (record.event == usbsim::CaptureEvent::Submit &&
            record.endpoint == usbdevices::ConverterDevice::kReceiveEndpoint) {
            // Integer division truncates to whole milliseconds, the unit NowMs reports, so submit
            // times compare exactly with it.
            times.push_back(record.time / sim::kMillisecond);
        }
    }
    return times;
}

// Empties a full ring, then waits until the engine has brought in the
// `held` bytes that waited behind it and empties it again: everything that
// came, in order.
std::vector<UCHAR> DrainFullRingThenHeldBytes(ReceiveBench& bench, ULONG held)
{
    std::vector<UCHAR> received = bench.Drain(4096);
    // Twenty ms is two of the engine's 10-ms polls; the held bytes enter only after the first
    // drain makes room.
    EXPECT_TRUE(bench.RingHolds(held, 20)) << "the held bytes did not follow within two polls";
    const std::vector<UCHAR> rest = bench.Drain(4096);
    received.insert(received.end(), rest.begin(), rest.end());
    return received;
}

// Fills the ring with the 4000 bytes of `head`, with the gate kept open by
// a low XoffLimit, then delivers `tail` at once: 96 of its bytes fit, the
// rest is held and the gate closes.
void FillRingAndHoldTail(ReceiveBench& bench, const std::vector<UCHAR>& head, const std::vector<UCHAR>& tail)
{
    // With the 4096-byte ring this leaves exactly 96 bytes free, the figure the checks below rely
    // on.
    ASSERT_EQ(head.size(), 4000u);
    // At 96 free bytes the default gate would already be closed (it closes at 512 free), so
    // XoffLimit is lowered to keep it open and let the tail be read and overrun the ring.
    bench.Port()->HandFlow.XoffLimit = 8;
    bench.Deliver(head);
    ASSERT_TRUE(bench.RingHolds(4000));
    EXPECT_TRUE(bench.Port()->RxAccepting);
    bench.Deliver(tail);
    ASSERT_TRUE(bench.GateClosedWith(4096));
    // For a 300-byte tail this is 204 held bytes, the count later tests wait for.
    EXPECT_EQ(bench.Port()->RxTransferRemaining, tail.size() - 96);
}

TEST(ReceiveEngineTest, DeliveryEntersTheRingAndTheNextReadFollowsAtOnce)
{
    WithOpenPort([](ReceiveBench& bench) {
        ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_RXCHAR).status, STATUS_SUCCESS);
        // The wait is sent before the delivery so the RXCHAR event completes it rather than being
        // missed.
        auto wait = bench.WaitOnMask();
        // Reads submitted at open are counted first, so only the read that follows the delivery is
        // checked.
        const std::size_t before = BulkInSubmitTimes(bench).size();
        const LONGLONG sentAt = NowMs();
        bench.Deliver(Stream(0, 10));
        EXPECT_EQ(wait->Wait().status, STATUS_SUCCESS);
        // Virtual time has not moved: the wait completed in the same millisecond as the delivery.
        EXPECT_EQ(NowMs(), sentAt);
        EXPECT_EQ(wait->OutputUlong(), SERIAL_EV_RXCHAR);
        EXPECT_EQ(bench.Port()->RxRing.Count, 10u);
        // One ms lets the engine submit its next read; with the default poll period it carries the
        // delivery's timestamp.
        simtest::SleepMs(1);
        const std::vector<LONGLONG> submits = BulkInSubmitTimes(bench);
        ASSERT_EQ(submits.size(), before + 1);
        EXPECT_EQ(submits.back(), sentAt);
        // The performance counters and the WMI data both count the 10 bytes.
        EXPECT_EQ(bench.Port()->PerfStats.ReceivedCount, 10u);
        EXPECT_EQ(bench.Port()->WmiPerfData.ReceivedCount, 10u);
    });
}

TEST(ReceiveEngineTest, PollPeriodDelaysTheReadAfterADelivery)
{
    WithOpenPort(
        [](ReceiveBench& bench) {
            // RxPollPeriod is 50 here, so the read after a delivery waits 50 ms.
            const LONGLONG sentAt = NowMs();
            bench.Deliver(Stream(0, 10));
            simtest::SleepMs(49);
            // At 49 ms the latest submit is still the read that carried the delivery, not a new
            // one.
            EXPECT_LE(BulkInSubmitTimes(bench).back(), sentAt);
            simtest::SleepMs(1);
            EXPECT_EQ(BulkInSubmitTimes(bench).back(), sentAt + 50);
            EXPECT_EQ(bench.Port()->RxRing.Count, 10u);
        },
        {sim::InstallValue::Dword(u"RxPollPeriod", 50)});
}

TEST(ReceiveEngineTest, GateClosesAt512FreeBytesAndOpensWhenReadsBringTheRingTo2048)
{
    WithOpenPort([](ReceiveBench& bench) {
        const std::vector<UCHAR> sent = Stream(0, 3600);
        bench.Deliver(sent);
        // 64-byte deliveries: the one that leaves 512 bytes free closes it.
        ASSERT_TRUE(bench.GateClosedWith(3584));
        // With the gate closed no read may be submitted, so the submit count must stay at this
        // value for the 200 ms below.
        const std::size_t whileClosed = BulkInSubmitTimes(bench).size();
        simtest::SleepMs(200);
        EXPECT_EQ(BulkInSubmitTimes(bench).size(), whileClosed) << "the engine read with the gate closed";
        // The other 16 of the 3600 bytes stay in the device while the gate is closed.
        EXPECT_EQ(bench.Port()->RxRing.Count, 3584u);

        std::vector<UCHAR> received = bench.Drain(1535);  // 2049 left: still closed
        simtest::SleepMs(50);
        EXPECT_EQ(BulkInSubmitTimes(bench).size(), whileClosed);
        const std::vector<UCHAR> second = bench.Drain(1);  // 2048 left: opens
        received.insert(received.end(), second.begin(), second.end());
        EXPECT_TRUE(bench.Port()->RxAccepting);
        // The 16 bytes left in the device enter once the gate opens, on top of the 2048.
        ASSERT_TRUE(bench.RingHolds(2048 + 16, 10)) << "the engine did not resume within its 10-ms poll";
        EXPECT_GT(BulkInSubmitTimes(bench).size(), whileClosed);
        const std::vector<UCHAR> rest = bench.Drain(4096);
        received.insert(received.end(), rest.begin(), rest.end());
        // Every byte arrives once and in order across the close and reopen.
        EXPECT_EQ(received, sent);
    });
}

TEST(ReceiveEngineTest, BytesTheRingCannotTakeAreHeldAndEnterInOrderOnceReadsMakeRoom)
{
    WithOpenPort(
        [](ReceiveBench& bench) {
            // With 1024-byte reads each delivery below comes in as one transfer.
            const std::vector<UCHAR> first = Stream(0, 3500);
            bench.Deliver(first);
            ASSERT_TRUE(bench.RingHolds(3500));
            EXPECT_TRUE(bench.Port()->RxAccepting);
            // One delivery of 1000 with 596 free: 404 stay held, the gate closes.
            const std::vector<UCHAR> second = Stream(3500, 1000);
            bench.Deliver(second);
            ASSERT_TRUE(bench.GateClosedWith(4096));
            // 1000 bytes against 596 free leaves 1000 − 596 = 404 held.
            EXPECT_EQ(bench.Port()->RxTransferRemaining, 404u);
            const std::vector<UCHAR> third = Stream(4500, 30);
            bench.Deliver(third);  // waits in the device behind the held bytes

            // After the full ring drains, the 404 held bytes enter before the 30 waiting in the
            // device, giving one unbroken stream of 4530 bytes.
            EXPECT_EQ(DrainFullRingThenHeldBytes(bench, 404 + 30), Stream(0, 4530));
        },
        ReadsOf(1024));
}

TEST(ReceiveEngineTest, BytesOfAReadCutShortByAStopAreKeptAndEnterFirstAfterTheRestart)
{
    WithOpenPort(
        [](ReceiveBench& bench) {
            // Two full packets and no short one: the 512-byte read stays
            // outstanding with 128 bytes in it until the converter's latency
            // timer (4 ms) would end it with a zero-length packet.
            bench.Deliver(Stream(0, 128));
            // Two ms is short of the 4-ms latency timer, so the read is still outstanding when the
            // stop comes.
            simtest::SleepMs(2);
            // Nothing has entered the ring yet; the 128 bytes are only in the outstanding read.
            ASSERT_EQ(bench.Port()->RxRing.Count, 0u);
            ASSERT_EQ(VcomStopReceive(bench.port), STATUS_SUCCESS);
            // The stop keeps the cut-short read's 128 bytes as held bytes.
            EXPECT_EQ(bench.Port()->RxTransferRemaining, 128u);

            bench.Deliver(Stream(128, 10));
            // On restart the held 128 enter first, then the 10 sent during the stop: Stream(0,
            // 138).
            ASSERT_TRUE(NT_SUCCESS(VcomStartReceive(bench.port)));
            ASSERT_TRUE(bench.RingHolds(138));
            EXPECT_EQ(bench.Drain(4096), Stream(0, 138));
        },
        ReadsOf(512));
}

TEST(ReceiveEngineTest, ReopenedPortMovesNoStaleHeldBytes)
{
    WithOpenPort(
        [](ReceiveBench& bench) {
            bench.Deliver(Stream(0, 128));
            simtest::SleepMs(20);
            bench.Close();  // the cut-short read's bytes are held, then dropped with the buffer
            // Counts as a stop leaves them, whichever way the buffer went.
            bench.Port()->RxTransferLength = 128;
            bench.Port()->RxTransferRemaining = 128;
            // Reopening must not move the 128 counted bytes into the ring even though the counts
            // say they are held.
            bench.Open();
            simtest::SleepMs(50);
            // Fifty ms covers several polls; the ring is still empty, so no stale byte was moved.
            EXPECT_EQ(bench.Port()->RxRing.Count, 0u);
            bench.Deliver(Stream(500, 3));
            ASSERT_TRUE(bench.RingHolds(3));
            // Only the fresh 3 bytes arrive.
            EXPECT_EQ(bench.Drain(10), Stream(500, 3));
        },
        ReadsOf(512));
}

TEST(ReceiveEngineTest, StopWhileTheChainWaitsOnItsTimerReturnsWhenTheTimerExpires)
{
    WithOpenPort(
        [](ReceiveBench& bench) {
            const LONGLONG sentAt = NowMs();
            bench.Deliver(Stream(0, 10));
            ASSERT_TRUE(bench.RingHolds(10));
            // Five ms after the delivery the chain is waiting on its 50-ms poll timer.
            simtest::SleepMs(5);
            EXPECT_EQ(VcomStopReceive(bench.port), STATUS_SUCCESS);
            // The stop returns only when that timer expires, 50 ms after the delivery.
            EXPECT_EQ(NowMs(), sentAt + 50);
        },
        {sim::InstallValue::Dword(u"RxPollPeriod", 50)});
}

// The stop lands anywhere in the chain's move of held bytes and the read
// that follows it; seed 4 once sent that read just after the abort, which
// left it outstanding and the stop waiting for ever.
TEST(ReceiveEngineTest, StopRacingTheChainEndsItAndLosesNoByte)
{
    // Sixteen seeds vary the machine's scheduling so the stop lands at different points.
    for (std::uint64_t seed : simtest::CampaignSeeds(16)) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        WithOpenPort(
            [seed](ReceiveBench& bench) {
                FillRingAndHoldTail(bench, Stream(0, 4000), Stream(4000, 300));
                std::vector<UCHAR> received = bench.Drain(4096);
                // A delay of 0 to 11 ms moves the stop across the chain's move of the 204 held
                // bytes and the read after it.
                simtest::SleepMs(static_cast<LONGLONG>(seed % 12));
                EXPECT_EQ(VcomStopReceive(bench.port), STATUS_SUCCESS);
                ASSERT_TRUE(NT_SUCCESS(VcomStartReceive(bench.port)));
                // After the restart the 204 held bytes (300 − 96) must still enter, whether the
                // stop came before or after they moved.
                EXPECT_TRUE(bench.RingHolds(204, 50));
                const std::vector<UCHAR> rest = bench.Drain(4096);
                received.insert(received.end(), rest.begin(), rest.end());
                // No byte is lost or doubled: 4300 bytes in order.
                EXPECT_EQ(received, Stream(0, 4300));
            },
            ReadsOf(512), simtest::OptionsWithSeed(seed));
    }
}

TEST(ReceiveEngineTest, DeviceErrorEndsTheChainAndReadsAreNoLongerFed)
{
    WithOpenPort([](ReceiveBench& bench) {
        // Stalling the receive endpoint makes the next bulk-in read fail, ending the chain.
        bench.converter->StallEndpoint(usbdevices::ConverterDevice::kReceiveEndpoint);
        simtest::SleepMs(20);
        // The stopped event is signalled although RxStopped stays false: the chain ended on the
        // error, not on a stop.
        EXPECT_EQ(KeReadStateEvent(&bench.Port()->RxStoppedEvent), 1);
        EXPECT_FALSE(bench.Port()->RxStopped);
        bench.SetTimeouts(AnyByte(100));
        PortRead read(bench.port, 4);
        bench.Deliver({1, 2});
        // With no chain running the delivered bytes never reach the ring, so the 100-ms any-byte
        // read times out empty.
        EXPECT_EQ(read.Wait().status, STATUS_TIMEOUT);
        EXPECT_EQ(VcomStartReceive(bench.port), STATUS_SUCCESS) << "an ended chain starts only after a stop";
    });
}

TEST(ReceiveEngineTest, ClearingAFullRingOpensTheGateAndTheHeldBytesEnterNext)
{
    WithOpenPort(
        [](ReceiveBench& bench) {
            FillRingAndHoldTail(bench, Stream(0, 4000), Stream(4000, 300));
            // Clearing the full ring discards its 4096 bytes, the 96 of the tail that fit among
            // them.
            VcomClearRxRing(bench.port);
            EXPECT_EQ(bench.Port()->RxRing.Count, 0u);
            EXPECT_TRUE(bench.Port()->RxAccepting);
            ASSERT_TRUE(bench.RingHolds(204, 20));
            // Only the held bytes arrive, starting at stream position 4000 + 96 = 4096.
            EXPECT_EQ(bench.Drain(), Stream(4096, 204));
        },
        ReadsOf(512));
}

TEST(ReceiveEngineTest, RingIsNotMadeForAZeroQueueSize)
{
    simtest::RunOnMachine([] {
        ReceiveBench bench;
        // Each size is zeroed alone and restored before the next, so each refusal comes from that
        // one field.
        for (ULONG* size : {&bench.Port()->RxBufferSize, &bench.Port()->TxQueueSize}) {
            *size = 0;
            EXPECT_EQ(VcomAllocateRxRing(bench.port), STATUS_INVALID_PARAMETER);
            // A refused allocation leaves no ring behind.
            EXPECT_EQ(bench.Port()->RxRing.Size, 0u);
            *size = VCOM_DEFAULT_QUEUE_SIZE;
        }
    });
}

TEST(ReceiveEngineTest, EngineDoesNotStartWithoutATransferBufferOrWhilePoweredDown)
{
    simtest::RunOnMachine([] {
        ReceiveBench bench;
        PVCOM_DEVICE_EXTENSION port = bench.Port();
        // No transfer buffer has been allocated yet, so the start fails.
        EXPECT_EQ(VcomStartReceive(bench.port), STATUS_UNSUCCESSFUL);
        // RxReqSize is set before VcomAllocateRxTransferBuffer is called.
        port->RxReqSize = 64;
        ASSERT_EQ(VcomAllocateRxTransferBuffer(bench.port), STATUS_SUCCESS);
        port->PowerState = VcomPowerDown;
        EXPECT_EQ(VcomStartReceive(bench.port), STATUS_POWER_STATE_INVALID);
        // The power-state refusal leaves the engine marked stopped.
        EXPECT_TRUE(port->RxStopped);
        // Power and buffer are restored so the bench tears down from a normal state.
        port->PowerState = VcomPowerWorking;
        VcomFreeRxTransferBuffer(bench.port);
    });
}

// One RXFLAG case: the event character, the bytes delivered, and the event mask the wait must
// return.
struct FlagCase {
    std::string name;
    UCHAR eventChar;
    std::vector<UCHAR> bytes;
    ULONG events;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const FlagCase& c, std::ostream* out)
{
    *out << c.name;
}

class ReceiveFlagTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(ReceiveFlagTest, DeliveryReportsRxFlagExactlyWhenItHoldsTheEventCharacter)
{
    const FlagCase& c = GetParam();
    WithOpenPort([&](ReceiveBench& bench) {
        bench.Port()->Chars.EventChar = c.eventChar;
        ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG).status, STATUS_SUCCESS);
        auto wait = bench.WaitOnMask();
        bench.Deliver(c.bytes);
        EXPECT_EQ(wait->Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(wait->OutputUlong(), c.events);
        // The wait is completed with the serial priority boost.
        EXPECT_EQ(wait->priorityBoost, IO_SERIAL_INCREMENT);
    });
}

// The default event character 0 matches a 0 byte, while a set character 'x' ignores a 0 byte.
INSTANTIATE_TEST_SUITE_P(
    EventCharacter, ReceiveFlagTest,
    ::testing::Values(FlagCase{"DefaultZeroFoundInTheBytes", 0, {5, 0, 6}, SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG},
                      FlagCase{"DefaultZeroAbsent", 0, {5, 6, 7}, SERIAL_EV_RXCHAR},
                      FlagCase{"SetCharacterAsLastByte", 'x', {'a', 'b', 'x'}, SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG},
                      FlagCase{"SetCharacterAbsentThoughZeroIsThere", 'x', {'a', 0, 'b'}, SERIAL_EV_RXCHAR}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return info.param.name; });

TEST(ReceiveEventTest, RxFlagOfHeldBytesIsReportedWhenTheyEnterTheRing)
{
    WithOpenPort(
        [](ReceiveBench& bench) {
            bench.Port()->Chars.EventChar = 'x';
            std::vector<UCHAR> tail(200, 'b');
            tail[150] = 'x';  // beyond the 96 bytes that fit
            // Of the 200-byte tail, 96 fit and 104 are held, so the 'x' at index 150 is among the
            // held bytes.
            FillRingAndHoldTail(bench, std::vector<UCHAR>(4000, 'a'), tail);
            ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_RXFLAG).status, STATUS_SUCCESS);
            auto wait = bench.WaitOnMask();
            // Thirty ms covers several polls, but the ring is full, so the held 'x' cannot enter.
            simtest::SleepMs(30);
            EXPECT_FALSE(wait->Completed()) << "RXFLAG for a byte that has not entered the ring";
            // Draining makes room; the held bytes enter, and the 'x' among them completes the
            // wait.
            bench.Drain(4096);
            EXPECT_EQ(wait->Wait().status, STATUS_SUCCESS);
            EXPECT_EQ(wait->OutputUlong(), SERIAL_EV_RXFLAG);
        },
        ReadsOf(1024));
}

TEST(ReceiveEventTest, Rx80FullIsJudgedOnTheFillLevelBeforeADelivery)
{
    WithOpenPort(
        [](ReceiveBench& bench) {
            // A low XoffLimit keeps the gate open past 80 %.
            bench.Port()->HandFlow.XoffLimit = 64;
            // 3236 is below 80 % of 4096 (3276.8).
            bench.Deliver(Stream(0, 3236));  // 79 %
            ASSERT_TRUE(bench.RingHolds(3236));
            ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_RX80FULL).status, STATUS_SUCCESS);
            auto wait = bench.WaitOnMask();
            // This delivery takes the ring above 80 %, but it is judged on the 3236 held before
            // it, so no event.
            bench.Deliver(Stream(3236, 450));  // to 90 %, judged at 79 %
            ASSERT_TRUE(bench.RingHolds(3686));
            EXPECT_FALSE(wait->Completed());
            // Now the fill before the delivery, 3686, is above 80 %, so RX80FULL fires.
            bench.Deliver(Stream(3686, 1));  // judged at 90 %
            EXPECT_EQ(wait->Wait().status, STATUS_SUCCESS);
            EXPECT_EQ(wait->OutputUlong(), SERIAL_EV_RX80FULL);
        },
        ReadsOf(512));
}

TEST(ReceiveEventTest, ReadOutstandingWithLittleRoomLeftTakesWhatFitsAndTheRestFollows)
{
    WithOpenPort(
        [](ReceiveBench& bench) {
            // A 512-byte read carries the whole 300-byte tail, yet only 96 bytes fit; the other
            // 204 must be held and follow in order.
            FillRingAndHoldTail(bench, Stream(0, 4000), Stream(4000, 300));
            EXPECT_EQ(DrainFullRingThenHeldBytes(bench, 204), Stream(0, 4300));
        },
        ReadsOf(512));
}

}  // namespace
}  // namespace vcomtest
