// The RFC 2217 server's session against a fake port: option negotiation,
// every COM-PORT-OPTION command with its answer, notifications, flow
// control and purges on the server's own buffers, and the port given back
// as the client found it.
#include "fake_serial_port.h"
#include "rfc2217_session.h"

#include <gtest/gtest.h>

using namespace frontend;
using namespace frontend::telnet;
using frontendtest::FakeSerialPort;

namespace {

// Wraps a command byte and its value in IAC SB COM-PORT-OPTION ... IAC SE. AppendSubnegotiation
// does any IAC doubling.
Bytes Sub(Byte command, Bytes value = {})
{
    Bytes payload{command};
    payload.insert(payload.end(), value.begin(), value.end());
    Bytes out;
    AppendSubnegotiation(out, kComPortOption, payload);
    return out;
}

// The server answers with the client's command code plus kServerOffset. So Answer(kSetDataSize,
// {7}) is what the server sends when the data size in force is 7.
Bytes Answer(Byte command, Bytes value) { return Sub(static_cast<Byte>(command + comport::kServerOffset), value); }

// Concatenates encoded messages so several can be sent, or expected, in one exchange.
Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A session past the opening: the client has taken the COM port option
// and read what the server said so far.
struct Session : ::testing::Test {
    Session()
    {
        // The lines are set before the client accepts the option, so the opening notification must
        // carry CTS and DSR.
        port.lines = modem::kCts | modem::kDsr;
        session.Begin();
        // Drops the server's own offers from Begin, so opening holds only what the client's reply
        // produced.
        session.TakeForClient(SIZE_MAX);
        // The client accepts the COM port option, offers binary itself, and asks the server for
        // binary.
        session.FromClient(Bytes{kIac, kDo, kComPortOption, kIac, kWill, kBinary, kIac, kDo, kBinary});
        opening = session.TakeForClient(SIZE_MAX);
    }
    // Returns everything the session queued for the client in response, which may be nothing.
    Bytes Exchange(const Bytes& fromClient)
    {
        session.FromClient(fromClient);
        return session.TakeForClient(SIZE_MAX);
    }
    // A copy, so comparisons do not depend on later changes to the session's buffer.
    Bytes ToPort() { return Bytes(session.ToPort().begin(), session.ToPort().end()); }

    FakeSerialPort port;
    // This signature is what the session answers to a signature request.
    Rfc2217Session session{port, "vcomsim COM5"};
    Bytes opening;
};

}  // namespace

TEST(Rfc2217Opening, OffersBinarySuppressGoAheadAndTheComPortOption)
{
    FakeSerialPort port;
    Rfc2217Session session(port, "sig");
    session.Begin();
    EXPECT_EQ(session.TakeForClient(SIZE_MAX),
              (Bytes{kIac, kWill, kBinary, kIac, kDo, kBinary, kIac, kWill, kSuppressGoAhead, kIac, kDo,
                     kSuppressGoAhead, kIac, kWill, kComPortOption}));
    // Offering the option is not enough; it becomes active only after the client's DO.
    EXPECT_FALSE(session.ComPortActive());
}

TEST_F(Session, TheComPortOptionAcceptedBringsTheModemStateAtOnce)
{
    EXPECT_TRUE(session.ComPortActive());
    EXPECT_EQ(opening, Answer(comport::kNotifyModemState, {modem::kCts | modem::kDsr}));
}

TEST_F(Session, OptionsAreAnsweredOnceAndRefusalsNeverAnsweredWithRefusals)
{
    struct Case {
        const char* what;
        Bytes sent;
        Bytes answer;
    };
    // All cases share one session and run in order. For example, the second DONT BINARY gets no
    // reply because the first already turned binary off.
    const Case cases[] = {
        {"an unknown option asked of us is refused", {kIac, kDo, kEcho}, {kIac, kWont, kEcho}},
        {"an unknown option offered is refused", {kIac, kWill, 24}, {kIac, kDont, 24}},
        {"the client's refusal of an unknown option is not answered", {kIac, kWont, 24}, {}},
        {"an option already on is not acknowledged again", {kIac, kDo, kBinary}, {}},
        {"the client taking the COM port option itself is welcomed", {kIac, kWill, kComPortOption},
         {kIac, kDo, kComPortOption}},
        {"the client turning binary off is acknowledged", {kIac, kDont, kBinary}, {kIac, kWont, kBinary}},
        {"and turning it off again is not", {kIac, kDont, kBinary}, {}},
        {"suppress-go-ahead, which we asked for, is not acknowledged", {kIac, kDo, kSuppressGoAhead}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Exchange(c.sent), c.answer) << c.what;
    }
}

