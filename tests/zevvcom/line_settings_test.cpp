// The line's settings through the serial requests: which values each setter
// takes, what it stores, what reaches the converter for each EndPointCaps,
// and what the queries report afterwards.
#include "control_test_bench.h"

#include <gtest/gtest.h>

using namespace simtest;
using namespace vcomtest;

namespace {

// One row of the baud-rate table: the NoBaudCheck install value, the EndPointCaps the bench is
// built with, the rate sent, the status expected, the rate GET_BAUD_RATE must report afterwards,
// and the commands the converter must have logged, in order; PrintTo lets gtest print a failing
// row by its name alone.
struct BaudCase {
    const char* name;
    ULONG noBaudCheck;
    ULONG endPointCaps;
    ULONG rate;
    NTSTATUS status;
    ULONG storedAfter;
    std::vector<Command> commands;
    friend void PrintTo(const BaudCase& value, std::ostream* os) { *os << value.name; }
};

// The error-character command with both bytes zero, which the table expects right after the
// two-byte line command on caps 3.
const Command kNoErrorChar = {VCOM_CMD_ERROR_CHAR, {0x00, 0x00}};

// A refusal by the check leaves 115200, the rate held before the request, while every other
// refused row stores the new rate; caps 0 never sends a command, caps 1 and 2 send a one-byte line
// command, caps 3 sends a two-byte one followed by the error character, and caps 7 stores the rate
// but answers STATUS_NOT_SUPPORTED.
const BaudCase kBaudCases[] = {
    {"CheckedRefuses57600", 0, 1, 57600, STATUS_INVALID_PARAMETER, 115200, {}},
    {"CheckedRefusesZero", 0, 0, 0, STATUS_INVALID_PARAMETER, 115200, {}},
    {"CheckedTakes76800WithoutCaps", 0, 0, 76800, STATUS_SUCCESS, 76800, {}},
    {"CheckedTakes9600AsLineByte", 0, 1, 9600, STATUS_SUCCESS, 9600, {{VCOM_CMD_LINE_SETTINGS, {0x04}}}},
    {"CheckedTakes38400AsLineByteOfCapsTwo", 0, 2, 38400, STATUS_SUCCESS, 38400, {{VCOM_CMD_LINE_SETTINGS, {0x06}}}},
    // Passes the check, which the line byte then cannot carry: stored, not sent.
    {"CheckedStores600ThatTheLineByteRefuses", 0, 1, 600, STATUS_INVALID_PARAMETER, 600, {}},
    {"CheckedSends76800AsBaudCode", 0, 3, 76800, STATUS_SUCCESS, 76800,
     {{VCOM_CMD_LINE_SETTINGS, {0x07, 0x01}}, kNoErrorChar}},
    {"UncheckedTakes57600WithoutCaps", 1, 0, 57600, STATUS_SUCCESS, 57600, {}},
    {"UncheckedStores57600ThatTheLineByteRefuses", 1, 2, 57600, STATUS_INVALID_PARAMETER, 57600, {}},
    {"UncheckedSendsAnUnknownRateAsCodeZero", 1, 3, 250000, STATUS_SUCCESS, 250000,
     {{VCOM_CMD_LINE_SETTINGS, {0x00, 0x01}}, kNoErrorChar}},
    {"UncheckedTakesEveryValue", 1, 0, MAXULONG, STATUS_SUCCESS, MAXULONG, {}},
    {"CapsAboveThreeStoreAndSendNothing", 0, 7, 9600, STATUS_NOT_SUPPORTED, 9600, {}},
};

// Exists only so that TEST_P can draw its rows from kBaudCases.
class BaudRate : public ::testing::TestWithParam<BaudCase> {};

}  // namespace

TEST_P(BaudRate, IsCheckedStoredAndSentAsTheCapsSelect)
{
    const BaudCase& param = GetParam();
    // Each row gets a fresh bench, so the stored rate starts from the same value and the
    // converter's log holds only this request's commands.
    RunOnMachine([&] {
        ControlBench bench(param.endPointCaps, {sim::InstallValue::Dword(u"NoBaudCheck", param.noBaudCheck)});
        // The rate goes in as a four-byte input and no output buffer is given, so a successful
        // request also returns information 0.
        const RequestOutcome outcome = bench.Send(IOCTL_SERIAL_SET_BAUD_RATE, UlongBytes(param.rate));
        EXPECT_EQ(outcome.status, param.status);
        EXPECT_EQ(outcome.information, 0u);
        EXPECT_EQ(bench.Query<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, param.storedAfter);
        EXPECT_EQ(CommandsOf(bench), param.commands);
    });
}

