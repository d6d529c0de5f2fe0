// Line settings as a terminal program makes them: SetCommState on
// "\\.\COM5" reaches the converter's firmware as port commands, and
// GetCommState reads back what was set, whichever far end and transmit mode.
#include "scenario_bench.h"

#include "converter/converter_protocol.h"

using namespace simtest;
using namespace scenario;

namespace {

// One table row: the DCB fields a program sets, the endpoint capabilities the bench is built with,
// and what must come out: the parameter bytes of the last line-settings command and the line state
// the firmware decodes from it. Rows named three-byte form use capabilities 3, and rows named
// two-byte form use 1.
struct LineCase {
    const char* name;
    ULONG endPointCaps;
    win32::DWORD baudRate;
    win32::BYTE byteSize;
    win32::BYTE parity;
    win32::BYTE stopBits;
    bool rtsCtsHandshake;  // fOutxCtsFlow and RTS_CONTROL_HANDSHAKE
    bool xonXoff;          // fOutX and fInX
    std::vector<UCHAR> lineParameters;  // the line-settings command's bytes after the command byte
    usbdevices::LineSettings firmwareLine;
};

using usbdevices::Parity;

// In the three-byte rows the parameters are a leading byte plus VCOM_FLAGS bits. In the two-byte
// rows a single byte carries a value ORed with VCOM_LINE bits. In each row the firmware line
// repeats the row's settings.
const LineCase kLineCases[] = {
    {"600 7E2, three-byte form", 3, 600, 7, win32::EVENPARITY, win32::TWOSTOPBITS, false, false,
     {0, usbdevices::VCOM_FLAGS_PARITY_EVEN | usbdevices::VCOM_FLAGS_STOP_2},
     {600, 7, 2, Parity::Even, false, false}},
    {"19200 8O1 RTS/CTS, three-byte form", 3, 19200, 8, win32::ODDPARITY, win32::ONESTOPBIT, true, false,
     {5, usbdevices::VCOM_FLAGS_DATA_8 | usbdevices::VCOM_FLAGS_PARITY_ODD | usbdevices::VCOM_FLAGS_HARDWARE_FLOW},
     {19200, 8, 1, Parity::Odd, true, false}},
    {"76800 8N2, three-byte form", 3, 76800, 8, win32::NOPARITY, win32::TWOSTOPBITS, false, false,
     {7, usbdevices::VCOM_FLAGS_DATA_8 | usbdevices::VCOM_FLAGS_STOP_2},
     {76800, 8, 2, Parity::None, false, false}},
    {"115200 8N1 XON/XOFF, three-byte form", 3, 115200, 8, win32::NOPARITY, win32::ONESTOPBIT, false, true,
     {8, usbdevices::VCOM_FLAGS_DATA_8 | usbdevices::VCOM_FLAGS_SOFTWARE_FLOW},
     {115200, 8, 1, Parity::None, false, true}},
    {"38400 7E1, two-byte form", 1, 38400, 7, win32::EVENPARITY, win32::ONESTOPBIT, false, false,
     {2 | usbdevices::VCOM_LINE_PARITY_EVEN},
     {38400, 7, 1, Parity::Even, false, false}},
    {"9600 8N1 RTS/CTS XON/XOFF, two-byte form", 1, 9600, 8, win32::NOPARITY, win32::ONESTOPBIT, true, true,
     {0 | usbdevices::VCOM_LINE_DATA_8 | usbdevices::VCOM_LINE_RTS_CTS | usbdevices::VCOM_LINE_XON_XOFF},
     {9600, 8, 1, Parity::None, true, true}},
};

// DCBlength has to be filled in before GetCommState. A failure is only an EXPECT, so the caller
// carries on with the zeroed DCB and its later checks show the damage.
win32::DCB StateOf(HANDLE port)
{
    win32::DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    EXPECT_TRUE(win32::GetCommState(port, &dcb)) << win32::GetLastError();
    return dcb;
}

// Starts from the state read back from the port, so every field a row does not vary keeps a value
// SetCommState already accepted. RTS is set to handshake with RTS/CTS and to enabled without it.
void Apply(const LineCase& row, win32::DCB& dcb)
{
    dcb.BaudRate = row.baudRate;
    dcb.ByteSize = row.byteSize;
    dcb.Parity = row.parity;
    dcb.StopBits = row.stopBits;
    dcb.fOutxCtsFlow = row.rtsCtsHandshake;
    dcb.fRtsControl = row.rtsCtsHandshake ? win32::RTS_CONTROL_HANDSHAKE : win32::RTS_CONTROL_ENABLE;
    dcb.fOutX = row.xonXoff;
    dcb.fInX = row.xonXoff;
    // The flow characters are the same in every row, so the test can expect the fixed pair {0x11,
    // 0x13} as the flow-characters command's parameters.
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
}

// The port commands the converter logged from record `from` on.
std::vector<usbdevices::PortCommandRecord> CommandsSince(const ConverterMachine& bench, std::size_t from)
{
    // Copies the whole log and keeps the tail from index `from` on. `from` must not exceed the
    // log's length, which holds when it was taken from an earlier size of the same log.
    const std::vector<usbdevices::PortCommandRecord> all = bench.converter->PortCommands();
    return std::vector<usbdevices::PortCommandRecord>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

std::vector<UCHAR> LastParametersOf(const std::vector<usbdevices::PortCommandRecord>& commands, UCHAR command)
{
    // Scans from the newest record because one SetCommState sends the line-settings command
    // several times. Only the last one decides what the firmware ends up with.
    for (auto record = commands.rbegin(); record != commands.rend(); ++record) {
        if (record->command == command) {
            return record->parameters;
        }
    }
    return {0xEE};  // no such command: never a valid parameter list here
}

// Each setting goes to the firmware as the last line-settings command of the
// call, the flow characters go with it, and GetCommState reads them back.
TEST(ComPortSettings, CommStateReachesTheFirmwareAndReadsBack)
{
    // Every row runs against every far end and transmit mode. `setup` is a copy, so changing its
    // endPointCaps for this row leaves the shared list untouched.
    for (const LineCase& row : kLineCases) {
        for (PortSetup setup : EveryFarEndAndTransmitMode()) {
            SCOPED_TRACE(std::string(row.name) + ", " + Describe(setup));
            setup.endPointCaps = row.endPointCaps;
            // Each combination gets a fresh machine and converter, so no command log or firmware
            // state carries over from the previous row.
            RunOnMachine([&] {
                ConverterMachine bench(setup);
                HANDLE port = ConverterMachine::OpenPort();
                ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
                win32::DCB dcb = StateOf(port);
                Apply(row, dcb);
                // Taken after the open, so the commands the open itself sent are left out of the
                // comparison.
                const std::size_t before = bench.converter->PortCommands().size();
                ASSERT_TRUE(win32::SetCommState(port, &dcb)) << win32::GetLastError();

                const auto commands = CommandsSince(bench, before);
                for (const usbdevices::PortCommandRecord& record : commands) {
                    // Every command of the call must have been acknowledged by the firmware, not
                    // just the ones compared below.
                    EXPECT_EQ(record.answer, usbsim::Handshake::Ack) << "command " << int(record.command);
                }
                EXPECT_EQ(LastParametersOf(commands, usbdevices::VCOM_CMD_LINE_SETTINGS), row.lineParameters);
                EXPECT_EQ(LastParametersOf(commands, usbdevices::VCOM_CMD_FLOW_CHARS),
                          (std::vector<UCHAR>{0x11, 0x13}));
                EXPECT_EQ(bench.converter->Firmware().line, row.firmwareLine);
                EXPECT_TRUE(bench.converter->Firmware().enabled);

                const win32::DCB now = StateOf(port);
                EXPECT_EQ(now.BaudRate, row.baudRate);
                EXPECT_EQ(now.ByteSize, row.byteSize);
                EXPECT_EQ(now.Parity, row.parity);
                EXPECT_EQ(now.StopBits, row.stopBits);
                EXPECT_EQ(now.fOutxCtsFlow, win32::DWORD{row.rtsCtsHandshake});
                // Compared with the value Apply chose rather than a constant, because that value
                // depends on the row's RTS/CTS setting.
                EXPECT_EQ(now.fRtsControl, dcb.fRtsControl);
                EXPECT_EQ(now.fOutX, win32::DWORD{row.xonXoff});
                EXPECT_EQ(now.fInX, win32::DWORD{row.xonXoff});
                EXPECT_EQ(now.XonChar, 0x11);
                EXPECT_EQ(now.XoffChar, 0x13);
                bench.CloseAndUnplug(port);
            });
        }
    }
}

// One call makes the whole sequence: baud rate, line control, special
// characters and flow control each as the line command of the form (the
// three-byte form with its error-character command after each), then DTR
// and RTS in one modem-control command each.
TEST(ComPortSettings, OneSetCommStateSendsItsRecordsInOrder) {
  namespace device = usbdevices;
  RunOnMachine([] {
    // Default setup. Only the baud rate, DTR and RTS differ from the state read back, so the
    // recorded sequence is the one any SetCommState call produces.
    ConverterMachine bench(PortSetup{});
    HANDLE port = ConverterMachine::OpenPort();
    ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
    win32::DCB dcb = StateOf(port);
    dcb.BaudRate = 4800;
    dcb.fDtrControl = win32::DTR_CONTROL_DISABLE;
    dcb.fRtsControl = win32::RTS_CONTROL_ENABLE;
    const std::size_t before = bench.converter->PortCommands().size();
    ASSERT_TRUE(win32::SetCommState(port, &dcb)) << win32::GetLastError();
    // Only the command bytes are kept. Their order is what is checked here, not their parameters.
    std::vector<UCHAR> sequence;
    for (const device::PortCommandRecord &record :
         CommandsSince(bench, before)) {
      sequence.push_back(record.command);
    }
    EXPECT_EQ(
        sequence,
        (std::vector<UCHAR>{
            device::VCOM_CMD_LINE_SETTINGS, device::VCOM_CMD_ERROR_CHAR,
            device::VCOM_CMD_LINE_SETTINGS, device::VCOM_CMD_ERROR_CHAR,
            device::VCOM_CMD_FLOW_CHARS, device::VCOM_CMD_ERROR_CHAR,
            device::VCOM_CMD_LINE_SETTINGS, device::VCOM_CMD_ERROR_CHAR,
            device::VCOM_CMD_MODEM_CONTROL, device::VCOM_CMD_MODEM_CONTROL}));
    // The baud rate sent in the line commands reaches the firmware's decoded line state.
    EXPECT_EQ(bench.converter->Firmware().line.baudRate, 4800u);
    // The modem-control register holds the RTS bit alone, so the two modem-control commands left
    // DTR off and RTS on.
    EXPECT_EQ(bench.converter->Firmware().modemControl, device::VCOM_MCR_RTS)
        << "DTR dropped, RTS kept";
    EXPECT_EQ(StateOf(port).fDtrControl, win32::DTR_CONTROL_DISABLE);
    // Closes the handle and unplugs the converter, so the run ends with the port torn down before
    // the machine goes away.
    bench.CloseAndUnplug(port);
  });
}

}  // namespace
