// The converter pulled out while an application is in the middle of a read
// or a write on "\\.\COM5": the request ends, later requests are refused,
// the close still works and lets the stack go, and nothing is left behind
// (the machine's shutdown checks count handles, requests, pool and the
// device-map values of the port).
#include "scenario_bench.h"

using namespace simtest;
using namespace scenario;

namespace {

// After the converter left with the handle open: requests are refused as
// the port is being removed, and the close lets the stack and its names go.
void ExpectRefusalsAndACleanClose(ConverterMachine& bench, HANDLE port)
{
    const win32::DWORD deletePending = win32::RtlNtStatusToDosError(STATUS_DELETE_PENDING);
    PendingRequest write;
    if (write.StartWrite(port, StreamBytes(0, 10))) {
        EXPECT_FALSE(write.Finish(port));
        EXPECT_EQ(write.error, deletePending);
    } else {
        EXPECT_EQ(win32::GetLastError(), deletePending);
    }
    win32::DWORD events = 0;
    EXPECT_TRUE(win32::SetCommMask(port, win32::EV_RXCHAR));
    EXPECT_FALSE(win32::WaitCommEvent(port, &events, nullptr));
    EXPECT_EQ(win32::GetLastError(), deletePending);
    bench.CloseAndUnplug(port);
}

// The seeded moments at which the converter leaves, in milliseconds after
// the request started.
LONGLONG UnplugDelayMs(std::uint64_t seed)
{
    return 5 + static_cast<LONGLONG>(seed % 7) * 13;
}

// A read that waits to be full has taken part of what it wants when the
// converter leaves: nothing more can come, so it ends cancelled, and a wait
// parked beside it ends with no event, as at a close.
TEST(ComPortUnplug, InTheMiddleOfAReadTheReadAndTheWaitEnd)
{
    for (const PortSetup& setup : EveryFarEndAndTransmitMode()) {
        SCOPED_TRACE(Describe(setup));
        ForEachSeed(4, [&](std::uint64_t seed) {
            ConverterMachine bench(setup);
            HANDLE port = ConverterMachine::OpenPort(ConverterMachine::kComPath, true);
            ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
            ParkedWaitAndRead parked(port, 100);
            PendingRequest& wait = parked.wait;
            PendingRequest& read = parked.read;
            DeliverToPort(bench, port, StreamBytes(0, 40));
            SleepMs(UnplugDelayMs(seed));
            ASSERT_FALSE(read.Ended()) << "the read is still missing 60 bytes";

            bench.host.Unplug(1);
            EXPECT_FALSE(read.Finish(port)) << "a read cut short by the unplug";
            EXPECT_EQ(read.error, win32::ERROR_OPERATION_ABORTED);
            EXPECT_EQ(read.moved, 0u);
            EXPECT_TRUE(wait.Finish(port));
            EXPECT_EQ(wait.moved, 0u) << "released with no events, as at a close";
            ExpectRefusalsAndACleanClose(bench, port);
        });
    }
}

// A write on a paced line is on its way when the converter leaves: it
// ends (a direct write with the failure of its transfer; a buffered one
// once its last bytes are in the transmit ring, whose failed transfers
// count as sent), and the peer got no more than a prefix of it.
TEST(ComPortUnplug, InTheMiddleOfAWriteTheWriteEnds)
{
    for (PortSetup setup : EveryFarEndAndTransmitMode()) {
        SCOPED_TRACE(Describe(setup));
        setup.options.paced = true;
        ForEachSeed(4, [&](std::uint64_t seed) {
            ConverterMachine bench(setup);
            HANDLE port = ConverterMachine::OpenPort(ConverterMachine::kComPath, true);
            ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
            // 9600 baud, 8N1: a character a millisecond and a bit.
            PendingRequest write;
            ASSERT_TRUE(write.StartWrite(port, StreamBytes(0, 6000)));
            ASSERT_TRUE(WaitUntil([&] { return bench.converter->Counters().transmitted > 0; }));
            SleepMs(UnplugDelayMs(seed));
            EXPECT_FALSE(write.Ended()) << "6000 bytes at 9600 baud take seconds, and the ring holds 4096";

            bench.host.Unplug(1);
            const bool succeeded = write.Finish(port);
            if (setup.transmit == TransmitMode::Direct) {
                EXPECT_FALSE(succeeded) << "a write cut short by the unplug";
                EXPECT_EQ(write.error, win32::ERROR_DEVICE_NOT_CONNECTED);
                EXPECT_LT(write.moved, 6000u);
            }
            if (bench.stream != nullptr) {
                const std::vector<UCHAR> got = bench.stream->Take();
                EXPECT_LT(got.size(), 6000u);
                EXPECT_TRUE(std::equal(got.begin(), got.end(), write.buffer.begin())) << "not a prefix";
            }
            ExpectRefusalsAndACleanClose(bench, port);
        });
    }
}

}  // namespace