// The name generator turns each row's name into its own test name, so a failure shows which row
// failed.
INSTANTIATE_TEST_SUITE_P(LineSettings, BaudRate, ::testing::ValuesIn(kBaudCases),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// One frame for SET_LINE_CONTROL, whether the port must take it, and the line byte it must send
// when it does.
struct LineControlCase {
    const char* name;
    SERIAL_LINE_CONTROL lineControl;
    bool accepted;
    UCHAR lineByte;  // at 115200 baud, when accepted
};

// Accepted rows use 1 or 2 stop bits, no, even or odd parity, and 7 or 8 data bits; every row
// outside that set is refused, including a stop-bit value beyond the three defined.
const LineControlCase kLineControlCases[] = {
    {"EightNoneOne", {STOP_BIT_1, NO_PARITY, 8}, true, 0x07},
    {"SevenEvenTwo", {STOP_BITS_2, EVEN_PARITY, 7}, true, 0x1B},
    {"SevenOddOne", {STOP_BIT_1, ODD_PARITY, 7}, true, 0x23},
    {"OneAndAHalfStopBits", {STOP_BITS_1_5, NO_PARITY, 8}, false, 0},
    {"StopBitsBeyondTheDefined", {3, NO_PARITY, 8}, false, 0},
    {"MarkParity", {STOP_BIT_1, MARK_PARITY, 8}, false, 0},
    {"SpaceParity", {STOP_BIT_1, SPACE_PARITY, 8}, false, 0},
    {"FiveDataBits", {STOP_BIT_1, NO_PARITY, 5}, false, 0},
    {"SixDataBits", {STOP_BIT_1, NO_PARITY, 6}, false, 0},
    {"NineDataBits", {STOP_BIT_1, NO_PARITY, 9}, false, 0},
};

}  // namespace

// A refused frame leaves the stored one and sends nothing.
TEST(LineSettings, LineControlTakesOnlyTheFramesTheConverterRuns)
{
    RunOnMachine([] {
        for (const LineControlCase& item : kLineControlCases) {
            // Caps 1 makes an accepted frame go out as a one-byte line command, and a fresh bench
            // per row keeps the rate at 115200, the rate lineByte assumes.
            ControlBench bench(1);
            // Two stop bits with odd parity matches no accepted row, so a refused request that
            // still overwrote the frame would show up in the comparison.
            const SERIAL_LINE_CONTROL before{STOP_BITS_2, ODD_PARITY, 8};
            bench.Port()->LineControl = before;
            const RequestOutcome outcome = bench.Send(IOCTL_SERIAL_SET_LINE_CONTROL, BytesOf(item.lineControl));
            const auto stored = bench.Query<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
            const SERIAL_LINE_CONTROL expected = item.accepted ? item.lineControl : before;
            EXPECT_EQ(outcome.status, item.accepted ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER) << item.name;
            // Compared as bytes, so every field of the frame, including any padding, must match.
            EXPECT_EQ(BytesOf(stored), BytesOf(expected)) << item.name;
            std::vector<Command> sent;
            if (item.accepted) {
                sent.push_back({VCOM_CMD_LINE_SETTINGS, {item.lineByte}});
            }
            EXPECT_EQ(CommandsOf(bench), sent) << item.name;
        }
    });
}