TEST_F(Session, EachLineSettingIsAppliedAndAnsweredWithTheValueInForce)
{
    struct Case {
        const char* what;
        Byte command;
        Bytes value;
        Bytes answer;
    };
    // The cases share the session. Each value of zero asks for the setting, and the answer reports
    // whatever the cases before left in force. A refused or out-of-range request is answered with
    // the unchanged value. {0, 1, 0xC2, 0} is 0x0001C200 = 115200, and {0, 0x0F, 0x42, 0x40} is
    // 1000000, which the fake refuses.
    const Case cases[] = {
        {"baud rate set", comport::kSetBaudRate, {0, 1, 0xC2, 0}, {0, 1, 0xC2, 0}},
        {"baud rate asked", comport::kSetBaudRate, {0, 0, 0, 0}, {0, 1, 0xC2, 0}},
        {"baud rate the port refuses", comport::kSetBaudRate, {0, 0x0F, 0x42, 0x40}, {0, 1, 0xC2, 0}},
        {"data size set", comport::kSetDataSize, {7}, {7}},
        {"data size asked", comport::kSetDataSize, {0}, {7}},
        {"data size out of range", comport::kSetDataSize, {9}, {7}},
        {"parity even", comport::kSetParity, {3}, {3}},
        {"parity space", comport::kSetParity, {5}, {5}},
        {"parity asked", comport::kSetParity, {0}, {5}},
        {"parity out of range", comport::kSetParity, {6}, {5}},
        {"two stop bits", comport::kSetStopSize, {2}, {2}},
        {"stop size asked", comport::kSetStopSize, {0}, {2}},
        {"five data bits the port refuses with two stop bits", comport::kSetDataSize, {5}, {7}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Exchange(Sub(c.command, c.value)), Answer(c.command, c.answer)) << c.what;
    }
    // After all the cases, the port holds only the values that were accepted.
    EXPECT_EQ(port.settings.baudRate, 115200u);
    EXPECT_EQ(port.settings.dataBits, 7);
    EXPECT_EQ(port.settings.parity, Parity::Space);
    EXPECT_EQ(port.settings.stopBits, StopBits::Two);
}

TEST_F(Session, SetControlSwitchesFlowControlBreakAndTheOutputLinesAndAnswersTheirState)
{
    // Pairs of the SET-CONTROL value sent and the value expected in the answer. Queries and
    // refused requests are answered with the current state.
    const std::pair<Byte, Byte> cases[] = {
        {0, 1},    // outbound flow control asked: none
        {3, 3},    // hardware
        {2, 2},    // XON/XOFF
        {13, 14},  // inbound asked: none
        {16, 16},  // hardware
        {11, 12},  // RTS on refused while the port drives RTS for inbound flow control
        {14, 14},  // inbound none again
        {11, 11},  // now RTS on takes
        {10, 11},  // RTS asked
        {8, 8},    // DTR on
        {7, 8},    // DTR asked
        {9, 9},    // DTR off
        {5, 5},    // break on
        {4, 5},    // break asked
        {6, 6},    // break off
        {18, 2},   // DTR flow control is not offered: the outbound setting stays
    };
    for (const auto& [value, answer] : cases) {
        EXPECT_EQ(Exchange(Sub(comport::kSetControl, {value})), Answer(comport::kSetControl, {answer}))
            << "SET-CONTROL " << int(value);
    }
    EXPECT_EQ(port.settings.outbound, FlowControl::XonXoff);
    EXPECT_EQ(port.settings.inbound, FlowControl::None);
    EXPECT_TRUE(port.rts);
    EXPECT_FALSE(port.dtr);
    EXPECT_FALSE(port.breakOn);
}

TEST_F(Session, SignatureMasksAndPurgeAreAnswered)
{
    const std::string signature = "vcomsim COM5";
    // An empty signature payload asks for the server's signature.
    EXPECT_EQ(Exchange(Sub(comport::kSignature)),
              Answer(comport::kSignature, Bytes(signature.begin(), signature.end())));
    // A signature with a payload is the client announcing itself, so it gets no reply.
    EXPECT_EQ(Exchange(Sub(comport::kSignature, {'p', 'y'})), Bytes{}) << "the client's own signature";
    EXPECT_EQ(Exchange(Sub(comport::kSetLineStateMask, {0x10})), Answer(comport::kSetLineStateMask, {0x10}));
    EXPECT_EQ(Exchange(Sub(comport::kSetModemStateMask, {0xFF})), Answer(comport::kSetModemStateMask, {0xFF}));
    // An empty NOTIFY-MODEMSTATE asks for the current lines. With the mask now 0xFF, the answer is
    // the fixture's CTS and DSR.
    EXPECT_EQ(Exchange(Sub(comport::kNotifyModemState)), Answer(comport::kNotifyModemState, {0x30}));
    EXPECT_EQ(Exchange(Sub(comport::kPurgeData, {3})), Answer(comport::kPurgeData, {3}));
    // 3 purges both buffers and is answered; 4 names no buffer and gets no answer.
    EXPECT_EQ(Exchange(Sub(comport::kPurgeData, {4})), Bytes{}) << "no such buffer";
}

