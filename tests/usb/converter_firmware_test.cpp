// The converter's firmware decodes every port command of both line-settings
// forms into its state, and refuses malformed commands and foreign requests
// with a stall that leaves the state as it was.
#include "converter_test_bench.h"

using namespace simtest;
using namespace usbtest;
using namespace usbdevices;
using usbsim::Handshake;

namespace {

// Builds the setup packet for a port command sent straight to the device model: the vendor request
// type and the port-command request, with wLength taken from the data stage so the two always
// agree. The cast assumes the data fits a USHORT, as every command here does.
USB_DEFAULT_PIPE_SETUP_PACKET PortCommandSetup(std::size_t length)
{
    // Value-initialized, so wValue and wIndex go out as zero.
    USB_DEFAULT_PIPE_SETUP_PACKET setup{};
    setup.bmRequestType = VCOM_REQUEST_TYPE;
    setup.bRequest = VCOM_REQ_PORT_COMMAND;
    setup.wLength = static_cast<USHORT>(length);
    return setup;
}

// Both flow controls default to off, so a case names only the flows it expects. For example,
// Line(19200, 8, 1, Parity::Even, true) is RTS/CTS alone.
LineSettings Line(ULONG baud, UCHAR dataBits, UCHAR stopBits, Parity parity, bool rtsCts = false,
                  bool xonXoff = false)
{
    return LineSettings{baud, dataBits, stopBits, parity, rtsCts, xonXoff};
}

// One command sent to a fresh device of the given line-settings form, with the whole firmware
// state expected after it. The name labels each failure.
struct DecodeCase {
    const char* name;
    LineSettingsForm form;
    std::vector<UCHAR> command;
    FirmwareState expected;
};

// The power-on state with only the line settings replaced, so a case also checks that a
// line-settings command touches no other field.
FirmwareState WithLine(LineSettings line)
{
    FirmwareState state;
    state.line = line;
    return state;
}

// The power-on state with one change applied by the lambda, for commands that set fields other
// than the line.
FirmwareState With(std::function<void(FirmwareState&)> change)
{
    FirmwareState state;
    change(state);
    return state;
}

}  // namespace

TEST(ConverterFirmware, DecodesEveryCommandOfBothLineSettingsForms)
{
    // The case names give the expected decoding of each command. Line-settings commands differ in
    // length between the two forms. The modem-control, flow-character, enable and error-character
    // commands appear under either form, so their decoding does not depend on it. The port-disable
    // case expects the plain power-on state because the port already powers on disabled.
    constexpr auto Two = LineSettingsForm::TwoByte;
    constexpr auto Three = LineSettingsForm::ThreeByte;
    const DecodeCase cases[] = {
        {"2-byte 115200 8N1", Two, {0x00, 0x07}, WithLine(Line(115200, 8, 1, Parity::None))},
        {"2-byte 9600 7O2 XON/XOFF", Two, {0x00, 0xA8}, WithLine(Line(9600, 7, 2, Parity::Odd, false, true))},
        {"2-byte 19200 8E1 RTS/CTS", Two, {0x00, 0x55}, WithLine(Line(19200, 8, 1, Parity::Even, true))},
        {"2-byte 38400 8N1 both flows", Two, {0x00, 0xC6}, WithLine(Line(38400, 8, 1, Parity::None, true, true))},
        {"3-byte 76800 8E1 hardware flow", Three, {0x00, 0x07, 0x15}, WithLine(Line(76800, 8, 1, Parity::Even, true))},
        {"3-byte 600 7O2 software flow", Three, {0x00, 0x00, 0x2A},
         WithLine(Line(600, 7, 2, Parity::Odd, false, true))},
        {"3-byte 115200 8N1", Three, {0x00, 0x08, 0x01}, WithLine(Line(115200, 8, 1, Parity::None))},
        {"3-byte 4800 7N1", Three, {0x00, 0x03, 0x00}, WithLine(Line(4800, 7, 1, Parity::None))},
        {"modem control RTS and DTR", Two, {0x01, 0x03}, With([](FirmwareState& s) { s.modemControl = 0x03; })},
        {"modem control break", Three, {0x01, 0x04}, With([](FirmwareState& s) { s.modemControl = 0x04; })},
        {"flow characters", Two, {0x02, 0xAA, 0x55}, With([](FirmwareState& s) { s.flowCharacters = {0xAA, 0x55}; })},
        {"port enable", Three, {0x03, 0x01}, With([](FirmwareState& s) { s.enabled = true; })},
        {"port disable", Two, {0x03, 0x00}, FirmwareState{}},
        {"error character replaced", Two, {0x04, 0x01, 0x3F},
         With([](FirmwareState& s) { s.errorCharacter = {true, 0x3F}; })},
        {"error character kept", Three, {0x04, 0x00, 0x7E},
         With([](FirmwareState& s) { s.errorCharacter = {false, 0x7E}; })},
    };
    for (const DecodeCase& c : cases) {
        // A new device for each case, so the expected state is the power-on state plus this one
        // command, and the command log holds exactly one entry.
        ConverterOptions options;
        options.lineSettingsForm = c.form;
        auto device = ConverterDevice::Make(options);
        // Calls the device model directly rather than through the bus, so the reply's handshake is
        // what the firmware itself answered.
        const usbsim::ControlReply reply = device->Control(PortCommandSetup(c.command.size()), c.command);
        EXPECT_EQ(reply.handshake, Handshake::Ack) << c.name;
        EXPECT_EQ(device->Firmware(), c.expected) << c.name;
        // The log splits each command into its first byte and the rest. For {0x02, 0xAA, 0x55}
        // that is command 0x02 with parameters {0xAA, 0x55}.
        ASSERT_EQ(device->PortCommands().size(), 1u) << c.name;
        EXPECT_EQ(device->PortCommands()[0].command, c.command[0]) << c.name;
        EXPECT_EQ(device->PortCommands()[0].parameters, std::vector<UCHAR>(c.command.begin() + 1, c.command.end()))
            << c.name;
    }
}

