// The output lines through the serial requests: DTR and RTS against the
// handshakes that own them, break per EndPointCaps, the explicit
// modem-control setting, and the queries of the lines.
#include "control_test_bench.h"

#include <gtest/gtest.h>

using namespace simtest;
using namespace vcomtest;

namespace {

// DTR and RTS in the port's own register layout, as ModemControl stores them and the modem-control
// command carries them.
constexpr UCHAR kBoth = VCOM_MCR_DTR | VCOM_MCR_RTS;

// One request on an output line: the IOCTL, the caps, the hand flow in force, the expected status,
// whether a command goes out, and the lines stored afterwards, which are also the command's byte
// when one is sent.
struct LineCase {
    const char* name;
    ULONG code;
    ULONG endPointCaps;
    SERIAL_HANDFLOW handFlow;
    NTSTATUS status;
    UCHAR linesAfter;  // from DTR and RTS on
    bool sent;
};

// DTR_HANDSHAKE blocks only DTR requests, RTS_HANDSHAKE blocks only RTS requests, and a refused
// request leaves both lines on; DTR_CONTROL, TRANSMIT_TOGGLE and a DTR field of all ones do not
// block anything, and caps 0 stores the change without sending it.
const LineCase kLineCases[] = {
    {"ClearDtrWithoutCapsSendsNothing", IOCTL_SERIAL_CLR_DTR, 0, {}, STATUS_SUCCESS, VCOM_MCR_RTS, false},
    {"ClearDtrIsSentWithCaps", IOCTL_SERIAL_CLR_DTR, 1, {}, STATUS_SUCCESS, VCOM_MCR_RTS, true},
    {"ClearRtsIsSentWithCaps", IOCTL_SERIAL_CLR_RTS, 3, {}, STATUS_SUCCESS, VCOM_MCR_DTR, true},
    {"SetDtrIsSentWithCaps", IOCTL_SERIAL_SET_DTR, 2, {}, STATUS_SUCCESS, kBoth, true},
    {"ClearDtrRefusedUnderDtrHandshake", IOCTL_SERIAL_CLR_DTR, 1, {SERIAL_DTR_HANDSHAKE, 0, 0, 0},
     STATUS_INVALID_PARAMETER, kBoth, false},
    {"SetDtrRefusedUnderDtrHandshake", IOCTL_SERIAL_SET_DTR, 0, {SERIAL_DTR_HANDSHAKE, 0, 0, 0},
     STATUS_INVALID_PARAMETER, kBoth, false},
    {"ClearDtrUnderDtrControl", IOCTL_SERIAL_CLR_DTR, 1, {SERIAL_DTR_CONTROL, 0, 0, 0}, STATUS_SUCCESS,
     VCOM_MCR_RTS, true},
    {"ClearDtrWithTheDtrFieldAllOnes", IOCTL_SERIAL_CLR_DTR, 1, {SERIAL_DTR_MASK, 0, 0, 0}, STATUS_SUCCESS,
     VCOM_MCR_RTS, true},
    {"ClearRtsRefusedUnderRtsHandshake", IOCTL_SERIAL_CLR_RTS, 1, {0, SERIAL_RTS_HANDSHAKE, 0, 0},
     STATUS_INVALID_PARAMETER, kBoth, false},
    {"ClearRtsUnderTransmitToggle", IOCTL_SERIAL_CLR_RTS, 1, {0, SERIAL_TRANSMIT_TOGGLE, 0, 0}, STATUS_SUCCESS,
     VCOM_MCR_DTR, true},
    {"ClearRtsUnderDtrHandshake", IOCTL_SERIAL_CLR_RTS, 1, {SERIAL_DTR_HANDSHAKE, 0, 0, 0}, STATUS_SUCCESS,
     VCOM_MCR_DTR, true},
    {"ClearDtrUnderRtsHandshake", IOCTL_SERIAL_CLR_DTR, 1, {0, SERIAL_RTS_HANDSHAKE, 0, 0}, STATUS_SUCCESS,
     VCOM_MCR_RTS, true},
};

}  // namespace

