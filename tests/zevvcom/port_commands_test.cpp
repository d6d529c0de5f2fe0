// The device's port commands as the converter receives them: the line
// settings in the form EndPointCaps selects, with the commands that follow
// them, checked on the converter's command log and on what its firmware
// decoded; and the single commands each with its bytes.
#include "control_test_bench.h"

#include <optional>

using namespace simtest;
using namespace vcomtest;

namespace {

// Line settings as the application would leave them in the device extension; the defaults are
// 115200 baud, 8 data bits, one stop bit, no parity and no flow control, and a case overrides only
// the leading fields it lists.
struct Settings {
    ULONG baudRate = 115200;
    UCHAR wordLength = 8;
    UCHAR stopBits = STOP_BIT_1;
    UCHAR parity = NO_PARITY;
    ULONG controlHandShake = 0;
    ULONG flowReplace = 0;
    UCHAR errorChar = 0;
};

// One row of the table: the EndPointCaps value, the settings stored, the status
// VcomApplyLineSettings must return and the exact commands, in order, that must reach the
// converter; an empty command list means nothing may be sent.
struct LineCase {
    const char* name;
    ULONG endPointCaps;
    Settings settings;
    NTSTATUS status;
    std::vector<Command> commands;
    // What the converter's firmware runs afterwards, when a line command
    // reached it.
    std::optional<ULONG> decodedBaudRate;
    UCHAR modemControl = 0;  // ModemControl afterwards, starting from 0
    friend void PrintTo(const LineCase& value, std::ostream* os) { *os << value.name; }
};

// RTS/CTS flow needs the CTS bit in ControlHandShake and this bit in FlowReplace; the case with
// only the CTS half expects the same byte 0x07 as the default line.
constexpr ULONG kRtsCts = SERIAL_RTS_HANDSHAKE;
// XON/XOFF flow needs both directions set; AUTO_TRANSMIT alone is the "NeedsBothHalvesOfXonXoff"
// case.
constexpr ULONG kAutoBoth = SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE;

// Caps 0 sends nothing and succeeds; caps 1 and 2 send the one-byte line form and refuse settings
// it cannot carry with STATUS_INVALID_PARAMETER, sending nothing; caps 3 sends the two-byte form
// followed by an error-character command; caps 4 and above return STATUS_NOT_SUPPORTED. In the
// three-byte form 57600 goes out with first byte 0x00, the same as 600, so the firmware runs 600.
const LineCase kLineCases[] = {
    {"NoCapsSendNothing", 0, {}, STATUS_SUCCESS, {}, std::nullopt},
    {"LineByteEightNoneOne", 1, {}, STATUS_SUCCESS, {{VCOM_CMD_LINE_SETTINGS, {0x07}}}, 115200},
    {"LineByteSevenOddTwoXonXoff", 1, {9600, 7, STOP_BITS_2, ODD_PARITY, 0, kAutoBoth}, STATUS_SUCCESS,
     {{VCOM_CMD_LINE_SETTINGS, {0xA8}}}, 9600},
    {"LineByteEvenParity38400", 1, {38400, 8, STOP_BIT_1, EVEN_PARITY}, STATUS_SUCCESS,
     {{VCOM_CMD_LINE_SETTINGS, {0x16}}}, 38400},
    {"LineByteNeedsBothHalvesOfXonXoff", 1, {19200, 8, STOP_BIT_1, NO_PARITY, 0, SERIAL_AUTO_TRANSMIT},
     STATUS_SUCCESS, {{VCOM_CMD_LINE_SETTINGS, {0x05}}}, 19200},
    {"LineByteNeedsBothHalvesOfRtsCts", 1, {115200, 8, STOP_BIT_1, NO_PARITY, SERIAL_CTS_HANDSHAKE, 0},
     STATUS_SUCCESS, {{VCOM_CMD_LINE_SETTINGS, {0x07}}}, 115200},
    {"LineByteRefusesARateItCannotCarry", 1, {57600}, STATUS_INVALID_PARAMETER, {}, std::nullopt},
    {"LineByteRefusesSixDataBits", 2, {9600, 6}, STATUS_INVALID_PARAMETER, {}, std::nullopt},
    {"LineByteRefusesOneAndAHalfStopBits", 1, {9600, 8, STOP_BITS_1_5}, STATUS_INVALID_PARAMETER, {}, std::nullopt},
    {"CapsOneLeavesRtsAloneUnderRtsCts", 1, {115200, 8, STOP_BIT_1, NO_PARITY, SERIAL_CTS_HANDSHAKE, kRtsCts},
     STATUS_SUCCESS, {{VCOM_CMD_LINE_SETTINGS, {0x47}}}, 115200},
    {"CapsTwoRaisesRtsUnderRtsCts", 2, {115200, 8, STOP_BIT_1, NO_PARITY, SERIAL_CTS_HANDSHAKE, kRtsCts},
     STATUS_SUCCESS, {{VCOM_CMD_LINE_SETTINGS, {0x47}}, {VCOM_CMD_MODEM_CONTROL, {VCOM_MCR_RTS}}}, 115200,
     VCOM_MCR_RTS},
    {"CapsTwoWithoutHandshakeSendsTheLineAlone", 2, {9600}, STATUS_SUCCESS, {{VCOM_CMD_LINE_SETTINGS, {0x04}}},
     9600},
    {"FlagsEven76800CtsOnly", 3, {76800, 8, STOP_BIT_1, EVEN_PARITY, SERIAL_CTS_HANDSHAKE, 0, 0x3F}, STATUS_SUCCESS,
     {{VCOM_CMD_LINE_SETTINGS, {0x07, 0x15}}, {VCOM_CMD_ERROR_CHAR, {0x00, 0x3F}}}, 76800},
    {"FlagsSevenOddTwoSoftwareHalf", 3, {600, 7, STOP_BITS_2, ODD_PARITY, 0, SERIAL_AUTO_RECEIVE | SERIAL_ERROR_CHAR,
                                         0x7E},
     STATUS_SUCCESS, {{VCOM_CMD_LINE_SETTINGS, {0x00, 0x2A}}, {VCOM_CMD_ERROR_CHAR, {0x01, 0x7E}}}, 600},
    {"FlagsHardwareFlowWinsOverSoftware", 3, {4800, 8, STOP_BIT_1, NO_PARITY, 0, kRtsCts | kAutoBoth},
     STATUS_SUCCESS, {{VCOM_CMD_LINE_SETTINGS, {0x03, 0x11}}, {VCOM_CMD_ERROR_CHAR, {0x00, 0x00}}}, 4800},
    {"FlagsSendAnUnknownRateAsCodeZero", 3, {57600}, STATUS_SUCCESS,
     {{VCOM_CMD_LINE_SETTINGS, {0x00, 0x01}}, {VCOM_CMD_ERROR_CHAR, {0x00, 0x00}}}, 600},
    {"CapsAboveThreeSendNothing", 4, {}, STATUS_NOT_SUPPORTED, {}, std::nullopt},
};

// Writes the case's settings straight into the extension before the apply, so no serial ioctls are
// involved; ModemControl is cleared so each case's modemControl expectation starts from 0.
void Store(PVCOM_DEVICE_EXTENSION extension, const Settings& settings)
{
    extension->BaudRate = settings.baudRate;
    // Aggregate order follows SERIAL_LINE_CONTROL: StopBits, Parity, WordLength.
    extension->LineControl = SERIAL_LINE_CONTROL{settings.stopBits, settings.parity, settings.wordLength};
    extension->HandFlow.ControlHandShake = settings.controlHandShake;
    extension->HandFlow.FlowReplace = settings.flowReplace;
    extension->Chars.ErrorChar = settings.errorChar;
    extension->ModemControl = 0;
}

// Empty fixture; it exists only to run TEST_P over kLineCases.
class LineSettingsCommands : public ::testing::TestWithParam<LineCase> {};

}  // namespace

