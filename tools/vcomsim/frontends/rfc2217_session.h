// One client's session with the RFC 2217 server: the Telnet options it
// negotiates, the COM-PORT-OPTION commands mapped onto a SerialPort, and the
// data both ways. Byte in, byte out, no I/O of its own: the server's loop
// feeds it what the client and the port sent and sends what it queues.
//
//     Rfc2217Session session(port, "vcomsim COM5");
//     session.Begin();                      // the offer, and the port's state kept
//     session.FromClient(received);         // commands answered, data queued for the port
//     session.FromPort(bytes);              // data queued for the client
//     send(session.TakeForClient(4096));
//     session.End();                        // the port's settings and lines as they were
//
// Every buffer is bounded: the loop reads the client only while
// WantsClientData() and the port only while AcceptsPortData(), so a client
// that sends without reading, or stops reading, holds the port back
// instead of filling memory.
#pragma once

#include "serial_port.h"
#include "telnet_codec.h"

#include <cstdint>
#include <deque>
#include <span>
#include <string>

namespace frontend {

// RFC 2217's commands, client to server; the server answers with the code
// plus kServerOffset.
namespace comport {
constexpr telnet::Byte kSignature = 0;
constexpr telnet::Byte kSetBaudRate = 1;
constexpr telnet::Byte kSetDataSize = 2;
constexpr telnet::Byte kSetParity = 3;
constexpr telnet::Byte kSetStopSize = 4;
constexpr telnet::Byte kSetControl = 5;
constexpr telnet::Byte kNotifyLineState = 6;
constexpr telnet::Byte kNotifyModemState = 7;
constexpr telnet::Byte kFlowControlSuspend = 8;
constexpr telnet::Byte kFlowControlResume = 9;
constexpr telnet::Byte kSetLineStateMask = 10;
constexpr telnet::Byte kSetModemStateMask = 11;
constexpr telnet::Byte kPurgeData = 12;
constexpr telnet::Byte kServerOffset = 100;
}  // namespace comport

struct SessionCounters {
    std::uint64_t toPort = 0;    // data bytes from the client, for the port
    std::uint64_t toClient = 0;  // data bytes from the port, for the client
};

class Rfc2217Session : private telnet::Decoder::Handler {
public:
    // What each direction may hold before the loop stops reading its source.
    static constexpr std::size_t kBufferLimit = 16 * 1024;

    Rfc2217Session(SerialPort& port, std::string signature);

    // Keeps the port's settings and lines for End, and queues the server's
    // offer of its options.
    void Begin();
    // Puts the port's settings and lines back as Begin found them.
    void End();

    void FromClient(std::span<const telnet::Byte> bytes);
    void FromPort(std::span<const telnet::Byte> data);
    // The port's input lines now (modem::kCts ... kDcd): notifies the client
    // of the change when its mask selects it.
    void ModemLinesChanged(std::uint8_t lines);
    // Line-state events (line::kBreak, errors), notified when masked.
    void LineEvents(std::uint8_t bits);

    bool WantsClientData() const { return toPort_.size() < kBufferLimit && control_.size() < kBufferLimit; }
    bool AcceptsPortData() const { return portData_.size() < kBufferLimit; }
    bool HasForClient() const { return !control_.empty() || (!suspended_ && !portData_.empty()); }
    // Answers and notifications first, then data unless the client has
    // suspended it; at most `limit` bytes.
    telnet::Bytes TakeForClient(std::size_t limit);
    // Data for the port, oldest first.
    std::deque<telnet::Byte>& ToPort() { return toPort_; }

    bool ComPortActive() const { return local_[telnet::kComPortOption].enabled || remote_[telnet::kComPortOption].enabled; }
    bool Suspended() const { return suspended_; }
    const SessionCounters& Counters() const { return counters_; }
    std::uint64_t DroppedSubnegotiations() const { return decoder_.Dropped(); }

private:
    // One side of an option (RFC 1143's "us" or "him"): enabled, or asked
    // for and not yet answered.
    struct OptionState {
        bool enabled = false;
        bool asked = false;
    };

    // telnet::Decoder::Handler
    void Data(std::span<const telnet::Byte> bytes) override;
    void Negotiate(telnet::Byte verb, telnet::Byte option) override;
    void Subnegotiation(telnet::Byte option, std::span<const telnet::Byte> payload) override;

    static bool Supported(telnet::Byte option);
    void Ask(telnet::Byte verb, telnet::Byte option);
    void OnDoOrDont(telnet::Byte option, bool enable);
    void OnWillOrWont(telnet::Byte option, bool enable);
    void ComPortNowActive(bool wasActive);

    void Command(telnet::Byte command, std::span<const telnet::Byte> value);
    void SetBaudRate(std::span<const telnet::Byte> value);
    void SetFrame(telnet::Byte command, telnet::Byte value);
    void SetControl(telnet::Byte value);
    void Purge(telnet::Byte value);
    void Answer(telnet::Byte command, std::span<const telnet::Byte> value);
    void Answer(telnet::Byte command, telnet::Byte value);
    void NotifyModemState(std::uint8_t state);

    SerialPort& port_;
    std::string signature_;
    telnet::Decoder decoder_;
    OptionState local_[256];
    OptionState remote_[256];
    bool sawCarriageReturn_ = false;  // for CR NUL outside BINARY

    telnet::Bytes control_;              // encoded answers and notifications
    std::deque<telnet::Byte> portData_;  // from the port, not yet encoded
    std::deque<telnet::Byte> toPort_;    // from the client
    bool suspended_ = false;             // FLOWCONTROL-SUSPEND
    std::uint8_t lineStateMask_ = 0;
    std::uint8_t modemStateMask_ = 0xFF;
    std::uint8_t modemLines_ = 0;        // as last notified or read

    // What Begin found, for End.
    PortSettings savedSettings_;
    bool savedDtr_ = false;
    bool savedRts_ = false;
    bool begun_ = false;

    SessionCounters counters_;
};

}  // namespace frontend