// These defaults are the base that every expected state in this file is built on. DrivenLines
// checks the lines actually driven, not only the stored modem-control byte.
TEST(ConverterFirmware, PowersOnDisabledAt9600Baud8N1WithEveryLineOff)
{
    auto device = ConverterDevice::Make();
    EXPECT_FALSE(device->Firmware().enabled);
    EXPECT_EQ(device->Firmware().line, Line(9600, 8, 1, Parity::None));
    EXPECT_EQ(device->Firmware().modemControl, 0);
    EXPECT_EQ(device->Firmware().flowCharacters, (FlowCharacters{0x11, 0x13}));
    EXPECT_EQ(device->DrivenLines(), OutputLines{});
}

// Four commands on one device, each acknowledged. The expected state sets exactly the four fields
// they carry and leaves the rest at power-on, so no command resets a field another one set. The
// two-byte line command is accepted here with default options and decodes as in the first decode
// case.
TEST(ConverterFirmware, ALaterCommandChangesOnlyWhatItCarries)
{
    auto device = ConverterDevice::Make();
    const std::vector<std::vector<UCHAR>> commands = {{0x03, 0x01}, {0x00, 0x07}, {0x01, 0x03}, {0x02, 0x01, 0x02}};
    for (const auto& command : commands) {
        EXPECT_EQ(device->Control(PortCommandSetup(command.size()), command).handshake, Handshake::Ack);
    }
    FirmwareState expected;
    expected.enabled = true;
    expected.line = Line(115200, 8, 1, Parity::None);
    expected.modemControl = 0x03;
    expected.flowCharacters = {0x01, 0x02};
    EXPECT_EQ(device->Firmware(), expected);
}

// --- malformed commands and foreign requests, through the bus -------------------

struct MalformedCase {
    // Labels the case and becomes the test-name suffix.
    const char* name;
    LineSettingsForm form;
    // URB function: vendor to device, vendor to interface, or class to device.
    USHORT function;
    // Transfer flags; USBD_TRANSFER_DIRECTION_IN turns the request into a device-to-host one.
    ULONG flags;
    UCHAR request;
    // The data stage; an empty one is sent with no buffer at all.
    std::vector<UCHAR> data;
};

class ConverterMalformedCommand : public ::testing::TestWithParam<MalformedCase> {};