// A rate the line byte cannot carry, stored earlier, makes every later
// line-settings request fail as well, its own value stored nonetheless.
TEST(LineSettings, AStoredRateWithoutALineByteFailsTheLaterLineControl)
{
    RunOnMachine([] {
        ControlBench bench(1);
        // On caps 1, 4800 stores but cannot become a line byte, which makes the request fail.
        ASSERT_EQ(bench.Send(IOCTL_SERIAL_SET_BAUD_RATE, UlongBytes(4800)).status, STATUS_INVALID_PARAMETER);
        const SERIAL_LINE_CONTROL frame{STOP_BIT_1, EVEN_PARITY, 7};
        // The frame is stored even though the request fails, and no command goes out, because the
        // stored 4800 still has no line byte.
        EXPECT_EQ(bench.Send(IOCTL_SERIAL_SET_LINE_CONTROL, BytesOf(frame)).status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(BytesOf(bench.Query<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL)), BytesOf(frame));
        EXPECT_TRUE(CommandsOf(bench).empty());
        // Once a rate the line byte carries is set, the single command sent combines it with the
        // 7E1 frame stored while the rate was unusable.
        ASSERT_EQ(bench.Send(IOCTL_SERIAL_SET_BAUD_RATE, UlongBytes(19200)).status, STATUS_SUCCESS);
        EXPECT_EQ(CommandsOf(bench), (std::vector<Command>{{VCOM_CMD_LINE_SETTINGS, {0x11}}}));
    });
}

namespace {

// One SERIAL_HANDFLOW and whether SET_HANDFLOW must take it.
struct HandFlowCase {
    const char* name;
    SERIAL_HANDFLOW handFlow;
    bool accepted;
};

// The receive ring's size while RxBufferSize is left untouched, and so the largest XonLimit and
// XoffLimit the port accepts.
constexpr ULONG kRing = VCOM_DEFAULT_QUEUE_SIZE;

// A limit equal to the ring size is taken and one beyond it is refused; MAXULONG stands for a
// negative limit read as unsigned and is refused too. Any bit outside the defined control or flow
// bits is refused, whatever its position.
const HandFlowCase kHandFlowCases[] = {
    {"LimitsAtTheRingSize", {0, 0, kRing, kRing}, true},
    {"XonLimitOneBeyondTheRing", {0, 0, kRing + 1, 0}, false},
    {"XoffLimitOneBeyondTheRing", {0, 0, 0, kRing + 1}, false},
    {"XonLimitNegativeReadsAsHuge", {0, 0, MAXULONG, 0}, false},
    {"DtrFieldAllOnes", {SERIAL_DTR_MASK, 0, 0, 0}, true},
    {"EveryDefinedControlBit", {~SERIAL_CONTROL_INVALID, 0, 0, 0}, true},
    {"AnUndefinedControlBit", {0x04, 0, 0, 0}, false},
    {"EveryDefinedFlowBit", {0, ~SERIAL_FLOW_INVALID, 0, 0}, true},
    {"AnUndefinedFlowBit", {0, 0x20, 0, 0}, false},
    {"AnUndefinedHighFlowBit", {0, 0x40000000, 0, 0}, false},
};

}  // namespace

TEST(LineSettings, HandFlowRefusesUndefinedBitsAndLimitsBeyondTheReceiveRing)
{
    // One bench serves every row, so the frame is reset to before each time; a refused row must
    // then read back before, and an accepted row cannot leak into the next.
    RunOnMachine([] {
        ControlBench bench(0);
        const SERIAL_HANDFLOW before{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 100, 200};
        for (const HandFlowCase& item : kHandFlowCases) {
            bench.Port()->HandFlow = before;
            const RequestOutcome outcome = bench.Send(IOCTL_SERIAL_SET_HANDFLOW, BytesOf(item.handFlow));
            EXPECT_EQ(outcome.status, item.accepted ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER) << item.name;
            EXPECT_EQ(BytesOf(bench.Query<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW)),
                      BytesOf(item.accepted ? item.handFlow : before))
                << item.name;
        }
        // With caps 0, no row sends anything, refused or accepted.
        EXPECT_TRUE(CommandsOf(bench).empty());
    });
}

// The bound is the receive ring's size of the moment, which a queue-size
// request can have grown.
TEST(LineSettings, HandFlowLimitsFollowTheReceiveRingSize)
{
    RunOnMachine([] {
        ControlBench bench(0);
        // Written straight into the port record, in place of a queue-size request, to give an
        // 8192-byte ring.
        bench.Port()->RxBufferSize = 8192;
        EXPECT_EQ(bench.Send(IOCTL_SERIAL_SET_HANDFLOW, BytesOf(SERIAL_HANDFLOW{0, 0, 8192, 8192})).status,
                  STATUS_SUCCESS);
        EXPECT_EQ(bench.Send(IOCTL_SERIAL_SET_HANDFLOW, BytesOf(SERIAL_HANDFLOW{0, 0, 8193, 0})).status,
                  STATUS_INVALID_PARAMETER);
    });
}