TEST_F(Session, CommandsWithAValueOfTheWrongLengthChangeNothingAndGetNoAnswer)
{
    // Baud rate takes four value bytes, while data size, SET-CONTROL and purge take one each. 99
    // is no known command.
    const Bytes malformed[] = {Sub(comport::kSetBaudRate, {1, 2}), Sub(comport::kSetDataSize, {7, 7}),
                               Sub(comport::kSetControl, {}), Sub(99, {1}), Sub(comport::kPurgeData, {})};
    for (const Bytes& command : malformed) {
        EXPECT_EQ(Exchange(command), Bytes{});
    }
    // Zero means none of the malformed commands changed a port setting.
    EXPECT_EQ(port.applied, 0);
}

TEST(Rfc2217Opening, ComPortCommandsBeforeTheOptionIsAgreedAreIgnored)
{
    FakeSerialPort port;
    Rfc2217Session session(port, "sig");
    session.Begin();
    session.TakeForClient(SIZE_MAX);
    // 0x00004B00 is 19200, sent before the client has taken the option.
    session.FromClient(Sub(comport::kSetBaudRate, {0, 0, 0x4B, 0}));
    EXPECT_EQ(session.TakeForClient(SIZE_MAX), Bytes{});
    // The port keeps the fake's default rate.
    EXPECT_EQ(port.settings.baudRate, 9600u);
}

TEST_F(Session, AChangedInputLineIsNotifiedWithItsDeltaWhenTheMaskSelectsIt)
{
    // CTS went from on to off, so the notification carries DSR, still on, plus CTS's delta bit.
    session.ModemLinesChanged(modem::kDsr);  // CTS dropped
    EXPECT_EQ(session.TakeForClient(SIZE_MAX),
              Answer(comport::kNotifyModemState, {modem::kDsr | modem::kDeltaCts}));
    // A ring's rising edge is reported as ring on; its end is reported as trailing-edge ring.
    session.ModemLinesChanged(modem::kDsr | modem::kRing);
    session.ModemLinesChanged(modem::kDsr);  // the ring ends
    EXPECT_EQ(session.TakeForClient(SIZE_MAX),
              Join({Answer(comport::kNotifyModemState, {modem::kDsr | modem::kRing}),
                    Answer(comport::kNotifyModemState, {modem::kDsr | modem::kTrailingEdgeRing})}));
    // The same lines again produce no notification.
    session.ModemLinesChanged(modem::kDsr);
    EXPECT_EQ(session.TakeForClient(SIZE_MAX), Bytes{}) << "nothing changed";
    // The mask now passes only DSR and its delta, so a CTS change is filtered out.
    Exchange(Sub(comport::kSetModemStateMask, {modem::kDsr | modem::kDeltaDsr}));
    session.ModemLinesChanged(modem::kDsr | modem::kCts);
    EXPECT_EQ(session.TakeForClient(SIZE_MAX), Bytes{}) << "CTS is masked out";
    // DSR dropped: its state bit is now off, and only the delta survives the mask.
    session.ModemLinesChanged(modem::kCts);
    EXPECT_EQ(session.TakeForClient(SIZE_MAX), Answer(comport::kNotifyModemState, {modem::kDeltaDsr}));
}

TEST_F(Session, LineEventsAreNotifiedOnlyThroughTheirMask)
{
    session.LineEvents(line::kBreak);
    EXPECT_EQ(session.TakeForClient(SIZE_MAX), Bytes{}) << "the line-state mask starts empty";
    Exchange(Sub(comport::kSetLineStateMask, {line::kBreak | line::kFramingError}));
    // Overrun is outside the mask and filtered out, so only break is notified.
    session.LineEvents(line::kBreak | line::kOverrun);
    EXPECT_EQ(session.TakeForClient(SIZE_MAX), Answer(comport::kNotifyLineState, {line::kBreak}));
}

