/*
 * Carries out one client's RFC 2217 session: a telnet::Decoder calls back Data, Negotiate and
 * Subnegotiation with what the client sent, and the session turns these into bytes for the port,
 * option replies and COM-PORT-OPTION commands applied to the SerialPort. Replies and notifications
 * are encoded into control_, port data waits in portData_, and TakeForClient merges both for the
 * server. Option state is kept per side in local_ and remote_, and COM-PORT-OPTION commands and
 * notifications take effect only once either side has the option enabled. Begin must run before
 * End for the port to be restored.
 */
#include "rfc2217_session.h"

#include <algorithm>
#include <array>

namespace frontend {

using telnet::Byte;
namespace cp = comport;

namespace {

// SET-CONTROL values (RFC 2217).
constexpr Byte kAskOutbound = 0;
// The three outbound codes are kOutboundNone plus a FlowControl value: 1 none, 2 XON/XOFF, 3
// hardware.
constexpr Byte kOutboundNone = 1;
constexpr Byte kOutboundHardware = 3;
constexpr Byte kAskBreak = 4;
constexpr Byte kBreakOn = 5;
constexpr Byte kBreakOff = 6;
constexpr Byte kAskDtr = 7;
constexpr Byte kDtrOn = 8;
constexpr Byte kDtrOff = 9;
constexpr Byte kAskRts = 10;
constexpr Byte kRtsOn = 11;
constexpr Byte kRtsOff = 12;
constexpr Byte kAskInbound = 13;
constexpr Byte kInboundNone = 14;
// Inbound codes follow the same layout from 14: 14 none, 15 XON/XOFF, 16 hardware.
constexpr Byte kInboundHardware = 16;
constexpr Byte kDcdFlowControl = 17;
constexpr Byte kDsrFlowControl = 19;

constexpr Byte kPurgeReceive = 1;
constexpr Byte kPurgeTransmit = 2;
constexpr Byte kPurgeBoth = 3;

// Maps a FlowControl onto its code, e.g. Hardware (2) inbound gives 14 + 2 = 16; callers only pass
// values that come from port settings.
Byte FlowCode(FlowControl flow, Byte noneCode)
{
    return static_cast<Byte>(noneCode + static_cast<Byte>(flow));
}

// The inverse of FlowCode; SetControl calls it only for codes already checked to lie in one
// group's range.
FlowControl FlowOf(Byte value, Byte noneCode)
{
    return static_cast<FlowControl>(value - noneCode);
}

// Network order for SET-BAUDRATE answers, e.g. 9600 becomes 00 00 25 80.
std::array<Byte, 4> BigEndian(std::uint32_t value)
{
    return {static_cast<Byte>(value >> 24), static_cast<Byte>(value >> 16), static_cast<Byte>(value >> 8),
            static_cast<Byte>(value)};
}

}  // namespace

Rfc2217Session::Rfc2217Session(SerialPort& port, std::string signature)
    : port_(port), signature_(std::move(signature))
{
}

void Rfc2217Session::Begin()
{
    // Saved before any command can change them, so End restores the state from before the client
    // came.
    savedSettings_ = port_.Settings();
    savedDtr_ = port_.Dtr();
    savedRts_ = port_.Rts();
    begun_ = true;
    // Baseline for ModemLinesChanged's deltas; delta bits are masked off.
    modemLines_ = port_.ModemLines() & modem::kLines;
    for (Byte option : {telnet::kBinary, telnet::kSuppressGoAhead}) {
        // Ask marks each option as asked so the client's agreeing reply is not acknowledged again.
        Ask(telnet::kWill, option);
        Ask(telnet::kDo, option);
    }
    Ask(telnet::kWill, telnet::kComPortOption);
}

void Rfc2217Session::End()
{
    // Guards against End without Begin and against a second End, either of which would apply
    // default or stale settings.
    if (!begun_) {
        return;
    }
    begun_ = false;
    // The settings first: they give RTS back to the program when they end
    // hardware flow control.
    port_.Apply(savedSettings_);
    // Break is always released, since Begin does not record it.
    port_.SetBreak(false);
    port_.SetDtr(savedDtr_);
    port_.SetRts(savedRts_);
}

void Rfc2217Session::FromClient(std::span<const Byte> bytes)
{
    decoder_.Feed(bytes, *this);
}

void Rfc2217Session::FromPort(std::span<const Byte> data)
{
    portData_.insert(portData_.end(), data.begin(), data.end());
}

telnet::Bytes Rfc2217Session::TakeForClient(std::size_t limit)
{
    // The whole control queue goes first, whatever its size; data is then encoded one byte at a
    // time while the output is below limit and the client has not suspended it.
    telnet::Bytes out;
    out.swap(control_);
    while (!suspended_ && !portData_.empty() && out.size() < limit) {
        const Byte byte = portData_.front();
        portData_.pop_front();
        telnet::AppendData(out, std::span<const Byte>(&byte, 1));
        ++counters_.toClient;
    }
    return out;
}

// --- Telnet -------------------------------------------------------------------

// Outside BINARY a client sends a carriage return as CR NUL (RFC 854); the
// NUL is not part of the data.
void Rfc2217Session::Data(std::span<const Byte> bytes)
{
    // Read once per call; BINARY changes only between decoder callbacks.
    const bool binary = remote_[telnet::kBinary].enabled;
    for (Byte byte : bytes) {
        // The flag survives across calls, so a CR ending one chunk and a NUL starting the next
        // still drop the NUL; "\r\0A" reaches the port as "\rA".
        const bool paddingNul = !binary && sawCarriageReturn_ && byte == 0;
        sawCarriageReturn_ = byte == '\r';
        if (!paddingNul) {
            toPort_.push_back(byte);
            ++counters_.toPort;
        }
    }
}

bool Rfc2217Session::Supported(Byte option)
{
    return option == telnet::kBinary || option == telnet::kSuppressGoAhead || option == telnet::kComPortOption;
}

void Rfc2217Session::Ask(Byte verb, Byte option)
{
    // WILL concerns our side, DO the client's side, hence the two tables.
    OptionState& state = verb == telnet::kWill ? local_[option] : remote_[option];
    state.asked = true;
    telnet::AppendNegotiation(control_, verb, option);
}

void Rfc2217Session::Negotiate(Byte verb, Byte option)
{
    // Taken before the change so ComPortNowActive can see the option going from off to on.
    const bool wasActive = ComPortActive();
    if (verb == telnet::kDo || verb == telnet::kDont) {
        OnDoOrDont(option, verb == telnet::kDo);
    } else {
        OnWillOrWont(option, verb == telnet::kWill);
    }
    ComPortNowActive(wasActive);
}

// Our side of an option. A request to enable is acknowledged once; one we
// asked for is not acknowledged again, and a refusal is never answered
// with a refusal (RFC 854), so no exchange can loop.
void Rfc2217Session::OnDoOrDont(Byte option, bool enable)
{
    OptionState& state = local_[option];
    // Any reply answers a pending request, so the flag is cleared whichever way the client went.
    const bool asked = state.asked;
    state.asked = false;
    // An unsupported option is refused, and that refusal does not touch state, so it stays off.
    if (enable && !Supported(option)) {
        telnet::AppendNegotiation(control_, telnet::kWont, option);
    } else if (enable && !state.enabled) {
        state.enabled = true;
        if (!asked) {
            telnet::AppendNegotiation(control_, telnet::kWill, option);
        }
    } else if (!enable && state.enabled) {
        state.enabled = false;
        if (!asked) {
            telnet::AppendNegotiation(control_, telnet::kWont, option);
        }
    }
}

// The client's side of an option, in the same way.
void Rfc2217Session::OnWillOrWont(Byte option, bool enable)
{
    OptionState& state = remote_[option];
    const bool asked = state.asked;
    state.asked = false;
    // Unsupported options are refused with DONT and stay off.
    if (enable && !Supported(option)) {
        telnet::AppendNegotiation(control_, telnet::kDont, option);
    } else if (enable && !state.enabled) {
        state.enabled = true;
        if (!asked) {
            telnet::AppendNegotiation(control_, telnet::kDo, option);
        }
    } else if (!enable && state.enabled) {
        state.enabled = false;
        if (!asked) {
            telnet::AppendNegotiation(control_, telnet::kDont, option);
        }
    }
}

// Clients learn the input lines from the first notification instead of
// waiting for one to change.
void Rfc2217Session::ComPortNowActive(bool wasActive)
{
    // Fires only on the transition, not on each later negotiation while the option stays on.
    if (!wasActive && ComPortActive()) {
        modemLines_ = port_.ModemLines() & modem::kLines;
        NotifyModemState(modemLines_);
    }
}

void Rfc2217Session::Subnegotiation(Byte option, std::span<const Byte> payload)
{
    // Subnegotiations for other options, empty ones and any sent before COM-PORT-OPTION is on are
    // dropped without an answer.
    if (option != telnet::kComPortOption || payload.empty() || !ComPortActive()) {
        return;
    }
    Command(payload[0], payload.subspan(1));
}

// --- COM-PORT-OPTION --------------------------------------------------------------

// Commands whose value has the wrong length are ignored: there is no
// error answer in the protocol, and guessing at a value could change a
// setting the client did not mean.
void Rfc2217Session::Command(Byte command, std::span<const Byte> value)
{
    // Most commands carry exactly one value byte; SET-BAUDRATE checks its own four.
    const bool oneByte = value.size() == 1;
    switch (command) {
    case cp::kSignature:
        // A client that sends its own signature gets no answer; only an empty request is answered.
        if (value.empty()) {
            Answer(cp::kSignature, std::span<const Byte>(reinterpret_cast<const Byte*>(signature_.data()),
                                                          signature_.size()));
        }
        break;
    case cp::kSetBaudRate:
        SetBaudRate(value);
        break;
    case cp::kSetDataSize:
    case cp::kSetParity:
    case cp::kSetStopSize:
        if (oneByte) {
            SetFrame(command, value[0]);
        }
        break;
    case cp::kSetControl:
        if (oneByte) {
            SetControl(value[0]);
        }
        break;
    case cp::kNotifyLineState:
        // The client asks for the line state; events are sent only as they happen, so the answer
        // is always 0.
        Answer(cp::kNotifyLineState, Byte{0});
        break;
    case cp::kNotifyModemState:
        // Re-read so the answer reflects the lines now, not the last notified value.
        modemLines_ = port_.ModemLines() & modem::kLines;
        NotifyModemState(modemLines_);
        break;
    case cp::kFlowControlSuspend:
    case cp::kFlowControlResume:
        // Only the data flow to the client stops; control answers still go out, as HasForClient
        // and TakeForClient show.
        suspended_ = command == cp::kFlowControlSuspend;
        break;
    case cp::kSetLineStateMask:
    case cp::kSetModemStateMask:
        if (oneByte) {
            (command == cp::kSetLineStateMask ? lineStateMask_ : modemStateMask_) = value[0];
            // The mask is echoed back as the confirmation.
            Answer(command, value[0]);
        }
        break;
    case cp::kPurgeData:
        if (oneByte) {
            Purge(value[0]);
        }
        break;
    default:
        break;
    }
}

void Rfc2217Session::SetBaudRate(std::span<const Byte> value)
{
    if (value.size() != 4) {
        return;
    }
    // Big-endian, e.g. 00 01 C2 00 gives 115200.
    const std::uint32_t requested = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                                    (std::uint32_t{value[2]} << 8) | value[3];
    // 0 asks for the current rate without changing it.
    if (requested != 0) {
        PortSettings settings = port_.Settings();
        settings.baudRate = requested;
        port_.Apply(settings);
    }
    // Read back after Apply, since the port may refuse the rate and keep the old one.
    const std::array<Byte, 4> now = BigEndian(port_.Settings().baudRate);
    Answer(cp::kSetBaudRate, now);
}

// SET-DATASIZE, SET-PARITY and SET-STOPSIZE: 0 asks; a value out of range
// is answered with what is in force, unchanged.
void Rfc2217Session::SetFrame(Byte command, Byte value)
{
    PortSettings settings = port_.Settings();
    // Data size 5 to 8, parity 1 to 5, stop size 1 to 3; 0 and anything else only ask.
    const bool valid = command == cp::kSetDataSize ? value >= 5 && value <= 8
                       : command == cp::kSetParity ? value >= 1 && value <= 5
                                                   : value >= 1 && value <= 3;
    if (valid) {
        if (command == cp::kSetDataSize) {
            settings.dataBits = value;
        } else if (command == cp::kSetParity) {
            settings.parity = static_cast<Parity>(value);
        } else {
            settings.stopBits = static_cast<StopBits>(value);
        }
        port_.Apply(settings);
        // Re-read because Apply can refuse, leaving the old value in force to be answered.
        settings = port_.Settings();
    }
    const Byte now = command == cp::kSetDataSize ? settings.dataBits
                     : command == cp::kSetParity ? static_cast<Byte>(settings.parity)
                                                 : static_cast<Byte>(settings.stopBits);
    Answer(command, now);
}

void Rfc2217Session::SetControl(Byte value)
{
    PortSettings settings = port_.Settings();
    // Codes 1 to 3 set outbound flow control, 14 to 16 inbound, and 5/6, 8/9, 11/12 set break, DTR
    // and RTS.
    if (value >= kOutboundNone && value <= kOutboundHardware) {
        settings.outbound = FlowOf(value, kOutboundNone);
        port_.Apply(settings);
    } else if (value >= kInboundNone && value <= kInboundHardware) {
        settings.inbound = FlowOf(value, kInboundNone);
        port_.Apply(settings);
    } else if (value == kBreakOn || value == kBreakOff) {
        port_.SetBreak(value == kBreakOn);
    } else if (value == kDtrOn || value == kDtrOff) {
        port_.SetDtr(value == kDtrOn);
    } else if (value == kRtsOn || value == kRtsOff) {
        port_.SetRts(value == kRtsOn);
    } else if (value > kDsrFlowControl) {
        return;
    }
    // Every value is answered with the state now in force, in the same
    // group; DCD, DTR and DSR flow control are not ports' settings here, so
    // they are answered with the outbound flow control that stays.
    Byte now = 0;
    // Groups by range, e.g. 13 (ask inbound) is above 12 and below 17, so it ends in the inbound
    // answer; 17 to 19 fall into the outbound one.
    if (value <= kOutboundHardware || value >= kDcdFlowControl) {
        now = FlowCode(port_.Settings().outbound, kOutboundNone);
    } else if (value <= kBreakOff) {
        // The answer reads the port back, so a refused change reports the line as it really is.
        now = port_.Break() ? kBreakOn : kBreakOff;
    } else if (value <= kDtrOff) {
        now = port_.Dtr() ? kDtrOn : kDtrOff;
    } else if (value <= kRtsOff) {
        now = port_.Rts() ? kRtsOn : kRtsOff;
    } else {
        now = FlowCode(port_.Settings().inbound, kInboundNone);
    }
    Answer(cp::kSetControl, now);
}

// The server's buffers go with the port's: what the client sent and the
// port has not taken, what the port received and the client has not.
void Rfc2217Session::Purge(Byte value)
{
    // Other values are ignored without an answer.
    if (value != kPurgeReceive && value != kPurgeTransmit && value != kPurgeBoth) {
        return;
    }
    // 1 purges the receive side, 2 the transmit side, 3 both.
    const bool receive = value != kPurgeTransmit;
    const bool transmit = value != kPurgeReceive;
    if (receive) {
        // Receive here is port to client data: portData_ holds what the port received.
        portData_.clear();
    }
    if (transmit) {
        // Transmit is client data for the port, held in toPort_.
        toPort_.clear();
    }
    port_.Purge(receive, transmit);
    Answer(cp::kPurgeData, value);
}

void Rfc2217Session::Answer(Byte command, std::span<const Byte> value)
{
    // The server's code is the command plus 100, e.g. a SET-BAUDRATE answer goes out as 101.
    telnet::Bytes payload{static_cast<Byte>(command + cp::kServerOffset)};
    payload.insert(payload.end(), value.begin(), value.end());
    telnet::AppendSubnegotiation(control_, telnet::kComPortOption, payload);
}

void Rfc2217Session::Answer(Byte command, Byte value)
{
    Answer(command, std::span<const Byte>(&value, 1));
}

void Rfc2217Session::NotifyModemState(std::uint8_t state)
{
    // The mask applies to every notification, the one on activation included.
    Answer(cp::kNotifyModemState, static_cast<Byte>(state & modemStateMask_));
}

// --- the port's events ---------------------------------------------------------------

void Rfc2217Session::ModemLinesChanged(std::uint8_t lines)
{
    // Deltas are ignored on input; this method derives its own.
    lines &= modem::kLines;
    // Example: lines were CTS|RING (0x50) and are now DSR (0x20); changed is 0x70, deltas become
    // 0x01|0x02|0x04, and the client is sent 0x27 masked by modemStateMask_.
    const std::uint8_t changed = lines ^ modemLines_;
    std::uint8_t deltas = 0;
    deltas |= (changed & modem::kCts) != 0 ? modem::kDeltaCts : 0;
    deltas |= (changed & modem::kDsr) != 0 ? modem::kDeltaDsr : 0;
    deltas |= (changed & modem::kDcd) != 0 ? modem::kDeltaDcd : 0;
    // RING reports only the trailing edge, from on to off.
    deltas |= (modemLines_ & modem::kRing) != 0 && (lines & modem::kRing) == 0 ? modem::kTrailingEdgeRing : 0;
    // Updated even when nothing is sent, so the next change is measured from the real state.
    modemLines_ = lines;
    // A change to a masked-out line, like RING turning on without a delta, is recorded but not
    // sent.
    if (ComPortActive() && ((changed | deltas) & modemStateMask_) != 0) {
        NotifyModemState(static_cast<std::uint8_t>(lines | deltas));
    }
}

void Rfc2217Session::LineEvents(std::uint8_t bits)
{
    // lineStateMask_ starts at 0, so no events go out until the client sets a mask.
    if (ComPortActive() && (bits & lineStateMask_) != 0) {
        Answer(cp::kNotifyLineState, static_cast<Byte>(bits & lineStateMask_));
    }
}

}  // namespace frontend
