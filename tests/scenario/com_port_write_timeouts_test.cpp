// Write time-outs as an application sets them with SetCommTimeouts: a write
// the device holds ends when its total time-out runs out, to the
// millisecond in virtual time, with the bytes the port had taken; those
// bytes still reach the far end once the device takes data again.
#include "scenario_bench.h"

using namespace simtest;
using namespace scenario;

namespace {

struct WriteCase {
    const char* name;
    TransmitMode transmit;
    win32::DWORD length;
    win32::DWORD multiplier;
    win32::DWORD constant;
    LONGLONG expectedEndMs;
    win32::DWORD expectedMoved;  // and what reaches the far end afterwards
};

const WriteCase kWriteCases[] = {
    {"direct, constant only", TransmitMode::Direct, 50, 0, 100, 100, 0},
    {"direct, length x 2 + 100", TransmitMode::Direct, 50, 2, 100, 200, 0},
    {"buffered, fits the ring at once", TransmitMode::Buffered, 50, 2, 100, 0, 50},
    {"buffered, waits for room past a full ring", TransmitMode::Buffered, 6000, 0, 100, 100, 4096},
};

TEST(ComPortWriteTimeouts, AHeldWriteEndsAtItsTotalTimeOut)
{
    for (const WriteCase& row : kWriteCases) {
        for (FarEndKind farEnd : {FarEndKind::LoopbackPlug, FarEndKind::ByteStream}) {
            SCOPED_TRACE(std::string(row.name) + (farEnd == FarEndKind::LoopbackPlug ? ", plug" : ", byte stream"));
            RunOnMachine([&] {
                ConverterMachine bench(PortSetup{farEnd, row.transmit});
                HANDLE port = ConverterMachine::OpenPort(ConverterMachine::kComPath, true);
                ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
                win32::COMMTIMEOUTS timeouts{0xFFFFFFFF, 0, 0, row.multiplier, row.constant};
                ASSERT_TRUE(win32::SetCommTimeouts(port, &timeouts));
                bench.converter->FailEndpoint(usbdevices::ConverterDevice::kTransmitEndpoint,
                                              usbsim::Handshake::Nak);
                const LONGLONG start = NowMs();
                std::vector<UCHAR> bytes = StreamBytes(0, row.length);
                win32::DWORD moved = 0;
                EXPECT_TRUE(TransferOnPort(port, false, bytes.data(), row.length, &moved))
                    << "a time-out is no failure: " << win32::GetLastError();
                EXPECT_EQ(NowMs() - start, row.expectedEndMs);
                EXPECT_EQ(moved, row.expectedMoved);
                bench.converter->ClearFault(usbdevices::ConverterDevice::kTransmitEndpoint);
                EXPECT_EQ(ReceivedByFarEnd(bench, port, row.expectedMoved), StreamBytes(0, row.expectedMoved));
                SleepMs(50);
                EXPECT_EQ(bench.converter->Counters().transmitted, row.expectedMoved) << "what left the converter";
                bench.CloseAndUnplug(port);
            });
        }
    }
}

}  // namespace