TEST_F(Session, DataIsUnescapedForThePortAndEscapedForTheClient)
{
    // IAC IAC becomes one 255. In binary mode, CR NUL passes as both bytes.
    session.FromClient(Bytes{'a', kIac, kIac, 0, '\r', 0});
    EXPECT_EQ(ToPort(), (Bytes{'a', 255, 0, '\r', 0})) << "in binary a NUL after CR is data";
    session.FromPort(Bytes{255, 'b'});
    // A 255 from the port is doubled for the client.
    EXPECT_EQ(session.TakeForClient(SIZE_MAX), (Bytes{255, 255, 'b'}));
    // The counters count data bytes, not escapes: 5 to the port and 2 to the client, though 3
    // bytes were encoded.
    EXPECT_EQ(session.Counters().toPort, 5u);
    EXPECT_EQ(session.Counters().toClient, 2u);
}

TEST(Rfc2217Opening, OutsideBinaryTheNulAfterACarriageReturnIsNotData)
{
    FakeSerialPort port;
    Rfc2217Session session(port, "sig");
    session.Begin();
    // Outside binary, the NUL after CR is dropped. The final NUL, not after a CR, stays data.
    session.FromClient(Bytes{'a', '\r', 0, 'b', 0});
    EXPECT_EQ(Bytes(session.ToPort().begin(), session.ToPort().end()), (Bytes{'a', '\r', 'b', 0}));
}

TEST_F(Session, ASuspendedClientGetsAnswersButNoDataUntilItResumes)
{
    Exchange(Sub(comport::kFlowControlSuspend));
    // Port data arriving while the client is suspended is held back.
    session.FromPort(Bytes{'x', 'y'});
    session.FromClient(Sub(comport::kSetDataSize, {0}));
    // The data-size query is still answered; 8 is the value in force.
    EXPECT_EQ(session.TakeForClient(SIZE_MAX), Answer(comport::kSetDataSize, {8}));
    // Nothing sendable is queued while suspended, even with the port's bytes held.
    EXPECT_FALSE(session.HasForClient());
    // Resume releases the held bytes.
    EXPECT_EQ(Exchange(Sub(comport::kFlowControlResume)), (Bytes{'x', 'y'}));
}

TEST_F(Session, PurgeEmptiesTheServersOwnBuffersWithThePorts)
{
    session.FromPort(Bytes{'r'});
    session.FromClient(Bytes{'t'});
    // Purge 1 discards the receive side, 'r' from the port, and leaves the client's 't' for the
    // port.
    EXPECT_EQ(Exchange(Sub(comport::kPurgeData, {1})), Answer(comport::kPurgeData, {1}));
    EXPECT_EQ(ToPort(), Bytes{'t'}) << "a receive purge leaves the transmit side alone";
    // Purge 2 empties the session's to-port buffer too, not only the port's own.
    EXPECT_EQ(Exchange(Sub(comport::kPurgeData, {2})), Answer(comport::kPurgeData, {2}));
    EXPECT_TRUE(session.ToPort().empty());
    // Each purge reached the port exactly once.
    EXPECT_EQ(port.receivePurges, 1);
    EXPECT_EQ(port.transmitPurges, 1);
}

TEST_F(Session, BothDirectionsStopAcceptingAtTheirBound)
{
    // kBufferLimit bytes fill a direction exactly to its bound.
    const Bytes chunk(Rfc2217Session::kBufferLimit, 'd');
    EXPECT_TRUE(session.WantsClientData());
    session.FromClient(chunk);
    EXPECT_FALSE(session.WantsClientData());
    // With the client suspended, port data stays in the session's buffer.
    Exchange(Sub(comport::kFlowControlSuspend));
    EXPECT_TRUE(session.AcceptsPortData());
    session.FromPort(chunk);
    EXPECT_FALSE(session.AcceptsPortData());
    // Draining ToPort reopens the client direction.
    session.ToPort().clear();
    EXPECT_TRUE(session.WantsClientData());
}

TEST_F(Session, EndingGivesThePortBackAsTheClientFoundIt)
{
    const PortSettings before = port.settings;
    // 0x2580 is 9600, then parity 2, inbound hardware flow (16), DTR on (8) and break on (5).
    Exchange(Join({Sub(comport::kSetBaudRate, {0, 0, 0x25, 0x80}), Sub(comport::kSetParity, {2}),
                   Sub(comport::kSetControl, {16}), Sub(comport::kSetControl, {8}), Sub(comport::kSetControl, {5})}));
    ASSERT_TRUE(port.dtr && port.breakOn);
    session.End();
    // End restores the settings captured before the client, and drops DTR, RTS and break.
    EXPECT_EQ(port.settings, before);
    EXPECT_FALSE(port.dtr);
    EXPECT_FALSE(port.rts);
    EXPECT_FALSE(port.breakOn);
}
