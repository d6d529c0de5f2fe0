// The time-outs through the serial requests: the read mode each set of read
// time-outs is classified as, the combination refused, and the total
// time-out of the read in progress counted anew from the new values.
#include "control_test_bench.h"

#include <gtest/gtest.h>

#include <optional>

using namespace simtest;
using namespace vcomtest;

namespace {

// The all-ones value that the classification rows use.
constexpr ULONG kMax = MAXULONG;

// One row: read interval, multiplier and constant, and the mode they are classified as. nullopt
// means the request fails with STATUS_INVALID_PARAMETER.
struct ClassCase {
    ULONG interval;
    ULONG multiplier;
    ULONG constant;
    std::optional<LONG> mode;  // none: refused
};

// Interval MAXULONG with multiplier and constant 0 gives immediate. Interval and multiplier
// MAXULONG give any-byte when the constant is from 1 to MAXULONG-1, timed when it is 0, and are
// refused when it is MAXULONG. All zeros give untimed, and every other mix is timed, e.g. interval
// 10 alone.
const ClassCase kClassCases[] = {
    {kMax, 0, 0, VCOM_READ_IMMEDIATE},
    {kMax, kMax, 1, VCOM_READ_ANY_BYTE},
    {kMax, kMax, kMax - 1, VCOM_READ_ANY_BYTE},
    {kMax, kMax, 0, VCOM_READ_TIMED},
    {kMax, kMax, kMax, std::nullopt},
    {0, 0, 0, VCOM_READ_UNTIMED},
    {0, 0, 1, VCOM_READ_TIMED},
    {0, kMax, kMax, VCOM_READ_TIMED},
    {kMax, 1, 0, VCOM_READ_TIMED},
    {kMax, 0, kMax, VCOM_READ_TIMED},
    {10, 0, 0, VCOM_READ_TIMED},
    {kMax - 1, kMax, 5, VCOM_READ_TIMED},
};

}  // namespace

// The write time-outs are stored beside them as they came.
TEST(SerialTimeouts, ReadTimeoutsAreClassifiedIntoTheirModeWhenSet)
{
    RunOnMachine([] {
        ControlBench bench;
        // The write time-outs 7 and 8 differ from the 3 and 4 sent, so the read-back shows whether
        // the write pair was replaced or kept.
        const SERIAL_TIMEOUTS before{0, 0, 0, 7, 8};
        for (const ClassCase& item : kClassCases) {
            // Each row resets the stored time-outs and mode directly. A refused row is then seen
            // leaving these values, not those of the row before.
            bench.Port()->Timeouts = before;
            bench.Port()->ReadTimeoutMode = VCOM_READ_UNTIMED;
            const SERIAL_TIMEOUTS timeouts{item.interval, item.multiplier, item.constant, 3, 4};
            const RequestOutcome outcome = bench.Send(IOCTL_SERIAL_SET_TIMEOUTS, BytesOf(timeouts));
            const std::string name = std::to_string(item.interval) + "/" + std::to_string(item.multiplier) + "/" +
                                     std::to_string(item.constant);
            EXPECT_EQ(outcome.status, item.mode ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER) << name;
            EXPECT_EQ(bench.Port()->ReadTimeoutMode, item.mode.value_or(VCOM_READ_UNTIMED)) << name;
            // The whole structure is compared byte for byte, write fields included.
            EXPECT_EQ(BytesOf(bench.Query<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS)),
                      BytesOf(item.mode ? timeouts : before))
                << name;
        }
    });
}

namespace {

// One row: the new read time-outs and the milliseconds from setting them until the read ends with
// STATUS_TIMEOUT. nullopt means the read must still be waiting.
struct RearmCase {
    const char* name;
    ReadTimeouts timeouts;
    std::optional<LONGLONG> completesAfterMs;  // after the new values were set; none: waits on
};

// The read has already waited 400 ms of a 1000-ms total. A new constant of 300 ends it 300 ms
// after the change, not at the old deadline. The multiplier row gives 10 ms × 10 bytes + 50 = 150.
const RearmCase kRearmCases[] = {
    {"AShorterConstant", Timed(0, 0, 300), 300},
    {"ALongerConstant", Timed(0, 0, 2000), 2000},
    {"AMultiplierCountsTheReadsLength", Timed(0, 10, 50), 150},
    {"AnyByteTakesItsConstantAlone", AnyByte(200), 200},
    // The deadline of the old values must not end a read the new ones let wait.
    {"UntimedLeavesTheReadWaiting", Untimed(), std::nullopt},
    {"TimedWithoutATotalLeavesTheReadWaiting", Timed(5000, 0, 0), std::nullopt},
};

}  // namespace

TEST(SerialTimeouts, TheReadInProgressIsTimedFromTheNewValues)
{
    // Each row gets a freshly opened port.
    for (const RearmCase& item : kRearmCases) {
        WithOpenPort([&](ReceiveBench& bench) {
            const SERIAL_TIMEOUTS first{0, 0, 1000, 0, 0};
            ASSERT_EQ(PortControl(bench.port, IOCTL_SERIAL_SET_TIMEOUTS, BytesOf(first), 0).Finish().status,
                      STATUS_SUCCESS);
            // A 10-byte read with no data arriving, so it stays pending.
            PortRead read(bench.port, 10);
            ASSERT_EQ(read.sent, STATUS_PENDING);
            SleepMs(400);
            const SERIAL_TIMEOUTS next{item.timeouts.interval, item.timeouts.multiplier, item.timeouts.constant, 0,
                                       0};
            // Taken before the set request, so the measured delay counts from the moment the new
            // values were sent.
            const LONGLONG setAt = NowMs();
            ASSERT_EQ(PortControl(bench.port, IOCTL_SERIAL_SET_TIMEOUTS, BytesOf(next), 0).Finish().status,
                      STATUS_SUCCESS);
            if (item.completesAfterMs) {
                EXPECT_EQ(read.Wait().status, STATUS_TIMEOUT) << item.name;
                // completedAt is in simulated time units and is converted to milliseconds.
                EXPECT_EQ(static_cast<LONGLONG>(read.completedAt / sim::kMillisecond) - setAt, *item.completesAfterMs)
                    << item.name;
            } else {
                // 3000 ms is well past the old deadline, which had 600 ms left.
                SleepMs(3000);
                EXPECT_FALSE(read.Completed()) << item.name;
                // Purging ends the waiting read, and STATUS_CANCELLED proves that no time-out had
                // ended it first.
                VcomPurgeReads(bench.port);
                EXPECT_EQ(read.Wait().status, STATUS_CANCELLED) << item.name;
            }
        });
    }
}
