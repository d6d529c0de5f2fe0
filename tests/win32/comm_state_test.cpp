// SetCommState and GetCommState: which serial requests a DCB becomes, field
// by field, what comes back, and the port left as it was when the driver
// refuses part of a DCB.
#include "serial_port_model.h"

using namespace simtest;
using namespace w32test;
using namespace win32;

namespace {

// Every expected SET_CHARS carries this byte third, showing SetCommState sends back the break
// character it read from the port.
constexpr UCHAR kPortBreakChar = 0x7E;  // the port's own; a DCB has none

// The DCB every case starts from: 9600 baud, 8N1, no flow control, DTR and
// RTS held off.
DCB BaseDcb()
{
    // DTR and RTS controls stay zero, which is DISABLE, so the default request list ends with
    // CLR_DTR and CLR_RTS.
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = CBR_9600;
    dcb.fBinary = TRUE;
    dcb.ByteSize = 8;
    // Xon/Xoff characters and limits match the defaults in Sent, so "nothing changed" expects
    // exactly those.
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    return dcb;
}

// What the port is sent for a DCB.
struct Sent {
    // The defaults are what BaseDcb becomes; each case edits only the part its DCB change touches.
    SERIAL_BAUD_RATE baud{CBR_9600};
    // SERIAL_LINE_CONTROL runs stop bits, parity, word length, the reverse of the DCB's ByteSize,
    // Parity, StopBits.
    SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
    // The order is EofChar, ErrorChar, BreakChar, EventChar, XonChar, XoffChar, as the "special
    // characters" case fills it.
    SERIAL_CHARS chars{0, 0, kPortBreakChar, 0, 0x11, 0x13};
    // ControlHandShake, FlowReplace, XonLimit, XoffLimit; zero flags for a DCB with no flow
    // control.
    SERIAL_HANDFLOW flow{0, 0, 2048, 512};
    // The line requests that follow the settings; a line in handshake or toggle mode gets none.
    std::vector<ULONG> lines{IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_CLR_RTS};
};

// SetCommState's first four requests, each with an empty body; GetCommState sends exactly these
// too.
std::vector<ControlRequest> ReadBackRequests()
{
    return {{IOCTL_SERIAL_GET_BAUD_RATE, {}},
            {IOCTL_SERIAL_GET_LINE_CONTROL, {}},
            {IOCTL_SERIAL_GET_CHARS, {}},
            {IOCTL_SERIAL_GET_HANDFLOW, {}}};
}

// Serves both for the new settings a call sends and for the old ones sent back after a refusal.
std::vector<ControlRequest> SettingRequests(const SERIAL_BAUD_RATE& baud, const SERIAL_LINE_CONTROL& line,
                                            const SERIAL_CHARS& chars, const SERIAL_HANDFLOW& flow)
{
    return {{IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(baud)},
            {IOCTL_SERIAL_SET_LINE_CONTROL, BytesOf(line)},
            {IOCTL_SERIAL_SET_CHARS, BytesOf(chars)},
            {IOCTL_SERIAL_SET_HANDFLOW, BytesOf(flow)}};
}

// The whole exchange of a SetCommState that succeeds.
std::vector<ControlRequest> RequestsFor(const Sent& sent)
{
    // Reads first, then the four settings, then the line requests, in that order.
    std::vector<ControlRequest> requests = ReadBackRequests();
    for (auto& request : SettingRequests(sent.baud, sent.line, sent.chars, sent.flow)) {
        requests.push_back(std::move(request));
    }
    for (ULONG code : sent.lines) {
        requests.push_back({code, {}});
    }
    return requests;
}

// A DCB as GetCommState gives it back: always binary, parity checking as the
// parity says.
DCB AsReadBack(DCB dcb)
{
    dcb.DCBlength = sizeof(DCB);
    dcb.fBinary = TRUE;
    // fParity follows Parity alone: in "parity checking flag alone", fParity TRUE with NOPARITY
    // sends nothing new and reads back FALSE.
    dcb.fParity = dcb.Parity != NOPARITY;
    return dcb;
}

void ExpectSameDcb(const DCB& actual, const DCB& expected)
{
    // The packed flag word is compared first so a bitfield mismatch is reported on its own before
    // the whole-byte comparison.
    EXPECT_EQ(detail::DcbFlagWord(actual), detail::DcbFlagWord(expected));
    EXPECT_EQ(BytesOf(actual), BytesOf(expected));
}

}  // namespace

