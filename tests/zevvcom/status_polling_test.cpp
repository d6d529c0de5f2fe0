// Control-line status polling on the converter: the far end's output lines
// reach ModemStatus through the status pipe, each change raising its line
// events on both edges; a port without a status pipe reports the lines on.
#include "transmit_test_bench.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace vcomtest {
namespace {

constexpr ULONG kLineEvents = SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_RING;

struct LineChange {
    usbdevices::InputLines lines;
    ULONG modemStatus;
    ULONG events;
};

std::ostream& operator<<(std::ostream& out, const LineChange& c)
{
    return out << "cts " << c.lines.cts << " dsr " << c.lines.dsr << " dcd " << c.lines.dcd << " ri " << c.lines.ri;
}

// Drives the far end's lines and waits for the events the change raises.
ULONG ChangeLines(TransmitBench& bench, usbdevices::InputLines lines)
{
    auto wait = bench.WaitOnMask();
    bench.farEnd->SetLines(lines);
    EXPECT_TRUE(simtest::WaitUntil([&] { return wait->Completed(); }, 100));
    return wait->OutputUlong();
}

class LineChangeTest : public ::testing::TestWithParam<LineChange> {};

// From the ready far end (CTS, DSR, DCD on: status byte 0x07).
TEST_P(LineChangeTest, ChangedLinesReachModemStatusWithTheirEvents)
{
    const LineChange c = GetParam();
    WithTransmitPort(
        [&](TransmitBench& bench) {
            EXPECT_EQ(bench.InitialStatus(), STATUS_SUCCESS);
            EXPECT_EQ(bench.Port()->ModemStatus, 0xB0u);
            ASSERT_EQ(bench.SetWaitMask(kLineEvents).status, STATUS_SUCCESS);
            EXPECT_EQ(ChangeLines(bench, c.lines), c.events);
            EXPECT_EQ(bench.Port()->ModemStatus, c.modemStatus);
            // And back: the same lines change again, on the other edge.
            EXPECT_EQ(ChangeLines(bench, {true, true, true, false}), c.events);
            EXPECT_EQ(bench.Port()->ModemStatus, 0xB0u);
        },
        WithStatusPipe());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineChangeTest,
    ::testing::Values(LineChange{{false, true, true, false}, 0xA0, SERIAL_EV_CTS},
                      LineChange{{true, false, true, false}, 0x90, SERIAL_EV_DSR},
                      // Status byte 0x0B after 0x07.
                      LineChange{{true, true, false, true}, 0x70, SERIAL_EV_RLSD | SERIAL_EV_RING},
                      LineChange{{false, false, false, false}, 0x00, SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD}));

// The lines as a program reads them, through IOCTL_SERIAL_GET_MODEMSTATUS.
ULONG ModemStatusAsRead(TransmitBench& bench)
{
    PortControl query(bench.port, IOCTL_SERIAL_GET_MODEMSTATUS, {}, sizeof(ULONG));
    EXPECT_EQ(query.Finish().status, STATUS_SUCCESS);
    return query.OutputUlong();
}

// A program that reads the lines and then waits for their next change must
// not be told later of the change it has already read: the status chain
// sets the lines and reports their events in one step, so a wait started
// once the new lines show ends at once with their events. The program reads
// the lines without pause, over seeds with preemption, so that it reads
// them in the middle of the chain's completion; time skips let the bus go
// on meanwhile.
TEST(StatusPollingTest, OnceTheNewLinesShowTheirEventsAreAlreadyReported)
{
    for (std::uint64_t seed : simtest::CampaignSeeds(16)) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        sim::MachineOptions options = simtest::OptionsWithSeed(seed, 0.5);
        WithTransmitPort(
            [](TransmitBench& bench) {
                ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_CTS).status, STATUS_SUCCESS);
                bool cts = true;
                for (int change = 1; change <= 16; ++change) {
                    cts = !cts;
                    const ULONG lines = cts ? 0xB0u : 0xA0u;
                    bench.farEnd->SetLines({cts, true, true, false});
                    for (int reads = 0; ModemStatusAsRead(bench) != lines; ++reads) {
                        ASSERT_LT(reads, 100'000) << "change " << change << ": the lines never showed";
                    }
                    auto wait = bench.WaitOnMask();
                    EXPECT_TRUE(wait->Completed()) << "change " << change << ": the wait did not end at once";
                    EXPECT_TRUE(simtest::WaitUntil([&] { return wait->Completed(); }, 100));
                    EXPECT_EQ(wait->OutputUlong(), static_cast<ULONG>(SERIAL_EV_CTS)) << "change " << change;
                }
            },
            WithStatusPipe(0), options);
    }
}

TEST(StatusPollingTest, UpperBitsOfTheStatusByteAreIgnored)
{
    WithTransmitPort(
        [](TransmitBench& bench) {
            bench.converter->QueueRawIn(usbdevices::ConverterDevice::kStatusEndpoint, {0xF3});
            EXPECT_TRUE(simtest::WaitUntil([&] { return bench.Port()->ModemStatus == 0x30; }, 100));
        },
        WithStatusPipe());
}