TEST_P(LineSettingsCommands, GoOutInTheFormTheCapsSelect)
{
    const LineCase& param = GetParam();
    RunOnMachine([&] {
        VcomBench bench;
        usbdevices::ConverterOptions options;
        // The converter's decoder must use the form the caps select: caps 3 gets the three-byte
        // decoder, every other value the two-byte one, including caps 0 and 4, where nothing is
        // sent.
        options.lineSettingsForm =
            param.endPointCaps == 3 ? usbdevices::LineSettingsForm::ThreeByte : usbdevices::LineSettingsForm::TwoByte;
        PDEVICE_OBJECT port = bench.Plug({sim::InstallValue::Dword(u"EndPointCaps", param.endPointCaps)}, options);
        ASSERT_NE(port, nullptr);
        Store(VcomExtension(port), param.settings);
        // VcomApplyLineSettings reads only what Store put into the extension.
        EXPECT_EQ(VcomApplyLineSettings(port), param.status);
        EXPECT_EQ(CommandsOf(bench), param.commands);
        // A command the firmware could not decode would carry another answer than Ack; when
        // nothing was sent the loop checks nothing.
        for (const usbdevices::PortCommandRecord& record : bench.Commands()) {
            EXPECT_EQ(record.answer, usbsim::Handshake::Ack) << "the converter decoded command " << int(record.command);
        }
        // Refused and unsupported cases leave decodedBaudRate empty, so the firmware's line is not
        // checked for them.
        if (param.decodedBaudRate) {
            EXPECT_EQ(bench.converter->Firmware().line.baudRate, *param.decodedBaudRate);
        }
        // Only caps 2 under RTS/CTS raises RTS here; caps 1 sends the same line byte 0x47 yet
        // leaves ModemControl at 0.
        EXPECT_EQ(VcomExtension(port)->ModemControl, param.modemControl);
        bench.Unplug();
    });
}