// Goes through the bus bench, so a stall has to surface both as the submit status and as the URB
// status.
TEST_P(ConverterMalformedCommand, StallsAndLeavesTheFirmwareAsItWas)
{
    const MalformedCase& c = GetParam();
    RunOnMachine([&c] {
        ConverterOptions options;
        options.lineSettingsForm = c.form;
        ConverterBench bench(options);
        // Snapshot taken after the bench has selected the configuration, so only the malformed
        // request can change the state from here.
        const FirmwareState before = bench.device->Firmware();
        std::vector<UCHAR> data = c.data;
        // An empty data stage is passed as a null buffer of length zero rather than as a pointer
        // into an empty vector.
        URB urb = VendorUrb(c.function, c.flags, c.request, 0, 0, data.empty() ? nullptr : data.data(),
                            static_cast<ULONG>(data.size()));
        EXPECT_EQ(SubmitUrb(bench.pdo, &urb), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
        EXPECT_EQ(bench.device->Firmware(), before);
        // The control log shows that the device itself answered with a stall, not that the request
        // was refused before reaching it.
        ASSERT_FALSE(bench.device->ControlLog().empty());
        EXPECT_EQ(bench.device->ControlLog().back().answer, Handshake::Stall);
        // The default pipe is not halted: the next command goes through.
        EXPECT_EQ(bench.Enable(), STATUS_SUCCESS);
    });
}

// Short names keep each case on one line.
constexpr auto kTwo = LineSettingsForm::TwoByte;
constexpr auto kThree = LineSettingsForm::ThreeByte;
constexpr USHORT kVendor = URB_FUNCTION_VENDOR_DEVICE;
constexpr ULONG kIn = USBD_TRANSFER_DIRECTION_IN;

// Each case differs from a valid port command in one respect: an unknown command code, a length
// that fits neither the command nor the form, a reserved or contradictory bit, an undefined switch
// value, or another request number, direction, recipient or type. Names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConverterMalformedCommand,
    ::testing::Values(
        MalformedCase{"unknown_command", kTwo, kVendor, 0, 0x0B, {0x05, 0x00}},
        MalformedCase{"empty_data_stage", kTwo, kVendor, 0, 0x0B, {}},
        MalformedCase{"three_byte_line_settings_to_a_two_byte_firmware", kTwo, kVendor, 0, 0x0B, {0x00, 0x04, 0x01}},
        MalformedCase{"two_byte_line_settings_to_a_three_byte_firmware", kThree, kVendor, 0, 0x0B, {0x00, 0x07}},
        MalformedCase{"both_parities_in_the_line_byte", kTwo, kVendor, 0, 0x0B, {0x00, 0x34}},
        MalformedCase{"baud_code_beyond_the_table", kThree, kVendor, 0, 0x0B, {0x00, 0x09, 0x01}},
        MalformedCase{"reserved_line_flag", kThree, kVendor, 0, 0x0B, {0x00, 0x04, 0x41}},
        MalformedCase{"both_flow_controls_in_the_line_flags", kThree, kVendor, 0, 0x0B, {0x00, 0x04, 0x31}},
        MalformedCase{"both_parities_in_the_line_flags", kThree, kVendor, 0, 0x0B, {0x00, 0x04, 0x0D}},
        MalformedCase{"modem_control_too_long", kTwo, kVendor, 0, 0x0B, {0x01, 0x03, 0x00}},
        MalformedCase{"modem_control_undefined_line", kTwo, kVendor, 0, 0x0B, {0x01, 0x08}},
        MalformedCase{"flow_characters_too_short", kTwo, kVendor, 0, 0x0B, {0x02, 0x11}},
        MalformedCase{"enable_neither_on_nor_off", kTwo, kVendor, 0, 0x0B, {0x03, 0x02}},
        MalformedCase{"enable_too_short", kTwo, kVendor, 0, 0x0B, {0x03}},
        MalformedCase{"error_character_switch_undefined", kThree, kVendor, 0, 0x0B, {0x04, 0x02, 0x3F}},
        MalformedCase{"error_character_too_short", kThree, kVendor, 0, 0x0B, {0x04, 0x01}},
        MalformedCase{"other_vendor_request", kTwo, kVendor, 0, 0x0C, {0x03, 0x01}},
        MalformedCase{"port_command_as_an_in_request", kTwo, kVendor, kIn, 0x0B, {0x00, 0x00}},
        MalformedCase{"port_command_to_the_interface", kTwo, URB_FUNCTION_VENDOR_INTERFACE, 0, 0x0B, {0x03, 0x01}},
        MalformedCase{"port_command_as_a_class_request", kTwo, URB_FUNCTION_CLASS_DEVICE, 0, 0x0B, {0x03, 0x01}}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });
