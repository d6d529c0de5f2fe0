// Serial events as a terminal program waits for them with WaitCommEvent on
// "\\.\COM5": data arriving, the transmit side running empty, and the modem
// lines changing, which the loopback plug wires back from the port's own
// RTS and DTR and a peer on a byte stream drives itself.
#include "scenario_bench.h"

#include <span>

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

constexpr win32::DWORD kLinesOn = win32::MS_CTS_ON | win32::MS_DSR_ON | win32::MS_RLSD_ON;

// Waits until the port sees the input lines `status` and takes the events
// reported on the way there (those of the open among them).
void SettleLines(HANDLE port, win32::DWORD status = kLinesOn)
{
    EXPECT_TRUE(WaitUntil([&] { return ModemStatus(port) == status; })) << ModemStatus(port);
    ForgetEvents(port);
}

TEST(ComPortEvents, ArrivingBytesEndAWaitOnRxChar)
{
    OnEveryPort([](ConverterMachine& bench, HANDLE port) {
        SettleLines(port);
        EventWait wait(port, win32::EV_RXCHAR);
        SleepMs(20);
        EXPECT_FALSE(wait.Ended()) << "nothing has arrived yet";
        DeliverToPort(bench, port, {'o', 'k'});
        EXPECT_EQ(wait.Events(), win32::EV_RXCHAR);
        EXPECT_EQ(ReadAvailable(port, 2), (std::vector<UCHAR>{'o', 'k'}));
    });
}

// Direct transmit: the wait ends once the device has taken the last byte of
// the write, not while it holds them. Buffered transmit: the transmit side
// counts as empty once no write waits for room in the transmit ring, so the
// wait ends as the write is copied in, before the device has taken them.
TEST(ComPortEvents, TxEmptyEndsTheWaitWhenNoWriteIsLeftToSend)
{
    OnEveryPort([](ConverterMachine& bench, HANDLE port) {
        SettleLines(port);
        EventWait wait(port, win32::EV_TXEMPTY);
        bench.converter->FailEndpoint(usbdevices::ConverterDevice::kTransmitEndpoint, usbsim::Handshake::Nak);
        PendingRequest write;
        ASSERT_TRUE(write.StartWrite(port, StreamBytes(0, 300)));
        SleepMs(50);
        if (bench.transmit == TransmitMode::Direct) {
            EXPECT_EQ(QueueState(port).cbOutQue, 300u);
            EXPECT_FALSE(wait.Ended()) << "TXEMPTY while the device holds the write";
            EXPECT_FALSE(write.Ended());
        } else {
            EXPECT_TRUE(wait.Ended()) << "the write went into the ring at once";
            EXPECT_TRUE(write.Ended());
        }
        bench.converter->ClearFault(usbdevices::ConverterDevice::kTransmitEndpoint);
        EXPECT_EQ(wait.Events(), win32::EV_TXEMPTY);
        EXPECT_TRUE(write.Finish(port));
        EXPECT_EQ(write.moved, 300u);
        EXPECT_TRUE(WaitUntil([&] { return bench.converter->Counters().transmitted == 300; }));
        EXPECT_EQ(QueueState(port).cbOutQue, 0u);
    });
}

using LineChange = void (*)(ConverterMachine&, HANDLE);

struct LineCase {
    const char* name;
    // Sets the lines the port starts from, and then changes them: through
    // its own outputs on the plug, or by the peer's.
    LineChange prepare;
    win32::DWORD before;  // the modem status after the preparation
    LineChange change;
    win32::DWORD events;
    win32::DWORD after;
};

void Escape(HANDLE port, win32::DWORD function)
{
    EXPECT_TRUE(win32::EscapeCommFunction(port, function));
}

void SetPeerLines(ConverterMachine& bench, bool cts, bool dsr, bool dcd)
{
    bench.stream->SetLines({cts, dsr, dcd, false});
}

void LeaveLines(ConverterMachine&, HANDLE) {}

const LineCase kPlugCases[] = {
    {"RTS dropped: CTS follows", LeaveLines, kLinesOn,
     [](ConverterMachine&, HANDLE port) { Escape(port, win32::CLRRTS); }, win32::EV_CTS,
     win32::MS_DSR_ON | win32::MS_RLSD_ON},
    {"RTS raised again", [](ConverterMachine&, HANDLE port) { Escape(port, win32::CLRRTS); },
     win32::MS_DSR_ON | win32::MS_RLSD_ON, [](ConverterMachine&, HANDLE port) { Escape(port, win32::SETRTS); },
     win32::EV_CTS, kLinesOn},
    {"DTR dropped: DSR and DCD follow", LeaveLines, kLinesOn,
     [](ConverterMachine&, HANDLE port) { Escape(port, win32::CLRDTR); }, win32::EV_DSR | win32::EV_RLSD,
     win32::MS_CTS_ON},
    {"DTR raised again", [](ConverterMachine&, HANDLE port) { Escape(port, win32::CLRDTR); }, win32::MS_CTS_ON,
     [](ConverterMachine&, HANDLE port) { Escape(port, win32::SETDTR); }, win32::EV_DSR | win32::EV_RLSD, kLinesOn},
};

const LineCase kPeerCases[] = {
    {"peer drops CTS", LeaveLines, kLinesOn,
     [](ConverterMachine& bench, HANDLE) { SetPeerLines(bench, false, true, true); }, win32::EV_CTS,
     win32::MS_DSR_ON | win32::MS_RLSD_ON},
    {"peer raises CTS again", [](ConverterMachine& bench, HANDLE) { SetPeerLines(bench, false, true, true); },
     win32::MS_DSR_ON | win32::MS_RLSD_ON,
     [](ConverterMachine& bench, HANDLE) { SetPeerLines(bench, true, true, true); }, win32::EV_CTS, kLinesOn},
    {"peer drops DSR", LeaveLines, kLinesOn,
     [](ConverterMachine& bench, HANDLE) { SetPeerLines(bench, true, false, true); }, win32::EV_DSR,
     win32::MS_CTS_ON | win32::MS_RLSD_ON},
    {"peer drops DCD", LeaveLines, kLinesOn,
     [](ConverterMachine& bench, HANDLE) { SetPeerLines(bench, true, true, false); }, win32::EV_RLSD,
     win32::MS_CTS_ON | win32::MS_DSR_ON},
    {"peer drops CTS and DSR at once", LeaveLines, kLinesOn,
     [](ConverterMachine& bench, HANDLE) { SetPeerLines(bench, false, false, true); }, win32::EV_CTS | win32::EV_DSR,
     win32::MS_RLSD_ON},
};

TEST(ComPortEvents, ModemLineChangesEndAWaitOnTheirEvents)
{
    OnEveryPort([](ConverterMachine& bench, HANDLE port) {
        const auto& rows = bench.stream != nullptr ? std::span<const LineCase>(kPeerCases)
                                                   : std::span<const LineCase>(kPlugCases);
        for (const LineCase& row : rows) {
            SCOPED_TRACE(row.name);
            SettleLines(port);
            row.prepare(bench, port);
            SettleLines(port, row.before);
            EventWait wait(port, kLineEvents);
            row.change(bench, port);
            EXPECT_EQ(wait.Events(), row.events);
            EXPECT_EQ(ModemStatus(port), row.after);
            // Back to every line on for the next row.
            Escape(port, win32::SETRTS);
            Escape(port, win32::SETDTR);
            if (bench.stream != nullptr) {
                SetPeerLines(bench, true, true, true);
            }
        }
    });
}

}  // namespace
