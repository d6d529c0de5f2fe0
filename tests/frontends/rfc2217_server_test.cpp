// The RFC 2217 server on a real TCP socket with a fake port: one client at
// a time, a second turned away with a message, and a client that vanishes
// leaving the port as it found it for the next one.
#include "fake_serial_port.h"
#include "front_end_pump.h"
#include "rfc2217_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using namespace frontend;
using namespace frontend::telnet;
using frontendtest::FakeSerialPort;
using frontendtest::PumpUntil;

namespace {

// A test's TCP client of the server.
struct Client {
    explicit Client(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    // Closing on destruction is how a test makes a client vanish from the server's point of view.
    ~Client() { Close(); }
    void Close()
    {
        if (fd >= 0) {
            ::close(fd);
            // Setting fd to -1 makes any later Close, including the destructor's, do nothing.
            fd = -1;
        }
    }
    // Asserts that the whole buffer went out in one call. A failed ASSERT here returns only from
    // Send, not from the test that called it.
    void Send(const Bytes& bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
    // Reads what has come; false once the server closed the connection.
    bool Receive()
    {
        std::uint8_t buffer[4096];
        // MSG_DONTWAIT keeps a predicate polled by PumpUntil from blocking. With nothing waiting,
        // recv returns -1, which counts as still open.
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0) {
            received.insert(received.end(), buffer, buffer + got);
        }
        // Only 0, the peer's orderly close, gives false. Errors, including would-block, give true.
        return got != 0;
    }
    bool Holds(const Bytes& bytes) const
    {
        // Searches everything received so far. An answer that arrives split across reads, or after
        // other traffic, still matches.
        return std::search(received.begin(), received.end(), bytes.begin(), bytes.end()) != received.end();
    }
    // Handed to PumpUntil so the pump also wakes when this client has bytes to read.
    pollfd Poll() const { return pollfd{fd, POLLIN, 0}; }

    int fd = -1;
    bool connected = false;
    Bytes received;
};

// The client's SET-BAUDRATE subnegotiation, with the rate as four big-endian bytes: 57600 is
// 0x0000E100, sent as 0, 0, 0xE1, 0.
Bytes SetBaudRate(std::uint32_t baud)
{
    Bytes out;
    AppendSubnegotiation(out, kComPortOption,
                         Bytes{comport::kSetBaudRate, Byte(baud >> 24), Byte(baud >> 16), Byte(baud >> 8), Byte(baud)});
    return out;
}

// The same payload under 101, the RFC 2217 server code for a baud-rate answer, as the server sends
// it back.
Bytes BaudAnswer(std::uint32_t baud)
{
    Bytes out;
    AppendSubnegotiation(out, kComPortOption,
                         Bytes{101, Byte(baud >> 24), Byte(baud >> 16), Byte(baud >> 8), Byte(baud)});
    return out;
}

// The client accepting the COM port option the server offers. Before this, the server ignores COM
// port commands.
const Bytes kTakeComPort = {kIac, kDo, kComPortOption};

}  // namespace

TEST(Rfc2217Server, AClientSetsTheBaudRateAndItsDataReachesThePort)
{
    FakeSerialPort port;
    // Port 0 binds any free port, and LocalPort reports which one. "COM5" is the name the server
    // puts in its refusal text.
    Rfc2217Server server(port, ListenAddress{"127.0.0.1", 0}, "COM5");
    Client client(server.LocalPort());
    ASSERT_TRUE(client.connected);
    Bytes request = kTakeComPort;
    const Bytes change = SetBaudRate(57600);
    request.insert(request.end(), change.begin(), change.end());
    // IAC IAC is an escaped 255, so the port should receive exactly three bytes: h, i, 255.
    request.insert(request.end(), {'h', 'i', kIac, kIac});
    client.Send(request);
    Bytes toPort(16);
    // TakeForPort may hand bytes over in several pieces. taken advances so each call fills the
    // next free part of toPort.
    std::size_t taken = 0;
    ASSERT_TRUE(PumpUntil(
        server,
        [&] {
            client.Receive();
            taken += server.TakeForPort(std::span(toPort).subspan(taken));
            // Done only when both the baud answer and all three data bytes have arrived, in
            // whatever order the pump delivered them.
            return client.Holds(BaudAnswer(57600)) && taken == 3;
        },
        {client.Poll()}));
    EXPECT_EQ(port.settings.baudRate, 57600u);
    EXPECT_EQ(Bytes(toPort.begin(), toPort.begin() + 3), (Bytes{'h', 'i', 255}));
}

TEST(Rfc2217Server, ASecondClientIsToldThePortIsInUseAndTheFirstIsUndisturbed)
{
    FakeSerialPort port;
    Rfc2217Server server(port, ListenAddress{"127.0.0.1", 0}, "COM5");
    Client first(server.LocalPort());
    first.Send(kTakeComPort);
    // The first client must be registered before the second connects, so the second is the one
    // refused.
    ASSERT_TRUE(PumpUntil(server, [&] { return server.HasClient(); }));
    Client second(server.LocalPort());
    bool secondOpen = true;
    ASSERT_TRUE(PumpUntil(
        server, [&] { return !(secondOpen = second.Receive()); }, {second.Poll()}));
    const std::string message(second.received.begin(), second.received.end());
    EXPECT_NE(message.find("COM5 is in use by another client"), std::string::npos) << message;
    EXPECT_EQ(server.ClientsRefused(), 1u);
    // The first client still gets answers after the refusal, showing it was left undisturbed.
    first.Send(SetBaudRate(19200));
    ASSERT_TRUE(PumpUntil(
        server,
        [&] {
            first.Receive();
            return first.Holds(BaudAnswer(19200));
        },
        {first.Poll()}));
}

TEST(Rfc2217Server, AClientThatVanishesLeavesThePortAsItFoundItAndTheNextCanConnect)
{
    FakeSerialPort port;
    port.dtr = true;
    Rfc2217Server server(port, ListenAddress{"127.0.0.1", 0}, "COM5");
    {
        Client client(server.LocalPort());
        Bytes request = kTakeComPort;
        const Bytes change = SetBaudRate(230400);
        request.insert(request.end(), change.begin(), change.end());
        request.insert(request.end(), {kIac, kSb, kComPortOption, comport::kSetControl, 9, kIac, kSe});  // DTR off
        client.Send(request);
        // Waits until both changes have reached the port before the client goes away.
        ASSERT_TRUE(PumpUntil(server, [&] { return port.settings.baudRate == 230400 && !port.dtr; }));
        // The port has data for it that it will never read.
        server.FromPort(Bytes(1000, 'x'));
    }
    // Leaving the block closed the client. The server must notice this and end the session, even
    // with unread port data queued.
    ASSERT_TRUE(PumpUntil(server, [&] { return !server.HasClient(); }));
    // Back to the fake's starting rate of 9600, and DTR, which the client turned off, is on again.
    EXPECT_EQ(port.settings.baudRate, 9600u);
    EXPECT_TRUE(port.dtr);
    Client next(server.LocalPort());
    // A baud rate of 0 asks for the current rate. Sent before the option it gets nothing; sent
    // after, the answer must report 9600.
    next.Send(SetBaudRate(0));  // before the option: ignored
    next.Send(kTakeComPort);
    next.Send(SetBaudRate(0));
    ASSERT_TRUE(PumpUntil(
        server,
        [&] {
            next.Receive();
            return next.Holds(BaudAnswer(9600));
        },
        {next.Poll()}));
}

TEST(Rfc2217Server, RefusesToListenWhereItCannot)
{
    FakeSerialPort port;
    Rfc2217Server first(port, ListenAddress{"127.0.0.1", 0}, "COM5");
    // The first server already holds this port, so binding it again throws std::system_error.
    EXPECT_THROW(Rfc2217Server(port, ListenAddress{"127.0.0.1", first.LocalPort()}, "COM6"), std::system_error);
}
