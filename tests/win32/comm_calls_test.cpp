// The comm calls that are one serial request each, and WaitCommEvent with
// and without an OVERLAPPED.
#include "serial_port_model.h"

using namespace simtest;
using namespace w32test;
using namespace win32;

namespace {

// Gives SetCommMask and PurgeComm their request body: the ULONG-sized image of the flags.
std::vector<UCHAR> UlongBytes(ULONG value)
{
    return BytesOf(value);
}

}  // namespace

TEST(Win32CommCalls, EachCallSendsItsRequest)
{
    struct Case {
        const char* name;
        BOOL (*call)(HANDLE);
        // The single request, code and body, the call must send.
        ControlRequest expected;
    };
    // SetCommBreak and SETBREAK expect the same request, as do ClearCommBreak and CLRBREAK; EV_
    // and PURGE_ flags arrive as their SERIAL_ counterparts, TransmitCommChar sends the one byte,
    // and the rest send an empty body.
    const Case cases[] = {
        {"SetCommTimeouts",
         [](HANDLE h) {
             // MAXDWORD in the first COMMTIMEOUTS field arrives as MAXULONG; the other four pass
             // through in order.
             COMMTIMEOUTS timeouts{MAXDWORD, 2, 3, 4, 5};
             return SetCommTimeouts(h, &timeouts);
         },
         {IOCTL_SERIAL_SET_TIMEOUTS, BytesOf(SERIAL_TIMEOUTS{MAXULONG, 2, 3, 4, 5})}},
        {"SetCommMask", [](HANDLE h) { return SetCommMask(h, EV_RXCHAR | EV_CTS); },
         {IOCTL_SERIAL_SET_WAIT_MASK, UlongBytes(SERIAL_EV_RXCHAR | SERIAL_EV_CTS)}},
        {"PurgeComm", [](HANDLE h) { return PurgeComm(h, PURGE_RXCLEAR | PURGE_TXABORT); },
         {IOCTL_SERIAL_PURGE, UlongBytes(SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXABORT)}},
        {"SetupComm", [](HANDLE h) { return SetupComm(h, 1024, 2048); },
         {IOCTL_SERIAL_SET_QUEUE_SIZE, BytesOf(SERIAL_QUEUE_SIZE{1024, 2048})}},
        {"TransmitCommChar", [](HANDLE h) { return TransmitCommChar(h, 'Z'); },
         {IOCTL_SERIAL_IMMEDIATE_CHAR, {'Z'}}},
        {"SetCommBreak", [](HANDLE h) { return SetCommBreak(h); }, {IOCTL_SERIAL_SET_BREAK_ON, {}}},
        {"ClearCommBreak", [](HANDLE h) { return ClearCommBreak(h); }, {IOCTL_SERIAL_SET_BREAK_OFF, {}}},
        {"SETXOFF", [](HANDLE h) { return EscapeCommFunction(h, SETXOFF); }, {IOCTL_SERIAL_SET_XOFF, {}}},
        {"SETXON", [](HANDLE h) { return EscapeCommFunction(h, SETXON); }, {IOCTL_SERIAL_SET_XON, {}}},
        {"SETRTS", [](HANDLE h) { return EscapeCommFunction(h, SETRTS); }, {IOCTL_SERIAL_SET_RTS, {}}},
        {"CLRRTS", [](HANDLE h) { return EscapeCommFunction(h, CLRRTS); }, {IOCTL_SERIAL_CLR_RTS, {}}},
        {"SETDTR", [](HANDLE h) { return EscapeCommFunction(h, SETDTR); }, {IOCTL_SERIAL_SET_DTR, {}}},
        {"CLRDTR", [](HANDLE h) { return EscapeCommFunction(h, CLRDTR); }, {IOCTL_SERIAL_CLR_DTR, {}}},
        {"RESETDEV", [](HANDLE h) { return EscapeCommFunction(h, RESETDEV); }, {IOCTL_SERIAL_RESET_DEVICE, {}}},
        {"SETBREAK", [](HANDLE h) { return EscapeCommFunction(h, SETBREAK); }, {IOCTL_SERIAL_SET_BREAK_ON, {}}},
        {"CLRBREAK", [](HANDLE h) { return EscapeCommFunction(h, CLRBREAK); }, {IOCTL_SERIAL_SET_BREAK_OFF, {}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        RunOnSerialPort([&](SerialPortModel& port, HANDLE handle) {
            // An overlapped handle too: these calls wait for their request.
            EXPECT_TRUE(test.call(handle));
            // Exactly one request recorded, so none of these calls reads the port's state first.
            const std::vector<ControlRequest> expected = {test.expected};
            EXPECT_EQ(port.device.seen.controls, expected);
        }, true);
    }
}

TEST(Win32CommCalls, AnUnknownEscapeFunctionSendsNothing)
{
    RunOnSerialPort([](SerialPortModel& port, HANDLE handle) {
        // 0, 10 and 0xFFFFFFFF are not escape functions; each must fail on its own, before the
        // driver.
        for (DWORD function : {0u, 10u, 0xFFFFFFFFu}) {
            EXPECT_FALSE(EscapeCommFunction(handle, function));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }
        // None of the rejected calls reached the driver.
        EXPECT_TRUE(port.device.seen.controls.empty());
    });
}

TEST(Win32CommCalls, QueriesReturnWhatThePortHolds)
{
    RunOnSerialPort([](SerialPortModel& port, HANDLE handle) {
        // CTS and DCD come back as MS_CTS_ON and MS_RLSD_ON: the port's DCD is reported as RLSD.
        port.modemStatus = SERIAL_MSR_CTS | SERIAL_MSR_DCD;
        // Each SERIAL_COMMPROP value is checked under its COMMPROP name below, e.g.
        // SERIAL_BAUD_115200 as BAUD_115200.
        port.properties.PacketLength = 64;
        port.properties.MaxBaud = SERIAL_BAUD_115200;
        port.properties.SettableData = SERIAL_DATABITS_7 | SERIAL_DATABITS_8;
        port.properties.CurrentRxQueue = 4096;

        // Timeouts make a round trip through the port byte for byte.
        COMMTIMEOUTS set{10, 20, 30, 40, 50};
        ASSERT_TRUE(SetCommTimeouts(handle, &set));
        COMMTIMEOUTS got{};
        ASSERT_TRUE(GetCommTimeouts(handle, &got));
        EXPECT_EQ(BytesOf(got), BytesOf(set));

        ASSERT_TRUE(SetCommMask(handle, EV_RING | EV_TXEMPTY));
        DWORD mask = 0;
        ASSERT_TRUE(GetCommMask(handle, &mask));
        EXPECT_EQ(mask, EV_RING | EV_TXEMPTY);

        DWORD modem = 0;
        ASSERT_TRUE(GetCommModemStatus(handle, &modem));
        EXPECT_EQ(modem, MS_CTS_ON | MS_RLSD_ON);

        COMMPROP properties{};
        ASSERT_TRUE(GetCommProperties(handle, &properties));
        EXPECT_EQ(properties.wPacketLength, 64);
        EXPECT_EQ(properties.dwMaxBaud, BAUD_115200);
        EXPECT_EQ(properties.wSettableData, DATABITS_7 | DATABITS_8);
        EXPECT_EQ(properties.dwCurrentRxQueue, 4096u);
        // GetCommProperties asks the driver for exactly a SERIAL_COMMPROP's worth of output.
        EXPECT_EQ(port.device.seen.outputLength, sizeof(SERIAL_COMMPROP));
    });
}

TEST(Win32CommCalls, ClearCommErrorTranslatesTheStatus)
{
    struct Case {
        ULONG serialError;
        DWORD commError;
    };
    // A queue overrun and a hardware overrun are told apart: CE_RXOVER versus CE_OVERRUN.
    const Case cases[] = {
        {SERIAL_ERROR_QUEUEOVERRUN, CE_RXOVER}, {SERIAL_ERROR_OVERRUN, CE_OVERRUN}, {SERIAL_ERROR_PARITY, CE_RXPARITY},
        {SERIAL_ERROR_FRAMING, CE_FRAME},       {SERIAL_ERROR_BREAK, CE_BREAK},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.serialError);
        RunOnSerialPort([&](SerialPortModel& port, HANDLE handle) {
            port.status.Errors = test.serialError;
            DWORD errors = 0;
            // A null COMSTAT is allowed when only the errors are wanted.
            ASSERT_TRUE(ClearCommError(handle, &errors, nullptr));
            EXPECT_EQ(errors, test.commError);
        });
    }
}

TEST(Win32CommCalls, ClearCommErrorFillsTheComstat)
{
    RunOnSerialPort([](SerialPortModel& port, HANDLE handle) {
        // Waiting for CTS, waiting for DCD and XOFF sent become fCtsHold, fRlsdHold and fXoffSent;
        // 12, 34 and the two TRUEs become cbInQue, cbOutQue, fEof and fTxim.
        port.status = {SERIAL_ERROR_OVERRUN | SERIAL_ERROR_BREAK,
                       SERIAL_TX_WAITING_FOR_CTS | SERIAL_TX_WAITING_FOR_DCD | SERIAL_TX_WAITING_XOFF_SENT,
                       12,
                       34,
                       TRUE,
                       TRUE};
        DWORD errors = 0;
        COMSTAT stat;
        // Filled with 0xFF so an unwritten bit shows as set; the zeroes expected for fDsrHold,
        // fXoffHold and fReserved prove they are written.
        std::memset(&stat, 0xFF, sizeof(stat));
        ASSERT_TRUE(ClearCommError(handle, &errors, &stat));
        EXPECT_EQ(errors, CE_OVERRUN | CE_BREAK);
        EXPECT_EQ(stat.fCtsHold, 1u);
        EXPECT_EQ(stat.fDsrHold, 0u);
        EXPECT_EQ(stat.fRlsdHold, 1u);
        EXPECT_EQ(stat.fXoffHold, 0u);
        EXPECT_EQ(stat.fXoffSent, 1u);
        EXPECT_EQ(stat.fEof, 1u);
        EXPECT_EQ(stat.fTxim, 1u);
        EXPECT_EQ(stat.fReserved, 0u);
        EXPECT_EQ(stat.cbInQue, 12u);
        EXPECT_EQ(stat.cbOutQue, 34u);
        // The port cleared its errors when it reported them.
        ASSERT_TRUE(ClearCommError(handle, &errors, nullptr));
        EXPECT_EQ(errors, 0u);
        // Both output pointers may be null.
        ASSERT_TRUE(ClearCommError(handle, nullptr, nullptr));
    });
}

// The driver's refusal reaches the application as its Win32 error.
TEST(Win32CommCalls, ARefusedRequestFailsWithTheDriversError)
{
    RunOnSerialPort([](SerialPortModel& port, HANDLE handle) {
        // Only the queue-size request is refused; the refusal surfaces as ERROR_INVALID_PARAMETER
        // from SetupComm.
        port.refused = {IOCTL_SERIAL_SET_QUEUE_SIZE};
        EXPECT_FALSE(SetupComm(handle, 1, 1));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        // This port knows no configuration size: not supported.
        DWORD size = 0;
        DWORD returned = 0;
        EXPECT_FALSE(DeviceIoControl(handle, IOCTL_SERIAL_CONFIG_SIZE, nullptr, 0, &size, sizeof(size), &returned,
                                     nullptr));
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    });
}

TEST(Win32CommCalls, NullOutputPointersAreInvalidParameters)
{
    RunOnSerialPort([](SerialPortModel& port, HANDLE handle) {
        // Each call lacks the output pointer it needs; WaitCommEvent here has no events pointer.
        const std::function<BOOL()> calls[] = {
            [&] { return GetCommTimeouts(handle, nullptr); },   [&] { return SetCommTimeouts(handle, nullptr); },
            [&] { return GetCommMask(handle, nullptr); },       [&] { return WaitCommEvent(handle, nullptr, nullptr); },
            [&] { return GetCommModemStatus(handle, nullptr); }, [&] { return GetCommProperties(handle, nullptr); },
        };
        for (const auto& call : calls) {
            EXPECT_FALSE(call());
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }
        // Every null is rejected before any request reaches the driver.
        EXPECT_TRUE(port.device.seen.controls.empty());
    });
}

TEST(Win32CommCalls, AnOverlappedWaitPendsUntilAMaskedEventHappens)
{
    RunOnSerialPort([](SerialPortModel& port, HANDLE handle) {
        ASSERT_TRUE(SetCommMask(handle, EV_RXCHAR | EV_CTS));
        OVERLAPPED overlapped{};
        // The manual-reset event starts signalled, so the timeout below proves WaitCommEvent reset
        // it when the wait went pending.
        overlapped.hEvent = CreateEvent(nullptr, TRUE, TRUE, nullptr);
        // A sentinel showing the events word is not written while the wait pends.
        DWORD events = 0xDEAD;
        EXPECT_FALSE(WaitCommEvent(handle, &events, &overlapped));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        EXPECT_FALSE(HasOverlappedIoCompleted(&overlapped));
        EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_TIMEOUT);
        EXPECT_EQ(events, 0xDEADu);
        // The parked wait request asks for one DWORD of output.
        EXPECT_EQ(port.device.seen.outputLength, sizeof(DWORD));

        // An event outside the mask leaves the wait parked.
        port.SignalEvents(EV_RING);  // not in the mask
        EXPECT_FALSE(HasOverlappedIoCompleted(&overlapped));
        // Only EV_CTS is in the mask, so the wait completes reporting EV_CTS alone and EV_RXFLAG
        // is dropped.
        port.SignalEvents(EV_CTS | EV_RXFLAG);
        EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
        DWORD transferred = 0;
        EXPECT_TRUE(GetOverlappedResult(handle, &overlapped, &transferred, FALSE));
        EXPECT_EQ(transferred, sizeof(DWORD));
        EXPECT_EQ(events, EV_CTS);
        // The event belongs to the caller, who closes it.
        EXPECT_TRUE(CloseHandle(overlapped.hEvent));
    }, true);
}

