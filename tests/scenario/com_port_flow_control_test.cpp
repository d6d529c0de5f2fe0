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
    for (TransmitMode transmit : {TransmitMode::Direct, TransmitMode::Buffered}) {
        SCOPED_TRACE(transmit == TransmitMode::Direct ? "direct transmit" : "buffered transmit");
        RunOnMachine([transmit] {
            ConverterMachine bench(PortSetup{FarEndKind::ByteStream, transmit});
            HANDLE port = ConverterMachine::OpenPort(ConverterMachine::kComPath, true);
            ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
            UseRtsCtsHandshake(port);
            bench.stream->SetLines({false, true, true, false});
            PendingRequest write;
            write.buffer = StreamBytes(0, 2000);
            ASSERT_TRUE(write.Started(win32::WriteFile(port, write.buffer.data(), 2000, nullptr, &write.overlapped)));
            SleepMs(100);
            EXPECT_EQ(bench.stream->Available(), 0u) << "sent while CTS was off";
            if (transmit == TransmitMode::Direct) {
                EXPECT_FALSE(write.Ended());
            }
            bench.stream->SetLines({true, true, true, false});
            EXPECT_TRUE(write.Finish(port));
            EXPECT_EQ(write.moved, 2000u);
            EXPECT_EQ(ReceivedByFarEnd(bench, port, 2000), write.buffer);
            bench.CloseAndUnplug(port);
        });
    }
}

// The reader starts only after the writer has sent far more than the
// port's buffer and the converter's FIFO hold: the full buffer stops the
// port reading from the device, the converter's full FIFO drops RTS, the
// plug turns that into CTS off, and the converter's transmitter, then the
// bus, then the writes wait.
TEST(ComPortFlowControl, AReaderFallingBehindHoldsTheWriterThroughThePlug)
{
    constexpr std::size_t kTotal = 20'000;
    for (TransmitMode transmit : {TransmitMode::Direct, TransmitMode::Buffered}) {
        SCOPED_TRACE(transmit == TransmitMode::Direct ? "direct transmit" : "buffered transmit");
        RunOnMachine([transmit] {
            ConverterMachine bench(PortSetup{FarEndKind::LoopbackPlug, transmit});
            HANDLE port = ConverterMachine::OpenPort(ConverterMachine::kComPath, true);
            ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
            UseRtsCtsHandshake(port);
            bool written = false;
            bench.machine.CreateThread("writer", [&] { written = WriteAll(port, StreamBytes(0, kTotal)); });
            SleepMs(500);
            EXPECT_FALSE(written) << "the writer was not held back";
            EXPECT_TRUE(ReadAvailable(port, kTotal, 10'000) == StreamBytes(0, kTotal));
            EXPECT_TRUE(WaitUntil([&] { return written; }));
            EXPECT_EQ(bench.converter->Counters().overruns, 0u);
            bench.CloseAndUnplug(port);
        });
    }
}

}  // namespace
