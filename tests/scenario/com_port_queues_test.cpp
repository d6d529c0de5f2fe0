// The port's queues as an application handles them on "\\.\COM5":
// PurgeComm on pending requests and buffered bytes, ClearCommError's counts,
// and TransmitCommChar beside the data, on both far ends in both transmit
// modes.
#include "scenario_bench.h"

using namespace simtest;
using namespace scenario;

namespace {

constexpr UCHAR kTransmit = usbdevices::ConverterDevice::kTransmitEndpoint;

std::vector<UCHAR> Bytes(std::size_t count, std::size_t from = 0)
{
    std::vector<UCHAR> bytes(count);
    for (std::size_t index = 0; index < count; ++index) {
        bytes[index] = StreamByte(from + index);
    }
    return bytes;
}

win32::COMSTAT QueueState(HANDLE port, win32::DWORD* errors = nullptr)
{
    win32::COMSTAT status{};
    EXPECT_TRUE(win32::ClearCommError(port, errors, &status));
    return status;
}

// Makes `bytes` arrive at the port: from the peer, or sent by the port
// through the plug.
void Deliver(ConverterMachine& bench, HANDLE port, const std::vector<UCHAR>& bytes)
{
    if (bench.stream != nullptr) {
        bench.stream->Write(bytes);
    } else {
        EXPECT_TRUE(WriteAll(port, bytes));
    }
}

// What the far end got from the port: the bytes the peer holds, or what
// came back through the plug.
std::vector<UCHAR> ReceivedByFarEnd(ConverterMachine& bench, HANDLE port, std::size_t count)
{
    if (bench.stream != nullptr) {
        WaitUntil([&] { return bench.stream->Available() >= count; }, 100);
        return bench.stream->Take();
    }
    return ReadAvailable(port, count, 100);
}

// One request left pending on an overlapped handle.
struct Pending {
    Pending() { overlapped.hEvent = win32::CreateEvent(nullptr, TRUE, FALSE, nullptr); }
    ~Pending() { win32::CloseHandle(overlapped.hEvent); }

    // Starts it; true when it is pending (or done at once).
    bool Started(win32::BOOL result) const { return result || win32::GetLastError() == win32::ERROR_IO_PENDING; }
    bool Ended() const { return win32::HasOverlappedIoCompleted(&overlapped); }
    // Its outcome: whether it succeeded, with the Win32 error when not.
    bool Succeeded(HANDLE port, win32::DWORD* moved, win32::DWORD* error)
    {
        const bool succeeded = win32::GetOverlappedResult(port, &overlapped, moved, TRUE) != 0;
        *error = succeeded ? 0 : win32::GetLastError();
        return succeeded;
    }