// How a parked overlapped wait can end besides an event.
TEST(Win32CommCalls, AnOverlappedWaitEndsByNewMaskOrCancel)
{
    struct Case {
        const char* name;
        // How the wait is ended; the remaining fields are what GetOverlappedResult must then
        // report.
        void (*end)(HANDLE);
        BOOL result;
        DWORD error;
        DWORD transferred;
    };
    // A new mask completes the wait successfully with no events and a DWORD transferred; CancelIo
    // aborts it with nothing transferred.
    const Case cases[] = {
        {"new mask", [](HANDLE h) { SetCommMask(h, EV_DSR); }, TRUE, ERROR_SUCCESS, sizeof(DWORD)},
        {"CancelIo", [](HANDLE h) { CancelIo(h); }, FALSE, ERROR_OPERATION_ABORTED, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        RunOnSerialPort([&](SerialPortModel&, HANDLE handle) {
            ASSERT_TRUE(SetCommMask(handle, EV_RXCHAR));
            // No event is given; GetOverlappedResult below waits with bWait TRUE.
            OVERLAPPED overlapped{};
            DWORD events = 0xDEAD;
            ASSERT_FALSE(WaitCommEvent(handle, &events, &overlapped));
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
            test.end(handle);
            // 99 and ERROR_SUCCESS are preset so a value left over from earlier cannot pass the
            // checks.
            DWORD transferred = 99;
            SetLastError(ERROR_SUCCESS);
            EXPECT_EQ(GetOverlappedResult(handle, &overlapped, &transferred, TRUE), test.result);
            EXPECT_EQ(GetLastError(), test.error);
            EXPECT_EQ(transferred, test.transferred);
            // The events word is checked only on success; on cancel the test expects nothing of
            // it.
            if (test.result) {
                EXPECT_EQ(events, 0u);
            }
        }, true);
    }
}

TEST(Win32CommCalls, AWaitWithoutOverlappedReturnsWhenTheEventHappens)
{
    RunOnSerialPort([](SerialPortModel& port, HANDLE handle) {
        ASSERT_TRUE(SetCommMask(handle, EV_RXCHAR));
        // A second simulated thread signals the event after 5 ms while this thread blocks in
        // WaitCommEvent.
        sim::Machine::Current().CreateThread("line", [&] {
            SleepMs(5);
            port.SignalEvents(EV_RXCHAR);
        });
        DWORD events = 0;
        EXPECT_TRUE(WaitCommEvent(handle, &events, nullptr));
        EXPECT_EQ(events, EV_RXCHAR);
        // The clock reads exactly 5, so the wait returned when the event came and not before.
        EXPECT_EQ(NowMs(), 5);
    });
}