TEST(Win32CommState, EachDcbFieldBecomesItsRequestAndValue)
{
    struct Case {
        const char* name;
        void (*change)(DCB&);
        void (*expect)(Sent&);
    };
    // DTR flags land in ControlHandShake, RTS and XON/XOFF flags in FlowReplace, as the cases
    // below show.
    const Case cases[] = {
        {"nothing changed", [](DCB&) {}, [](Sent&) {}},
        {"baud rate", [](DCB& d) { d.BaudRate = CBR_57600; }, [](Sent& s) { s.baud.BaudRate = 57600; }},
        {"byte size", [](DCB& d) { d.ByteSize = 7; }, [](Sent& s) { s.line.WordLength = 7; }},
        {"parity", [](DCB& d) { d.Parity = EVENPARITY; }, [](Sent& s) { s.line.Parity = EVEN_PARITY; }},
        {"stop bits", [](DCB& d) { d.StopBits = TWOSTOPBITS; }, [](Sent& s) { s.line.StopBits = STOP_BITS_2; }},
        {"special characters",
         [](DCB& d) {
             d.XonChar = 'Q';
             d.XoffChar = 'S';
             d.ErrorChar = '?';
             d.EofChar = 0x1A;
             d.EvtChar = '\n';
         },
         [](Sent& s) { s.chars = {0x1A, '?', kPortBreakChar, '\n', 'Q', 'S'}; }},
        {"DTR held on", [](DCB& d) { d.fDtrControl = DTR_CONTROL_ENABLE; },
         [](Sent& s) {
             // ENABLE both records SERIAL_DTR_CONTROL in the handflow and raises the line with
             // SET_DTR.
             s.flow.ControlHandShake = SERIAL_DTR_CONTROL;
             s.lines = {IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_CLR_RTS};
         }},
        {"DTR handshake", [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; },
         [](Sent& s) {
             // In handshake mode the driver drives DTR, so only the RTS line request is sent.
             s.flow.ControlHandShake = SERIAL_DTR_HANDSHAKE;
             s.lines = {IOCTL_SERIAL_CLR_RTS};
         }},
        {"RTS held on", [](DCB& d) { d.fRtsControl = RTS_CONTROL_ENABLE; },
         [](Sent& s) {
             s.flow.FlowReplace = SERIAL_RTS_CONTROL;
             s.lines = {IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_SET_RTS};
         }},
        {"RTS handshake", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; },
         [](Sent& s) {
             s.flow.FlowReplace = SERIAL_RTS_HANDSHAKE;
             s.lines = {IOCTL_SERIAL_CLR_DTR};
         }},
        {"RTS toggle", [](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; },
         [](Sent& s) {
             // Toggle is SERIAL_TRANSMIT_TOGGLE and, like handshake, sends no RTS line request.
             s.flow.FlowReplace = SERIAL_TRANSMIT_TOGGLE;
             s.lines = {IOCTL_SERIAL_CLR_DTR};
         }},
        {"output held by CTS", [](DCB& d) { d.fOutxCtsFlow = TRUE; },
         [](Sent& s) { s.flow.ControlHandShake = SERIAL_CTS_HANDSHAKE; }},
        {"output held by DSR", [](DCB& d) { d.fOutxDsrFlow = TRUE; },
         [](Sent& s) { s.flow.ControlHandShake = SERIAL_DSR_HANDSHAKE; }},
        {"input dropped without DSR", [](DCB& d) { d.fDsrSensitivity = TRUE; },
         [](Sent& s) { s.flow.ControlHandShake = SERIAL_DSR_SENSITIVITY; }},
        {"abort on error", [](DCB& d) { d.fAbortOnError = TRUE; },
         [](Sent& s) { s.flow.ControlHandShake = SERIAL_ERROR_ABORT; }},
        {"XON/XOFF on output", [](DCB& d) { d.fOutX = TRUE; },
         [](Sent& s) { s.flow.FlowReplace = SERIAL_AUTO_TRANSMIT; }},
        {"XON/XOFF on input", [](DCB& d) { d.fInX = TRUE; }, [](Sent& s) { s.flow.FlowReplace = SERIAL_AUTO_RECEIVE; }},
        {"error character replaces", [](DCB& d) { d.fErrorChar = TRUE; },
         [](Sent& s) { s.flow.FlowReplace = SERIAL_ERROR_CHAR; }},
        {"NUL bytes stripped", [](DCB& d) { d.fNull = TRUE; },
         [](Sent& s) { s.flow.FlowReplace = SERIAL_NULL_STRIPPING; }},
        {"sending goes on after XOFF", [](DCB& d) { d.fTXContinueOnXoff = TRUE; },
         [](Sent& s) { s.flow.FlowReplace = SERIAL_XOFF_CONTINUE; }},
        {"XON and XOFF limits",
         [](DCB& d) {
             d.XonLim = 100;
             // 65535 is the most a DCB's 16-bit limit holds, and it reaches the port unchanged.
             d.XoffLim = 65535;
         },
         [](Sent& s) {
             s.flow.XonLimit = 100;
             s.flow.XoffLimit = 65535;
         }},
        {"parity checking flag alone", [](DCB& d) { d.fParity = TRUE; }, [](Sent&) {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        RunOnSerialPort([&](SerialPortModel& port, HANDLE handle) {
            // Set before the call so the GET_CHARS read returns it for SetCommState to send back.
            port.chars.BreakChar = kPortBreakChar;
            DCB dcb = BaseDcb();
            test.change(dcb);
            Sent sent;
            test.expect(sent);

            ASSERT_TRUE(SetCommState(handle, &dcb));
            // The whole exchange must match exactly: no extra, missing or reordered request.
            EXPECT_EQ(port.device.seen.controls, RequestsFor(sent));

            DCB readBack{};
            // Reading back proves the port kept what was sent, in the DCB's terms.
            ASSERT_TRUE(GetCommState(handle, &readBack));
            ExpectSameDcb(readBack, AsReadBack(dcb));
        });
    }
}

// Whatever the port holds comes back in the DCB's terms; limits wider than
// the DCB's 16 bits are cut to them.
TEST(Win32CommState, GetCommStateReadsThePortsSettings)
{
    RunOnSerialPort([](SerialPortModel& port, HANDLE handle) {
        port.baud.BaudRate = 38400;
        port.line = {STOP_BITS_1_5, ODD_PARITY, 7};
        port.chars = {0x1A, '#', kPortBreakChar, '*', 0x11, 0x13};
        port.flow = {SERIAL_DTR_HANDSHAKE | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_RECEIVE,
                     0x10005, 300};
        DCB dcb;
        // Filled with 0xFF so any member GetCommState leaves unwritten shows; the zeroes expected
        // prove it clears them.
        std::memset(&dcb, 0xFF, sizeof(dcb));
        ASSERT_TRUE(GetCommState(handle, &dcb));

        DCB expected{};
        expected.DCBlength = sizeof(DCB);
        expected.BaudRate = 38400;
        expected.fBinary = TRUE;
        // fParity is TRUE because the port's parity is odd.
        expected.fParity = TRUE;
        expected.fDtrControl = DTR_CONTROL_HANDSHAKE;
        expected.fOutxCtsFlow = TRUE;
        expected.fRtsControl = RTS_CONTROL_HANDSHAKE;
        expected.fInX = TRUE;
        expected.XonLim = 5;
        expected.XoffLim = 300;
        expected.ByteSize = 7;
        expected.Parity = ODDPARITY;
        expected.StopBits = ONE5STOPBITS;
        expected.XonChar = 0x11;
        expected.XoffChar = 0x13;
        expected.ErrorChar = '#';
        expected.EofChar = 0x1A;
        expected.EvtChar = '*';
        ExpectSameDcb(dcb, expected);
        const std::vector<ControlRequest> reads = ReadBackRequests();
        // GetCommState sends only the four reads and sets nothing.
        EXPECT_EQ(port.device.seen.controls, reads);
    });
}

// A DTR mode leaving handshake: the flow control that ends the handshake
// reaches the port before DTR is set, so a driver that refuses to move a
// line its handshake drives accepts the change.
TEST(Win32CommState, TheLinesAreSetAfterTheFlowControlThatFreesThem)
{
    RunOnSerialPort([](SerialPortModel& port, HANDLE handle) {
        // The port starts with DTR in handshake, so SET_DTR only works once the new handflow has
        // ended it.
        port.flow.ControlHandShake = SERIAL_DTR_HANDSHAKE;
        port.chars.BreakChar = kPortBreakChar;
        DCB dcb = BaseDcb();
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        ASSERT_TRUE(SetCommState(handle, &dcb));
        // Codes gives the request codes in the order the port saw them.
        const std::vector<ULONG> codes = port.Codes();
        const auto handflow = std::find(codes.begin(), codes.end(), IOCTL_SERIAL_SET_HANDFLOW);
        const auto dtr = std::find(codes.begin(), codes.end(), IOCTL_SERIAL_SET_DTR);
        ASSERT_NE(dtr, codes.end());
        // If SET_HANDFLOW was never sent, find returns end, which lies after dtr, so this check
        // fails as well.
        EXPECT_LT(handflow, dtr);
        // The model's DTR line is up afterwards.
        EXPECT_TRUE(port.dtr);
    });
}

// Whichever request the driver refuses, the four settings read first are sent
// back and the call fails with the refusal's error; DTR and RTS are not moved
// after a refused setting.
TEST(Win32CommState, ARefusedRequestLeavesThePortAsItWas)
{
    // Each setting request and both line requests; CLR_DTR and CLR_RTS because BaseDcb holds both
    // lines off.
    const ULONG refusals[] = {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL, IOCTL_SERIAL_SET_CHARS,
                              IOCTL_SERIAL_SET_HANDFLOW, IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_CLR_RTS};
    for (ULONG refused : refusals) {
        SCOPED_TRACE(testing::Message() << std::hex << refused);
        RunOnSerialPort([&](SerialPortModel& port, HANDLE handle) {
            port.chars.BreakChar = kPortBreakChar;
            // The settings before the call, to check the restore bodies against.
            const SERIAL_BAUD_RATE oldBaud = port.baud;
            const SERIAL_LINE_CONTROL oldLine = port.line;
            const SERIAL_CHARS oldChars = port.chars;
            const SERIAL_HANDFLOW oldFlow = port.flow;
            port.refused = {refused};
            DCB dcb = BaseDcb();
            // Asking for 19200, odd parity and CTS flow makes the checks below show these did not
            // stay on the port.
            dcb.BaudRate = CBR_19200;
            dcb.Parity = ODDPARITY;
            dcb.fOutxCtsFlow = TRUE;

            EXPECT_FALSE(SetCommState(handle, &dcb));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
            // The last four requests put the old settings back.
            const auto& controls = port.device.seen.controls;
            ASSERT_GE(controls.size(), 4u);
            // Only the last four requests are checked, since how many are sent before the refusal
            // depends on which one it is.
            const std::vector<ControlRequest> restore(controls.end() - 4, controls.end());
            EXPECT_EQ(restore, SettingRequests(oldBaud, oldLine, oldChars, oldFlow));
            EXPECT_EQ(port.baud.BaudRate, oldBaud.BaudRate);
            EXPECT_EQ(BytesOf(port.line), BytesOf(oldLine));
            EXPECT_EQ(port.flow.ControlHandShake, oldFlow.ControlHandShake);
            const std::vector<ULONG> codes = port.Codes();
            // CLR_RTS appears only when it is the refused one: a refused setting stops before the
            // lines, and a refused CLR_DTR stops before CLR_RTS.
            EXPECT_EQ(std::count(codes.begin(), codes.end(), IOCTL_SERIAL_CLR_RTS),
                      refused == IOCTL_SERIAL_CLR_RTS ? 1 : 0);
        });
    }
}

TEST(Win32CommState, ANullDcbIsAnInvalidParameter)
{
    RunOnSerialPort([](SerialPortModel& port, HANDLE handle) {
        EXPECT_FALSE(SetCommState(handle, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(GetCommState(handle, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        // Both null DCBs are rejected before any request is sent.
        EXPECT_TRUE(port.device.seen.controls.empty());
    });
}
