// The RFC 2217 server's session on any byte stream a client can send, over a
// fake serial port (the session's only view of a port; a machine per input
// would run a thousandth as many inputs, and the port's own control codes
// have their target in zevvcom_port).
//
// The input's first two bytes shape the run: the size of the pieces the
// client's stream arrives in, and a seed for what the port does in between
// (data, modem-line changes, line events, a client that reads little or
// nothing); the rest is the client's stream as it came off the socket. The
// server's loop is played as it runs: the client is read only while the
// session wants more, the port only while it accepts more.
//
// What must hold whatever the client sends: the buffers stay bounded; what
// the client receives is a well-formed Telnet stream whose data is the
// port's bytes in their order, none made up (a purge may drop some); the
// server never answers a refusal with a refusal, so no negotiation loops;
// the port only ever holds settings a COM port has; and the end of the
// session gives the port back with the settings and lines it had.
#include "fake_serial_port.h"
#include "rfc2217_session.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using frontend::Rfc2217Session;
using frontend::telnet::Byte;
using frontend::telnet::Bytes;
namespace telnet = frontend::telnet;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "rfc2217 session: %s\n", what);
    std::abort();
}

// A small generator for the port's side, so one input byte picks a whole
// schedule of port events and the client's stream stays as it was sent.
struct Schedule {
    std::uint32_t state;
    std::uint32_t Next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 16;
    }
};

// Decodes one direction of the conversation, counting what it carries.
class StreamView : private telnet::Decoder::Handler {
public:
    void Receive(std::span<const Byte> bytes) { decoder_.Feed(bytes, *this); }

    const std::vector<Byte>& Data() const { return data_; }
    std::size_t Negotiations() const { return negotiations_; }
    // Subnegotiations other than a COM-PORT-OPTION answer (a server code).
    std::size_t StraySubnegotiations() const { return stray_; }

private:
    void Data(std::span<const Byte> bytes) override { data_.insert(data_.end(), bytes.begin(), bytes.end()); }
    void Negotiate(Byte, Byte) override { ++negotiations_; }
    void Subnegotiation(Byte option, std::span<const Byte> payload) override
    {
        const bool answer = option == telnet::kComPortOption && !payload.empty() &&
                            payload[0] >= frontend::comport::kServerOffset;
        stray_ += answer ? 0 : 1;
    }

    telnet::Decoder decoder_;
    std::vector<Byte> data_;
    std::size_t negotiations_ = 0;
    std::size_t stray_ = 0;
};

bool PortSettingsValid(const frontend::PortSettings& settings)
{
    const auto parity = static_cast<int>(settings.parity);
    const auto stop = static_cast<int>(settings.stopBits);
    const auto flowValid = [](frontend::FlowControl flow) {
        return static_cast<int>(flow) <= static_cast<int>(frontend::FlowControl::Hardware);
    };
    return settings.baudRate != 0 && settings.dataBits >= 5 && settings.dataBits <= 8 && parity >= 1 &&
           parity <= 5 && stop >= 1 && stop <= 3 && flowValid(settings.outbound) && flowValid(settings.inbound);
}

// Whether `received` is `sent` with some bytes left out, in order.
bool InOrderFrom(const std::vector<Byte>& received, const std::vector<Byte>& sent)
{
    std::size_t at = 0;
    for (Byte byte : received) {
        while (at < sent.size() && sent[at] != byte) {
            ++at;
        }
        if (at == sent.size()) {
            return false;
        }
        ++at;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::size_t pieceSize = 1 + data[0] % 64;
    Schedule schedule{data[1]};
    const Bytes stream(data + 2, data + size);

    frontendtest::FakeSerialPort port;
    port.settings.baudRate = 19200;
    port.dtr = true;
    port.lines = frontend::modem::kCts | frontend::modem::kDsr;
    const frontend::PortSettings initial = port.settings;

    Rfc2217Session session(port, "vcomsim COM5");
    StreamView fromClient;
    StreamView client;
    std::vector<Byte> portSent;
    std::uint8_t portByte = 0;
    session.Begin();

    std::size_t at = 0;
    while (at < stream.size()) {
        const std::uint32_t event = schedule.Next();
        switch (event % 8) {
        case 0:  // the port received data
            if (session.AcceptsPortData()) {
                Bytes bytes(1 + event / 8 % 300);
                for (Byte& byte : bytes) {
                    byte = portByte++;
                }
                portSent.insert(portSent.end(), bytes.begin(), bytes.end());
                session.FromPort(bytes);
            }
            break;
        case 1:  // an input line changed
            port.lines = static_cast<std::uint8_t>(event >> 3) & frontend::modem::kLines;
            session.ModemLinesChanged(port.lines);
            break;
        case 2:  // a line event: break or an error
            session.LineEvents(static_cast<std::uint8_t>(event >> 3) & 0x1E);
            break;
        case 3:  // the port refuses rates above a lower limit for a while
            port.maximumBaudRate = event % 2 != 0 ? 921600 : 115200;
            break;
        default:  // the client sends the next piece, if the server reads it
            if (session.WantsClientData()) {
                const std::size_t length = std::min(pieceSize, stream.size() - at);
                const std::span<const Byte> piece(stream.data() + at, length);
                session.FromClient(piece);
                fromClient.Receive(piece);
                at += length;
            }
            break;
        }
        // The port takes some of the client's data, the client reads some.
        auto& toPort = session.ToPort();
        toPort.erase(toPort.begin(), toPort.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min<std::size_t>(toPort.size(), event % 512)));
        if (session.HasForClient() || event % 3 == 0) {
            client.Receive(session.TakeForClient(event % 5 == 0 ? 1 : 4096));
        }
        if (toPort.size() > Rfc2217Session::kBufferLimit + 64 || !PortSettingsValid(port.settings)) {
            Fail(toPort.size() > Rfc2217Session::kBufferLimit + 64 ? "the data for the port outgrew its bound"
                                                                   : "the port holds settings no COM port has");
        }
    }
    // The client reads everything left; the data is the port's, in order.
    while (session.HasForClient()) {
        client.Receive(session.TakeForClient(4096));
    }
    if (!InOrderFrom(client.Data(), portSent) || client.Data().size() != session.Counters().toClient) {
        Fail("the client received data the port did not send, or not in its order");
    }
    // The server's offer is five options; after it, each of the client's
    // negotiations is answered at most once, so no exchange can loop.
    constexpr std::size_t kOffer = 5;
    if (client.Negotiations() > fromClient.Negotiations() + kOffer) {
        Fail("the server sent more negotiations than it was asked for");
    }
    if (client.StraySubnegotiations() != 0) {
        Fail("the server sent a subnegotiation that is not a COM-PORT-OPTION answer");
    }

    session.End();
    if (!(port.settings == initial) || !port.dtr || port.rts || port.breakOn) {
        Fail("the end of the session did not give the port back as it was");
    }
    return 0;
}
