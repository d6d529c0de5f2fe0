// Serial events as a terminal program waits for them with WaitCommEvent on
// "\\.\COM5": data arriving, the transmit side running empty, and the modem
// lines changing, which the loopback plug wires back from the port's own
// RTS and DTR and a peer on a byte stream drives itself.
#include "scenario_bench.h"

#include <functional>

using namespace simtest;
using namespace scenario;

namespace {

constexpr win32::DWORD kEveryEvent = win32::EV_RXCHAR | win32::EV_RXFLAG | win32::EV_TXEMPTY | win32::EV_CTS |
                                     win32::EV_DSR | win32::EV_RLSD | win32::EV_RING | win32::EV_RX80FULL;
constexpr win32::DWORD kLineEvents = win32::EV_CTS | win32::EV_DSR | win32::EV_RLSD;

// A WaitCommEvent on an overlapped handle, left pending.
class EventWait {
public:
    EventWait(HANDLE port, win32::DWORD mask) : port_(port)
    {
        EXPECT_TRUE(win32::SetCommMask(port, mask));
        overlapped_.hEvent = win32::CreateEvent(nullptr, TRUE, FALSE, nullptr);
        done_ = win32::WaitCommEvent(port, &events_, &overlapped_) != 0;
        EXPECT_TRUE(done_ || win32::GetLastError() == win32::ERROR_IO_PENDING) << win32::GetLastError();
    }
    ~EventWait() { win32::CloseHandle(overlapped_.hEvent); }

    bool Ended() { return done_ || win32::HasOverlappedIoCompleted(&overlapped_); }