// gtest requires parameter names made only of letters, digits and underscores, which every case
// name is.
INSTANTIATE_TEST_SUITE_P(PortCommands, LineSettingsCommands, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The converter decodes what the port encodes: the frame and flow control
// of each form arrive as the settings the application chose.
TEST(PortCommands, TheConverterRunsTheLineItWasToldInBothForms)
{
    RunOnMachine([] {
        for (ULONG caps : {1u, 3u}) {
            VcomBench bench;
            usbdevices::ConverterOptions options;
            options.lineSettingsForm =
                caps == 3 ? usbdevices::LineSettingsForm::ThreeByte : usbdevices::LineSettingsForm::TwoByte;
            PDEVICE_OBJECT port = bench.Plug({sim::InstallValue::Dword(u"EndPointCaps", caps)}, options);
            ASSERT_NE(port, nullptr);
            // 19200 baud, 7 data bits, even parity, two stop bits, with both halves of RTS/CTS and
            // no XON/XOFF bits, so the firmware must report hardware flow only.
            Store(VcomExtension(port), {19200, 7, STOP_BITS_2, EVEN_PARITY, SERIAL_CTS_HANDSHAKE, kRtsCts});
            ASSERT_EQ(VcomApplyLineSettings(port), STATUS_SUCCESS);
            const usbdevices::LineSettings& line = bench.converter->Firmware().line;
            EXPECT_EQ(line.baudRate, 19200u) << caps;
            EXPECT_EQ(line.dataBits, 7) << caps;
            EXPECT_EQ(line.stopBits, 2) << caps;
            EXPECT_EQ(line.parity, usbdevices::Parity::Even) << caps;
            EXPECT_TRUE(line.rtsCtsFlow) << caps;
            EXPECT_FALSE(line.xonXoffFlow) << caps;
            bench.Unplug();
        }
    });
}

TEST(PortCommands, SingleCommandsCarryTheirBytes)
{
    RunOnMachine([] {
        VcomBench bench;
        // Caps 2 with the default converter options.
        PDEVICE_OBJECT port = bench.Plug({sim::InstallValue::Dword(u"EndPointCaps", 2)});
        ASSERT_NE(port, nullptr);
        PVCOM_DEVICE_EXTENSION extension = VcomExtension(port);
        // Each field gets a value that is easy to tell apart in the command bytes; DTR with BREAK
        // is expected to go out as 0x06.
        extension->ModemControl = VCOM_MCR_DTR | VCOM_MCR_BREAK;
        extension->Chars.XonChar = 0x11;
        extension->Chars.XoffChar = 0x13;
        extension->Chars.ErrorChar = 0x5A;
        // With SERIAL_ERROR_CHAR in FlowReplace the error-character command starts with 0x01, as
        // in the table case that sets it; without it that byte is 0x00.
        extension->HandFlow.FlowReplace = SERIAL_ERROR_CHAR;
        EXPECT_EQ(VcomSendPortEnable(port, TRUE), STATUS_SUCCESS);
        EXPECT_EQ(VcomSendModemControl(port), STATUS_SUCCESS);
        EXPECT_EQ(VcomSendFlowChars(port), STATUS_SUCCESS);
        EXPECT_EQ(VcomSendErrorChar(port), STATUS_SUCCESS);
        // The disable comes last so the firmware ends disabled while it still keeps the modem
        // control it was sent.
        EXPECT_EQ(VcomSendPortEnable(port, FALSE), STATUS_SUCCESS);
        const std::vector<Command> expected = {{VCOM_CMD_PORT_ENABLE, {0x01}},
                                               {VCOM_CMD_MODEM_CONTROL, {0x06}},
                                               {VCOM_CMD_FLOW_CHARS, {0x11, 0x13}},
                                               {VCOM_CMD_ERROR_CHAR, {0x01, 0x5A}},
                                               {VCOM_CMD_PORT_ENABLE, {0x00}}};
        EXPECT_EQ(CommandsOf(bench), expected);
        // Each went out as the vendor request with the setup packet's fixed
        // fields and the data stage's length; enumeration came before them.
        const auto& log = bench.ControlLog();
        // Guards the iterator arithmetic below, which steps back expected.size() records from the
        // end.
        ASSERT_GE(log.size(), expected.size());
        for (auto record = log.end() - static_cast<std::ptrdiff_t>(expected.size()); record != log.end(); ++record) {
            // 0x40 is a host-to-device vendor request addressed to the device in the standard USB
            // setup packet.
            EXPECT_EQ(record->setup.bmRequestType, 0x40);
            EXPECT_EQ(record->setup.bRequest, VCOM_REQ_PORT_COMMAND);
            EXPECT_EQ(record->setup.wValue, 0);
            EXPECT_EQ(record->setup.wIndex, 0);
            EXPECT_EQ(record->setup.wLength, record->data.size());
        }
        EXPECT_FALSE(bench.converter->Firmware().enabled);
        EXPECT_EQ(bench.converter->Firmware().modemControl, VCOM_MCR_DTR | VCOM_MCR_BREAK);
        bench.Unplug();
    });
}

// A failed line command does not hold back the error-character command, and
// the caller learns the status of the last command sent.
TEST(PortCommands, TheThreeByteFormSendsTheErrorCharacterAfterAFailedLineCommand)
{
    RunOnMachine([] {
        VcomBench bench;
        usbdevices::ConverterOptions options;
        options.lineSettingsForm = usbdevices::LineSettingsForm::ThreeByte;
        PDEVICE_OBJECT port = bench.Plug({sim::InstallValue::Dword(u"EndPointCaps", 3)}, options);
        ASSERT_NE(port, nullptr);
        // Only the next line-settings command stalls; the count of 1 lets later ones through.
        bench.converter->FailControl(usbdevices::ConverterDevice::PortCommandOfType(VCOM_CMD_LINE_SETTINGS),
                                     usbsim::Handshake::Stall, 1);
        // Success although the line command stalled, because the error-character command went out
        // afterwards and was acknowledged.
        EXPECT_EQ(VcomApplyLineSettings(port), STATUS_SUCCESS);
        const auto commands = bench.Commands();
        // Exactly two commands: the stalled line command is not sent again.
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0].answer, usbsim::Handshake::Stall);
        EXPECT_EQ(commands[1].command, VCOM_CMD_ERROR_CHAR);

        // Now the line command is acknowledged and the error-character command, sent last, stalls,
        // so its failure is what the caller sees.
        bench.converter->FailControl(usbdevices::ConverterDevice::PortCommandOfType(VCOM_CMD_ERROR_CHAR),
                                     usbsim::Handshake::Stall, 1);
        EXPECT_FALSE(NT_SUCCESS(VcomApplyLineSettings(port)));
        bench.Unplug();
    });
}