TEST(ModemControl, DtrAndRtsFollowTheApplicationUnlessAHandshakeOwnsThem)
{
    RunOnMachine([] {
        for (const LineCase& item : kLineCases) {
            // A fresh bench for each row, with the hand flow and both lines on written straight
            // into the port record.
            ControlBench bench(item.endPointCaps);
            bench.Port()->HandFlow = item.handFlow;
            bench.Port()->ModemControl = kBoth;
            const RequestOutcome outcome = bench.Send(item.code);
            EXPECT_EQ(outcome.status, item.status) << item.name;
            EXPECT_EQ(bench.Port()->ModemControl, item.linesAfter) << item.name;
            std::vector<Command> sent;
            if (item.sent) {
                sent.push_back({VCOM_CMD_MODEM_CONTROL, {item.linesAfter}});
            }
            EXPECT_EQ(CommandsOf(bench), sent) << item.name;
        }
    });
}

// Only the devices of EndPointCaps 2 can send a break: for the others both
// requests succeed and nothing changes.
TEST(ModemControl, BreakReachesOnlyTheDevicesThatCanSendIt)
{
    RunOnMachine([] {
        for (ULONG caps : {0u, 1u, 2u, 3u}) {
            ControlBench bench(caps);
            bench.Port()->ModemControl = kBoth;
            EXPECT_EQ(bench.Send(IOCTL_SERIAL_SET_BREAK_ON).status, STATUS_SUCCESS) << caps;
            const UCHAR duringBreak = bench.Port()->ModemControl;
            // GET_MODEM_CONTROL reports only DTR and RTS even while the break bit is set, so the
            // query cannot tell whether a break is on.
            EXPECT_EQ(bench.Query<ULONG>(IOCTL_SERIAL_GET_MODEM_CONTROL), SERIAL_MCR_DTR | SERIAL_MCR_RTS) << caps;
            EXPECT_EQ(bench.Send(IOCTL_SERIAL_SET_BREAK_OFF).status, STATUS_SUCCESS) << caps;
            // After break off, the lines are back to both on for every caps, whether the break was
            // sent or not.
            EXPECT_EQ(bench.Port()->ModemControl, kBoth) << caps;
            if (caps == 2) {
                EXPECT_EQ(duringBreak, kBoth | VCOM_MCR_BREAK);
                EXPECT_EQ(CommandsOf(bench), (std::vector<Command>{{VCOM_CMD_MODEM_CONTROL, {kBoth | VCOM_MCR_BREAK}},
                                                                    {VCOM_CMD_MODEM_CONTROL, {kBoth}}}));
            } else {
                EXPECT_EQ(duringBreak, kBoth) << caps;
                EXPECT_TRUE(CommandsOf(bench).empty()) << caps;
            }
        }
    });
}

// The explicit setting is sent whatever the caps and the handshakes: with
// DTR handshaking, 0 still drops both lines. Break keeps its value, and
// the register bits the port has no line for are ignored.
TEST(ModemControl, TheExplicitSettingIsAlwaysSentAndKeepsBreak)
{
    RunOnMachine([] {
        struct Case {
            ULONG endPointCaps;
            ULONG input;
            UCHAR before;
            UCHAR after;
        };
        // Caps 0 with input 0 drops both lines despite the DTR handshake; OUT1, OUT2 and LOOP
        // leave only DTR; a break stored beforehand stays; caps 3 raises both lines.
        const Case cases[] = {
            {0, 0, kBoth, 0},
            {1, SERIAL_MCR_DTR | SERIAL_MCR_OUT1 | SERIAL_MCR_OUT2 | SERIAL_MCR_LOOP, 0, VCOM_MCR_DTR},
            {2, SERIAL_MCR_RTS, kBoth | VCOM_MCR_BREAK, VCOM_MCR_RTS | VCOM_MCR_BREAK},
            {3, SERIAL_MCR_RTS | SERIAL_MCR_DTR, 0, kBoth},
        };
        for (const Case& item : cases) {
            ControlBench bench(item.endPointCaps);
            // Both handshakes are set, so any line request of the kinds tested above would be
            // refused; the explicit setting still goes through.
            bench.Port()->HandFlow.ControlHandShake = SERIAL_DTR_HANDSHAKE;
            bench.Port()->HandFlow.FlowReplace = SERIAL_RTS_HANDSHAKE;
            bench.Port()->ModemControl = item.before;
            PortControl request(bench.port, IOCTL_SERIAL_SET_MODEM_CONTROL, UlongBytes(item.input), 0);
            EXPECT_EQ(request.Finish().status, STATUS_SUCCESS) << item.endPointCaps;
            EXPECT_EQ(request.priorityBoost, IO_SERIAL_INCREMENT);
            EXPECT_EQ(bench.Port()->ModemControl, item.after) << item.endPointCaps;
            EXPECT_EQ(CommandsOf(bench), (std::vector<Command>{{VCOM_CMD_MODEM_CONTROL, {item.after}}}))
                << item.endPointCaps;
            // The converter's firmware ends with the same byte the port stored and sent.
            EXPECT_EQ(bench.converter->Firmware().modemControl, item.after) << item.endPointCaps;
        }
    });
}

TEST(ModemControl, TheQueriesReportDtrAndRtsInTheirOwnLayouts)
{
    RunOnMachine([] {
        struct Case {
            UCHAR lines;
            ULONG modemControl;
            ULONG dtrRts;
        };
        // Break set alongside DTR and RTS shows in neither query layout.
        const Case cases[] = {
            {0, 0, 0},
            {VCOM_MCR_DTR, SERIAL_MCR_DTR, SERIAL_DTR_STATE},
            {VCOM_MCR_RTS, SERIAL_MCR_RTS, SERIAL_RTS_STATE},
            {kBoth | VCOM_MCR_BREAK, SERIAL_MCR_DTR | SERIAL_MCR_RTS, SERIAL_DTR_STATE | SERIAL_RTS_STATE},
        };
        // One bench with caps 2 is reused, since the queries send nothing and only ModemControl
        // changes between rows.
        ControlBench bench(2);
        for (const Case& item : cases) {
            bench.Port()->ModemControl = item.lines;
            // The output buffer is exactly one ULONG, and information must report that many bytes.
            PortControl modemControl(bench.port, IOCTL_SERIAL_GET_MODEM_CONTROL, {}, sizeof(ULONG));
            EXPECT_EQ(modemControl.Finish().information, sizeof(ULONG));
            EXPECT_EQ(modemControl.OutputUlong(), item.modemControl) << int(item.lines);
            EXPECT_EQ(modemControl.priorityBoost, IO_SERIAL_INCREMENT);
            EXPECT_EQ(bench.Query<ULONG>(IOCTL_SERIAL_GET_DTRRTS), item.dtrRts) << int(item.lines);
        }
        EXPECT_TRUE(CommandsOf(bench).empty());
    });
}

// A command the device refuses fails the request; the line stays as the
// application set it, so the queries report what it asked for.
TEST(ModemControl, ALineTheDeviceRefusesStaysStored)
{
    RunOnMachine([] {
        ControlBench bench(1);
        bench.Port()->ModemControl = kBoth;
        // Stalls only the first modem-control command, the one clearing RTS.
        bench.converter->FailControl(usbdevices::ConverterDevice::PortCommandOfType(VCOM_CMD_MODEM_CONTROL),
                                     usbsim::Handshake::Stall, 1);
        const RequestOutcome outcome = bench.Send(IOCTL_SERIAL_CLR_RTS);
        EXPECT_FALSE(NT_SUCCESS(outcome.status));
        EXPECT_EQ(outcome.information, 0u);
        // DTRRTS reports DTR alone: RTS was cleared in the port's record although the device
        // refused the command.
        EXPECT_EQ(bench.Query<ULONG>(IOCTL_SERIAL_GET_DTRRTS), SERIAL_DTR_STATE);
    });
}
