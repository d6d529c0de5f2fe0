// Reads on the port under each read mode: when they complete, with which
// status, how many bytes and which priority boost, to the millisecond of
// virtual time.
#include "receive_test_bench.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace vcomtest {
namespace {

// One delivery during a read: `count` further bytes of the same stream, handed to the port `atMs`
// after the read was sent.
struct Arrival {
    LONGLONG atMs;  // after the read was sent
    ULONG count;
};

// Each case lists its time-outs, the bytes delivered before the read is sent, the read's length,
// the deliveries made while it waits, and the outcome expected: status, byte count and completion
// time in ms after sending.
struct ReadModeCase {
    std::string name;
    ReadTimeouts timeouts;
    ULONG alreadyInRing;
    ULONG length;
    std::vector<Arrival> arrivals;
    NTSTATUS status;
    ULONG bytes;
    LONGLONG completesAtMs;
};

// Lets gtest print a failing case by its name.
void PrintTo(const ReadModeCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<ReadModeCase> ReadModeCases()
{
    // Times follow from Timed(interval, multiplier, constant): for example Timed(0, 10, 100) with
    // length 10 gives 10 * 10 + 100 = 200 ms, so four bytes at 30 ms time out with 4 at 200;
    // Timed(20, 0, 0) with bytes at 100 and 110 ends 20 ms after the last, at 130.
    return {
        {"ImmediateOnEmptyRingReturnsNothingAtOnce", Immediate(), 0, 10, {}, STATUS_SUCCESS, 0, 0},
        {"ImmediateReturnsWhatTheRingHolds", Immediate(), 4, 10, {}, STATUS_SUCCESS, 4, 0},
        {"AnyByteTimesOutEmptyAfterItsConstant", AnyByte(200), 0, 10, {}, STATUS_TIMEOUT, 0, 200},
        {"AnyByteCompletesRightAfterTheFirstDelivery", AnyByte(200), 0, 10, {{50, 3}}, STATUS_SUCCESS, 3, 50},
        {"AnyByteTakesBytesAlreadyInTheRingAtOnce", AnyByte(200), 2, 10, {}, STATUS_SUCCESS, 2, 0},
        {"TimedTotalIsLengthTimesMultiplierPlusConstant", Timed(0, 10, 100), 0, 10, {{30, 4}}, STATUS_TIMEOUT, 4,
         200},
        {"TimedTakesTheRingsBytesAndWaitsForTheRest", Timed(0, 10, 100), 4, 10, {{40, 6}}, STATUS_SUCCESS, 10, 40},
        {"TimedIntervalWaitsForTheFirstByteThenEndsAfterAGap", Timed(20, 0, 0), 0, 10, {{100, 3}, {110, 2}},
         STATUS_TIMEOUT, 5, 130},
        {"TimedIntervalRestartsWithEachDelivery", Timed(20, 0, 1000), 0, 10, {{5, 1}, {20, 1}, {35, 1}},
         STATUS_TIMEOUT, 3, 55},
        {"TimedTotalEndsAReadWhoseIntervalKeepsBeingMet", Timed(20, 0, 30), 0, 10, {{10, 1}, {25, 1}},
         STATUS_TIMEOUT, 2, 30},
        {"UntimedCompletesOnlyWhenFull", Untimed(), 0, 100, {{10, 60}, {500, 40}}, STATUS_SUCCESS, 100, 500},
        {"UntimedReadTheRingCanFillCompletesAtOnce", Untimed(), 10, 10, {}, STATUS_SUCCESS, 10, 0},
    };
}

class ReadModeTest : public ::testing::TestWithParam<ReadModeCase> {};

TEST_P(ReadModeTest, CompletesAtItsTimeWithItsStatusAndBytes)
{
    const ReadModeCase& c = GetParam();
    WithOpenPort([&](ReceiveBench& bench) {
        bench.SetTimeouts(c.timeouts);
        // Every delivery takes the next slice of this one stream, so whatever the read returns
        // must be a prefix of it.
        std::vector<UCHAR> stream = simtest::Bytes(200);
        std::size_t sent = 0;
        auto send = [&](ULONG count) {
            bench.Deliver(std::vector<UCHAR>(stream.begin() + static_cast<std::ptrdiff_t>(sent),
                                             stream.begin() + static_cast<std::ptrdiff_t>(sent + count)));
            sent += count;
        };
        // The ring is filled and checked before the clock starts, so this wait is not counted in
        // the completion time.
        send(c.alreadyInRing);
        ASSERT_TRUE(bench.RingHolds(c.alreadyInRing));

        const LONGLONG start = NowMs();
        PortRead read(bench.port, c.length);
        for (const Arrival& arrival : c.arrivals) {
            // Sleeps to an absolute offset from `start`, so delays from earlier deliveries do not
            // add up.
            simtest::SleepMs(start + arrival.atMs - NowMs());
            send(arrival.count);
        }
        const RequestOutcome outcome = read.Wait();
        const LONGLONG completedAfter = NowMs() - start;

        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.information, c.bytes);
        EXPECT_EQ(completedAfter, c.completesAtMs);
        // Only a successful read gets the serial boost; a time-out gets none, even one that
        // returns bytes.
        EXPECT_EQ(read.priorityBoost, c.status == STATUS_SUCCESS ? IO_SERIAL_INCREMENT : IO_NO_INCREMENT);
        EXPECT_EQ(read.Data(), std::vector<UCHAR>(stream.begin(), stream.begin() + c.bytes));
        // The read must be completed exactly once, not once by a timer and again by a delivery.
        EXPECT_EQ(read.completions, 1);
    });
}

// Names each instance after its case so it can be run and reported alone.
INSTANTIATE_TEST_SUITE_P(ReadModes, ReadModeTest, ::testing::ValuesIn(ReadModeCases()),
                         [](const ::testing::TestParamInfo<ReadModeCase>& info) { return info.param.name; });

TEST(ReadRequestTest, ReadWithoutLengthOrBufferFailsAsInvalidParameter)
{
    WithOpenPort([](ReceiveBench& bench) {
        // A zero-length read fails on its own, before any wait.
        PortRead empty(bench.port, 0);
        EXPECT_EQ(empty.Finish().status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(empty.Finish().information, 0u);

        // The reverse case: a length of 8 but no system buffer.
        ClientIrp noBuffer(bench.port, IRP_MJ_READ, nullptr, IrpBuffers{},
                           [](PIRP, PIO_STACK_LOCATION location) { location->Parameters.Read.Length = 8; });
        EXPECT_EQ(noBuffer.Finish().status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(noBuffer.Finish().information, 0u);
    });
}

TEST(ReadRequestTest, ReadOnARemovedPortIsRefusedAsDeletePending)
{
    WithOpenPort([](ReceiveBench& bench) {
        bench.Deliver({1, 2, 3});
        ASSERT_TRUE(bench.RingHolds(3));
        // Set directly on the port, then cleared as soon as the read has finished, so the rest of
        // the run sees a present device.
        bench.Port()->SurpriseRemoved = TRUE;
        PortRead read(bench.port, 3);
        const RequestOutcome outcome = read.Finish();
        bench.Port()->SurpriseRemoved = FALSE;
        EXPECT_EQ(outcome.status, STATUS_DELETE_PENDING);
        EXPECT_EQ(outcome.information, 0u);
        EXPECT_EQ(bench.Port()->RxRing.Count, 3u) << "a refused read took bytes";
    });
}

TEST(ReadRequestTest, HugeTotalTimeoutWaitsLongInsteadOfExpiringAtOnce)
{
    WithOpenPort([](ReceiveBench& bench) {
        // The total here is 4 MiB times MAXULONG plus MAXULONG, far more than 32 bits can hold;
        // the read must still be waiting after 60 s of virtual time, and is then cancelled so it
        // ends.
        bench.SetTimeouts(Timed(0, MAXULONG, MAXULONG));
        const ULONG fourMiB = 4 * 1024 * 1024;
        PortRead read(bench.port, fourMiB);
        simtest::SleepMs(60'000);
        EXPECT_FALSE(read.Completed()) << "the total time-out overflowed into a short one";
        IoCancelIrp(read.irp);
        EXPECT_EQ(read.Wait().status, STATUS_CANCELLED);
    });
}

}  // namespace
}  // namespace vcomtest