    // The events the wait ended with; waits at most `limitMs` for them, and
    // gives up the wait (a new mask ends it) when they do not come.
    win32::DWORD Events(LONGLONG limitMs = 100)
    {
        if (!WaitUntil([&] { return Ended(); }, limitMs)) {
            ADD_FAILURE() << "the wait did not end";
            win32::SetCommMask(port_, 0);
        }
        win32::DWORD moved = 0;
        EXPECT_TRUE(win32::GetOverlappedResult(port_, &overlapped_, &moved, TRUE));
        return events_;
    }

private:
    HANDLE port_;
    win32::OVERLAPPED overlapped_{};
    win32::DWORD events_ = 0;
    bool done_ = false;
};

// Forgets the events reported so far (those of the open among them): a wait
// on every event takes them, or a new mask ends it when there are none.
void ForgetEvents(HANDLE port)
{
    EventWait wait(port, kEveryEvent);
    if (!wait.Ended()) {
        win32::SetCommMask(port, 0);
    }
    wait.Events();
}

win32::DWORD ModemStatus(HANDLE port)
{
    win32::DWORD status = 0;
    EXPECT_TRUE(win32::GetCommModemStatus(port, &status));
    return status;
}

// Opens the port overlapped and waits until the lines of the open are in
// and their events have been taken.
HANDLE OpenQuietPort()
{
    HANDLE port = ConverterMachine::OpenPort(ConverterMachine::kComPath, true);
    EXPECT_NE(port, win32::INVALID_HANDLE_VALUE);
    const win32::DWORD linesOn = win32::MS_CTS_ON | win32::MS_DSR_ON | win32::MS_RLSD_ON;
    EXPECT_TRUE(WaitUntil([&] { return ModemStatus(port) == linesOn; })) << ModemStatus(port);
    ForgetEvents(port);
    return port;
}

std::vector<UCHAR> Bytes(std::size_t count)
{
    std::vector<UCHAR> bytes(count);
    for (std::size_t index = 0; index < count; ++index) {
        bytes[index] = StreamByte(index);
    }
    return bytes;
}

TEST(ComPortEvents, ArrivingBytesEndAWaitOnRxChar)
{
    for (const PortSetup& setup : EveryFarEndAndTransmitMode()) {
        SCOPED_TRACE(Describe(setup));
        RunOnMachine([&] {
            ConverterMachine bench(setup);
            HANDLE port = OpenQuietPort();
            EventWait wait(port, win32::EV_RXCHAR);
            SleepMs(20);
            EXPECT_FALSE(wait.Ended()) << "nothing has arrived yet";
            if (bench.stream != nullptr) {
                bench.stream->Write({'o', 'k'});
            } else {
                EXPECT_TRUE(WriteAll(port, {'o', 'k'}));
            }
            EXPECT_EQ(wait.Events(), win32::EV_RXCHAR);
            EXPECT_EQ(ReadAvailable(port, 2), (std::vector<UCHAR>{'o', 'k'}));
            bench.CloseAndUnplug(port);
        });
    }
}

win32::DWORD BytesToSend(HANDLE port)
{
    win32::COMSTAT status{};
    EXPECT_TRUE(win32::ClearCommError(port, nullptr, &status));
    return status.cbOutQue;
}

// Direct transmit: the wait ends once the device has taken the last byte of
// the write, not while it holds them. Buffered transmit: the transmit side
// counts as empty once no write waits for room in the transmit ring, so the
// wait ends as the write is copied in, before the device has taken them.
TEST(ComPortEvents, TxEmptyEndsTheWaitWhenNoWriteIsLeftToSend)
{
    for (const PortSetup& setup : EveryFarEndAndTransmitMode()) {
        SCOPED_TRACE(Describe(setup));
        RunOnMachine([&] {
            ConverterMachine bench(setup);
            HANDLE port = OpenQuietPort();
            EventWait wait(port, win32::EV_TXEMPTY);
            bench.converter->FailEndpoint(usbdevices::ConverterDevice::kTransmitEndpoint, usbsim::Handshake::Nak);
            std::vector<UCHAR> bytes = Bytes(300);
            win32::OVERLAPPED overlapped{};
            overlapped.hEvent = win32::CreateEvent(nullptr, TRUE, FALSE, nullptr);
            const bool written = win32::WriteFile(port, bytes.data(), 300, nullptr, &overlapped) != 0;
            EXPECT_TRUE(written || win32::GetLastError() == win32::ERROR_IO_PENDING);
            SleepMs(50);
            if (setup.transmit == TransmitMode::Direct) {
                EXPECT_EQ(BytesToSend(port), 300u);
                EXPECT_FALSE(wait.Ended()) << "TXEMPTY while the device holds the write";
                EXPECT_FALSE(win32::HasOverlappedIoCompleted(&overlapped));
            } else {
                EXPECT_TRUE(wait.Ended()) << "the write went into the ring at once";
                EXPECT_TRUE(win32::HasOverlappedIoCompleted(&overlapped));
            }
            bench.converter->ClearFault(usbdevices::ConverterDevice::kTransmitEndpoint);
            EXPECT_EQ(wait.Events(), win32::EV_TXEMPTY);
            win32::DWORD moved = 0;
            EXPECT_TRUE(win32::GetOverlappedResult(port, &overlapped, &moved, TRUE));
            EXPECT_EQ(moved, 300u);
            EXPECT_TRUE(WaitUntil([&] { return bench.converter->Counters().transmitted == 300; }));
            EXPECT_EQ(BytesToSend(port), 0u);
            win32::CloseHandle(overlapped.hEvent);
            bench.CloseAndUnplug(port);
        });
    }
}

struct LineCase {
    const char* name;
    // Changes the lines the port sees: through its own outputs on the plug,
    // or by the peer's.
    std::function<void(ConverterMachine&, HANDLE)> change;
    win32::DWORD events;
    win32::DWORD modemStatus;  // after the change
};

void SetPeerLines(ConverterMachine& bench, bool cts, bool dsr, bool dcd)
{
    bench.stream->SetLines({cts, dsr, dcd, false});
}

const LineCase kPlugCases[] = {
    {"RTS dropped: CTS follows", [](ConverterMachine&, HANDLE port) { win32::EscapeCommFunction(port, win32::CLRRTS); },
     win32::EV_CTS, win32::MS_DSR_ON | win32::MS_RLSD_ON},
    {"DTR dropped: DSR and DCD follow",
     [](ConverterMachine&, HANDLE port) { win32::EscapeCommFunction(port, win32::CLRDTR); },
     win32::EV_DSR | win32::EV_RLSD, win32::MS_CTS_ON},
};

const LineCase kPeerCases[] = {
    {"peer drops CTS", [](ConverterMachine& bench, HANDLE) { SetPeerLines(bench, false, true, true); },
     win32::EV_CTS, win32::MS_DSR_ON | win32::MS_RLSD_ON},
    {"peer drops DSR", [](ConverterMachine& bench, HANDLE) { SetPeerLines(bench, true, false, true); },
     win32::EV_DSR, win32::MS_CTS_ON | win32::MS_RLSD_ON},
    {"peer drops DCD", [](ConverterMachine& bench, HANDLE) { SetPeerLines(bench, true, true, false); },
     win32::EV_RLSD, win32::MS_CTS_ON | win32::MS_DSR_ON},
    {"peer drops CTS and DSR", [](ConverterMachine& bench, HANDLE) { SetPeerLines(bench, false, false, true); },
     win32::EV_CTS | win32::EV_DSR, win32::MS_RLSD_ON},
};

void ExpectLineEvents(const PortSetup& setup, const LineCase& row)
{
    SCOPED_TRACE(std::string(row.name) + ", " + Describe(setup));
    RunOnMachine([&] {
        ConverterMachine bench(setup);
        HANDLE port = OpenQuietPort();
        EventWait wait(port, kLineEvents);
        row.change(bench, port);
        EXPECT_EQ(wait.Events(), row.events);
        EXPECT_EQ(ModemStatus(port), row.modemStatus);
        bench.CloseAndUnplug(port);
    });
}

TEST(ComPortEvents, ModemLineChangesEndAWaitOnTheirEvents)
{
    for (const PortSetup& setup : EveryFarEndAndTransmitMode()) {
        if (setup.farEnd == FarEndKind::LoopbackPlug) {
            for (const LineCase& row : kPlugCases) {
                ExpectLineEvents(setup, row);
            }
        } else {
            for (const LineCase& row : kPeerCases) {
                ExpectLineEvents(setup, row);
            }
        }
    }
}

}  // namespace