TEST(StatusPollingTest, TheSameStatusAgainRaisesNoEventButExaminesTheWait)
{
    WithTransmitPort(
        [](TransmitBench& bench) {
            ASSERT_EQ(bench.SetWaitMask(kLineEvents | SERIAL_EV_RXCHAR).status, STATUS_SUCCESS);
            auto wait = bench.WaitOnMask();
            bench.converter->QueueRawIn(usbdevices::ConverterDevice::kStatusEndpoint, {0x07});
            simtest::SleepMs(50);
            EXPECT_FALSE(wait->Completed());
            EXPECT_EQ(bench.Port()->ModemStatus, 0xB0u);
            // An event reported without examining the wait is found at the
            // next status byte, even an unchanged one.
            VcomReportEvents(bench.port, SERIAL_EV_RXCHAR);
            bench.converter->QueueRawIn(usbdevices::ConverterDevice::kStatusEndpoint, {0x07});
            EXPECT_TRUE(simtest::WaitUntil([&] { return wait->Completed(); }, 50));
            EXPECT_EQ(wait->OutputUlong(), SERIAL_EV_RXCHAR);
        },
        WithStatusPipe());
}

TEST(StatusPollingTest, ReadsFollowEachStatusByteAfterThePollPeriod)
{
    WithTransmitPort(
        [](TransmitBench& bench) {
            // One poll period after the open's read, a read is in flight
            // and takes the byte of a change as the bus brings it.
            simtest::SleepMs(10);
            bench.farEnd->SetLines({false, true, true, false});
            ASSERT_TRUE(simtest::WaitUntil([&] { return bench.Port()->ModemStatus == 0xA0; }, 2));
            const LONGLONG takenAt = NowMs();
            // The next read goes down one poll period later and takes the
            // change that came meanwhile.
            bench.farEnd->SetLines({true, true, true, false});
            simtest::SleepMs(8);
            EXPECT_EQ(bench.Port()->ModemStatus, 0xA0u) << "read again before the poll period ended";
            EXPECT_TRUE(simtest::WaitUntil([&] { return bench.Port()->ModemStatus == 0xB0; }, 4));
            EXPECT_GE(NowMs() - takenAt, 9);
        },
        WithStatusPipe(10));
}

TEST(StatusPollingTest, PortWithoutStatusPipeReportsTheLinesOnForGood)
{
    WithTransmitPort(
        [](TransmitBench& bench) {
            EXPECT_EQ(bench.Port()->ModemStatus, 0xB0u);
            ASSERT_EQ(bench.SetWaitMask(kLineEvents).status, STATUS_SUCCESS);
            auto wait = bench.WaitOnMask();
            bench.farEnd->SetLines({false, false, false, true});
            simtest::SleepMs(100);
            EXPECT_FALSE(wait->Completed());
            EXPECT_EQ(bench.Port()->ModemStatus, 0xB0u);
            VcomCompletePendingWait(bench.port);
            wait->Wait();
        },
        WithStatusPipe(-1));
}

TEST(StatusPollingTest, AfterADeviceErrorModemStatusStaysUntilPollingRestarts)
{
    WithTransmitPort(
        [](TransmitBench& bench) {
            bench.converter->StallEndpoint(usbdevices::ConverterDevice::kStatusEndpoint);
            bench.farEnd->SetLines({false, true, true, false});
            simtest::SleepMs(50);
            EXPECT_EQ(bench.Port()->ModemStatus, 0xB0u);
            EXPECT_FALSE(bench.Port()->StatusStopped) << "a failed read ends the chain without a stop";
            // A stop and start: the stop's pipe reset clears the halt, and
            // enabling answers the first read with the current lines.
            ASSERT_EQ(VcomStopStatusPolling(bench.port), STATUS_SUCCESS);
            ASSERT_EQ(VcomStartStatusPolling(bench.port), STATUS_SUCCESS);
            bench.farEnd->SetLines({false, false, true, false});
            EXPECT_TRUE(simtest::WaitUntil([&] { return bench.Port()->ModemStatus == 0x80; }, 100));
        },
        WithStatusPipe());
}

TEST(StatusPollingTest, StopEndsTheChainWhateverItIsDoing)
{
    for (std::uint64_t seed : simtest::CampaignSeeds()) {
        for (LONG period : {0, 1, 10}) {
            WithTransmitPort(
                [&](TransmitBench& bench) {
                    bench.farEnd->SetLines({false, true, true, false});
                    simtest::SleepMs(static_cast<LONGLONG>(seed % 3));
                    EXPECT_EQ(VcomStopStatusPolling(bench.port), STATUS_SUCCESS) << "seed " << seed;
                    EXPECT_TRUE(bench.Port()->StatusStopped);
                },
                WithStatusPipe(period), simtest::OptionsWithSeed(seed));
        }
    }
}

}  // namespace
}  // namespace vcomtest