TEST(LineSettings, HandFlowSendsTheLineWithItsFlowControl)
{
    // Caps 2 makes a hand-flow change send the line command and then the modem-control command,
    // which carries RTS alone; the converter's firmware ends with RTS/CTS flow turned on.
    RunOnMachine([] {
        ControlBench bench(2);
        const SERIAL_HANDFLOW rtsCts{SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE, 2048, 512};
        EXPECT_EQ(bench.Send(IOCTL_SERIAL_SET_HANDFLOW, BytesOf(rtsCts)).status, STATUS_SUCCESS);
        EXPECT_EQ(CommandsOf(bench), (std::vector<Command>{{VCOM_CMD_LINE_SETTINGS, {0x47}},
                                                            {VCOM_CMD_MODEM_CONTROL, {VCOM_MCR_RTS}}}));
        EXPECT_TRUE(bench.converter->Firmware().line.rtsCtsFlow);
    });
}

// Both character commands go out whatever the caps; the request reports the
// second one's fate, a lost first one does not hold the second back.
TEST(LineSettings, SpecialCharactersAreStoredWholeAndSentAsTwoCommands)
{
    RunOnMachine([] {
        // Caps 0, 1 and 3 send the same two commands, so neither depends on the caps.
        for (ULONG caps : {0u, 1u, 3u}) {
            ControlBench bench(caps);
            // Enabling SERIAL_ERROR_CHAR in FlowReplace is what makes the error-character command
            // carry 0x01 ahead of the error character.
            bench.Port()->HandFlow.FlowReplace = SERIAL_ERROR_CHAR;
            // In SERIAL_CHARS order: EOF 0x1A, error 0x3F, break 0x00, event 0x7E, XON 0x11, XOFF
            // 0x13; the flow command carries XON and XOFF, and the error command carries the error
            // character.
            const SERIAL_CHARS chars{0x1A, 0x3F, 0x00, 0x7E, 0x11, 0x13};
            EXPECT_EQ(bench.Send(IOCTL_SERIAL_SET_CHARS, BytesOf(chars)).status, STATUS_SUCCESS) << caps;
            EXPECT_EQ(BytesOf(bench.Query<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS)), BytesOf(chars)) << caps;
            EXPECT_EQ(CommandsOf(bench), (std::vector<Command>{{VCOM_CMD_FLOW_CHARS, {0x11, 0x13}},
                                                                {VCOM_CMD_ERROR_CHAR, {0x01, 0x3F}}}))
                << caps;
        }
    });
}

TEST(LineSettings, SpecialCharactersReportTheErrorCharacterCommandsFailure)
{
    RunOnMachine([] {
        struct Case {
            UCHAR failing;
            bool succeeds;
        };
        // A stalled flow-character command still lets the request succeed; a stalled
        // error-character command fails it.
        for (const Case& item : {Case{VCOM_CMD_FLOW_CHARS, true}, Case{VCOM_CMD_ERROR_CHAR, false}}) {
            ControlBench bench(1);
            // Stalls only the first command of that type, so the other command goes through.
            bench.converter->FailControl(usbdevices::ConverterDevice::PortCommandOfType(item.failing),
                                         usbsim::Handshake::Stall, 1);
            const SERIAL_CHARS chars{0, 0x24, 0, 0, 0x11, 0x13};
            const RequestOutcome outcome = bench.Send(IOCTL_SERIAL_SET_CHARS, BytesOf(chars));
            EXPECT_EQ(NT_SUCCESS(outcome.status), item.succeeds) << int(item.failing);
            // Two commands are logged in both rows, so a stall on the first does not stop the
            // second from being sent.
            EXPECT_EQ(bench.Commands().size(), 2u) << int(item.failing);
            // Stored before either went out, and kept.
            EXPECT_EQ(bench.Port()->Chars.ErrorChar, 0x24) << int(item.failing);
        }
    });
}
