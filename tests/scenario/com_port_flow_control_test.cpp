// Hardware flow control end to end through "\\.\COM5": with RTS/CTS
// handshaking a peer that drops CTS holds the port's output, and through
// the loopback plug a reader that falls behind holds the writer back, so
// that no byte is lost, in both transmit modes.
#include "scenario_bench.h"

using namespace simtest;
using namespace scenario;

namespace {

void UseRtsCtsHandshake(HANDLE port)
{
    win32::DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    ASSERT_TRUE(win32::GetCommState(port, &dcb));
    dcb.fOutxCtsFlow = 1;
    dcb.fRtsControl = win32::RTS_CONTROL_HANDSHAKE;
    ASSERT_TRUE(win32::SetCommState(port, &dcb)) << win32::GetLastError();
}

TEST(ComPortFlowControl, APeerDroppingCtsHoldsTheOutputUntilItRaisesIt)
{
    OnPorts(EveryTransmitMode(FarEndKind::ByteStream), [](ConverterMachine& bench, HANDLE port) {
        UseRtsCtsHandshake(port);
        bench.stream->SetLines({false, true, true, false});
        PendingRequest write;
        ASSERT_TRUE(write.StartWrite(port, StreamBytes(0, 2000)));
        SleepMs(100);
        EXPECT_EQ(bench.stream->Available(), 0u) << "sent while CTS was off";
        if (bench.transmit == TransmitMode::Direct) {
            EXPECT_FALSE(write.Ended());
        }
        bench.stream->SetLines({true, true, true, false});
        EXPECT_TRUE(write.Finish(port));
        EXPECT_EQ(write.moved, 2000u);
        EXPECT_EQ(ReceivedByFarEnd(bench, port, 2000), write.buffer);
    });
}

// The reader starts only after the writer has sent far more than the
// port's buffer and the converter's FIFO hold: the full buffer stops the
// port reading from the device, the converter's full FIFO drops RTS, the
// plug turns that into CTS off, and the converter's transmitter, then the
// bus, then the writes wait.
TEST(ComPortFlowControl, AReaderFallingBehindHoldsTheWriterThroughThePlug)
{
    constexpr std::size_t kTotal = 20'000;
    OnPorts(EveryTransmitMode(FarEndKind::LoopbackPlug), [](ConverterMachine& bench, HANDLE port) {
        UseRtsCtsHandshake(port);
        bool written = false;
        bench.machine.CreateThread("writer", [&] { written = WriteAll(port, StreamBytes(0, kTotal)); });
        SleepMs(500);
        EXPECT_FALSE(written) << "the writer was not held back";
        EXPECT_TRUE(ReadAvailable(port, kTotal, 10'000) == StreamBytes(0, kTotal));
        EXPECT_TRUE(WaitUntil([&] { return written; }));
        EXPECT_EQ(bench.converter->Counters().overruns, 0u);
    });
}

}  // namespace