    win32::OVERLAPPED overlapped{};
    std::vector<UCHAR> buffer;
};

HANDLE OpenOverlapped()
{
    HANDLE port = ConverterMachine::OpenPort(ConverterMachine::kComPath, true);
    EXPECT_NE(port, win32::INVALID_HANDLE_VALUE);
    return port;
}

// A read that waits until it is full: purged, it ends cancelled with
// nothing; bytes arriving later wait for the next read.
TEST(ComPortQueues, ReceiveAbortEndsThePendingReadAndLaterBytesWait)
{
    for (const PortSetup& setup : EveryFarEndAndTransmitMode()) {
        SCOPED_TRACE(Describe(setup));
        RunOnMachine([&] {
            ConverterMachine bench(setup);
            HANDLE port = OpenOverlapped();
            win32::COMMTIMEOUTS untimed{0, 0, 0, 0, 0};
            ASSERT_TRUE(win32::SetCommTimeouts(port, &untimed));
            Pending read;
            read.buffer.resize(10);
            ASSERT_TRUE(read.Started(win32::ReadFile(port, read.buffer.data(), 10, nullptr, &read.overlapped)));
            SleepMs(20);
            EXPECT_FALSE(read.Ended());
            ASSERT_TRUE(win32::PurgeComm(port, win32::PURGE_RXABORT));
            win32::DWORD moved = 1;
            win32::DWORD error = 0;
            EXPECT_FALSE(read.Succeeded(port, &moved, &error));
            EXPECT_EQ(error, win32::ERROR_OPERATION_ABORTED);
            EXPECT_EQ(moved, 0u);

            Deliver(bench, port, Bytes(3));
            EXPECT_TRUE(WaitUntil([&] { return QueueState(port).cbInQue == 3; }));
            win32::COMMTIMEOUTS immediate{0xFFFFFFFF, 0, 0, 0, 0};
            ASSERT_TRUE(win32::SetCommTimeouts(port, &immediate));
            EXPECT_EQ(ReadAvailable(port, 3), Bytes(3));
            bench.CloseAndUnplug(port);
        });
    }
}

// Bytes waiting in the port are dropped by a receive clear; only bytes
// arriving after it are read.
TEST(ComPortQueues, ReceiveClearDropsWaitingBytes)
{
    for (const PortSetup& setup : EveryFarEndAndTransmitMode()) {
        SCOPED_TRACE(Describe(setup));
        RunOnMachine([&] {
            ConverterMachine bench(setup);
            HANDLE port = OpenOverlapped();
            Deliver(bench, port, Bytes(100));
            EXPECT_TRUE(WaitUntil([&] { return QueueState(port).cbInQue == 100; }));
            ASSERT_TRUE(win32::PurgeComm(port, win32::PURGE_RXCLEAR));
            EXPECT_EQ(QueueState(port).cbInQue, 0u);
            Deliver(bench, port, Bytes(5, 100));
            EXPECT_EQ(ReadAvailable(port, 5), Bytes(5, 100));
            bench.CloseAndUnplug(port);
        });
    }
}

// Bytes the device holds back are thrown away by a transmit abort and
// clear: the direct write ends cancelled, and once the device takes data
// again only what is written after the purge reaches the far end.
TEST(ComPortQueues, TransmitAbortAndClearDropHeldBytesAndLaterWritesGo)
{
    for (const PortSetup& setup : EveryFarEndAndTransmitMode()) {
        SCOPED_TRACE(Describe(setup));
        RunOnMachine([&] {
            ConverterMachine bench(setup);
            HANDLE port = OpenOverlapped();
            bench.converter->FailEndpoint(kTransmit, usbsim::Handshake::Nak);
            Pending write;
            write.buffer = Bytes(300);
            ASSERT_TRUE(write.Started(win32::WriteFile(port, write.buffer.data(), 300, nullptr, &write.overlapped)));
            SleepMs(20);
            ASSERT_TRUE(win32::PurgeComm(port, win32::PURGE_TXABORT | win32::PURGE_TXCLEAR));
            win32::DWORD moved = 0;
            win32::DWORD error = 0;
            const bool succeeded = write.Succeeded(port, &moved, &error);
            if (setup.transmit == TransmitMode::Direct) {
                EXPECT_FALSE(succeeded);
                EXPECT_EQ(error, win32::ERROR_OPERATION_ABORTED);
            } else {
                EXPECT_TRUE(succeeded) << "the write had gone into the ring";
                EXPECT_EQ(moved, 300u);
            }
            EXPECT_EQ(QueueState(port).cbOutQue, 0u);
            bench.converter->ClearFault(kTransmit);
            SleepMs(20);
            EXPECT_EQ(bench.converter->Counters().transmitted, 0u) << "purged bytes went out";

            EXPECT_TRUE(WriteAll(port, Bytes(7, 300)));
            EXPECT_EQ(ReceivedByFarEnd(bench, port, 7), Bytes(7, 300));
            bench.CloseAndUnplug(port);
        });
    }
}

// ClearCommError counts what waits in each direction and reports no error
// on a clean line.
TEST(ComPortQueues, ClearCommErrorCountsWhatWaitsEachWay)
{
    for (const PortSetup& setup : EveryFarEndAndTransmitMode()) {
        SCOPED_TRACE(Describe(setup));
        RunOnMachine([&] {
            ConverterMachine bench(setup);
            HANDLE port = OpenOverlapped();
            Deliver(bench, port, Bytes(100));
            EXPECT_TRUE(WaitUntil([&] { return QueueState(port).cbInQue == 100; }));
            EXPECT_EQ(ReadAvailable(port, 40), Bytes(40));
            win32::DWORD errors = 0xFF;
            win32::COMSTAT state = QueueState(port, &errors);
            EXPECT_EQ(state.cbInQue, 60u);
            EXPECT_EQ(state.cbOutQue, 0u);
            EXPECT_EQ(errors, 0u);

            if (setup.transmit == TransmitMode::Direct) {
                // A direct write is counted until the device has taken it.
                bench.converter->FailEndpoint(kTransmit, usbsim::Handshake::Nak);
                Pending write;
                write.buffer = Bytes(250);
                ASSERT_TRUE(
                    write.Started(win32::WriteFile(port, write.buffer.data(), 250, nullptr, &write.overlapped)));
                SleepMs(20);
                EXPECT_EQ(QueueState(port).cbOutQue, 250u);
                bench.converter->ClearFault(kTransmit);
                win32::DWORD moved = 0;
                win32::DWORD error = 0;
                EXPECT_TRUE(write.Succeeded(port, &moved, &error));
                EXPECT_EQ(QueueState(port).cbOutQue, 0u);
            }
            EXPECT_TRUE(win32::PurgeComm(port, win32::PURGE_RXCLEAR));
            bench.CloseAndUnplug(port);
        });
    }
}

// The immediate character goes out on its own, each value unchanged, and
// the transmit side reports empty once it has gone.
TEST(ComPortQueues, TransmitCommCharSendsEachCharacterAndReportsTxEmpty)
{
    for (const PortSetup& setup : EveryFarEndAndTransmitMode()) {
        SCOPED_TRACE(Describe(setup));
        RunOnMachine([&] {
            ConverterMachine bench(setup);
            HANDLE port = OpenOverlapped();
            const std::vector<UCHAR> characters = {0x00, 0x11, 'A', 0x13, 0xFF};
            for (UCHAR character : characters) {
                ASSERT_TRUE(win32::TransmitCommChar(port, static_cast<char>(character))) << win32::GetLastError();
            }
            EXPECT_EQ(ReceivedByFarEnd(bench, port, characters.size()), characters);
            ASSERT_TRUE(win32::SetCommMask(port, win32::EV_TXEMPTY));
            win32::DWORD events = 0;
            EXPECT_TRUE(win32::WaitCommEvent(port, &events, nullptr)) << "reported by the characters' completion";
            EXPECT_EQ(events, win32::EV_TXEMPTY);
            bench.CloseAndUnplug(port);
        });
    }
}

// While one immediate character is held by the device, a second is refused;
// the first goes once the device takes data again.
TEST(ComPortQueues, ASecondImmediateCharacterIsRefusedWhileTheFirstIsHeld)
{
    for (const PortSetup& setup : EveryFarEndAndTransmitMode()) {
        SCOPED_TRACE(Describe(setup));
        RunOnMachine([&] {
            ConverterMachine bench(setup);
            HANDLE port = OpenOverlapped();
            bench.converter->FailEndpoint(kTransmit, usbsim::Handshake::Nak);
            bool firstSent = false;
            bench.machine.CreateThread("first", [&] { firstSent = win32::TransmitCommChar(port, 'x') != 0; });
            SleepMs(20);
            EXPECT_FALSE(win32::TransmitCommChar(port, 'y'));
            EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_PARAMETER);
            bench.converter->ClearFault(kTransmit);
            EXPECT_TRUE(WaitUntil([&] { return firstSent; }));
            EXPECT_EQ(ReceivedByFarEnd(bench, port, 1), (std::vector<UCHAR>{'x'}));
            bench.CloseAndUnplug(port);
        });
    }
}

}  // namespace
