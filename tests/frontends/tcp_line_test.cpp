// The TCP line a converter's far end can be, on real sockets: bytes both
// ways through one peer, a second peer turned away, and the connecting
// side trying again until someone listens.
#include "front_end_pump.h"
#include "tcp_line.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace frontend;
using frontendtest::PumpUntil;

namespace {

int Connect(int port)
{
    // A blocking connect to loopback; gives -1 when nothing accepts.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? fd : -1;
}

// A listening socket on the loopback port `port`, or on a free one for 0.
int Listen(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // SO_REUSEADDR lets a test bind again at once to a port it has just closed.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd, 1);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // getsockname reports the port actually bound, so a request for 0 comes back as the free port
    // chosen.
    port = ntohs(address.sin_port);
    return fd;
}

std::string Receive(int fd)
{
    char buffer[256];
    // Non-blocking: an empty string means nothing has arrived yet, or the peer closed.
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace

TEST(TcpLine, ListeningItCarriesBytesBothWaysForOnePeerAndClosesASecond)
{
    // true makes the line listen; port 0 takes a free port.
    TcpLine line(true, 0);
    const int peer = Connect(line.LocalPort());
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(PumpUntil(line, [&] { return line.Connected(); }));
    ASSERT_EQ(::send(peer, "rx", 2, 0), 2);
    std::uint8_t taken[4] = {};
    // TakeForPort returns how many bytes it copied into taken.
    ASSERT_TRUE(PumpUntil(line, [&] { return line.TakeForPort(taken) == 2; }));
    EXPECT_EQ(std::string(taken, taken + 2), "rx");
    line.FromPort(std::vector<std::uint8_t>{'t', 'x'});
    std::string got;
    // got accumulates because "tx" may arrive in pieces.
    ASSERT_TRUE(PumpUntil(line, [&] { return (got += Receive(peer)) == "tx"; }, {pollfd{peer, POLLIN, 0}}));

    const int second = Connect(line.LocalPort());
    char byte = 0;
    // recv returning 0 means the line closed the extra connection.
    ASSERT_TRUE(PumpUntil(line, [&] { return ::recv(second, &byte, 1, MSG_DONTWAIT) == 0; }))
        << "the second connection is closed";
    EXPECT_TRUE(line.Connected()) << "the first stays";
    ::close(second);
    ::close(peer);
    ASSERT_TRUE(PumpUntil(line, [&] { return !line.Connected(); }));
    line.FromPort(std::vector<std::uint8_t>{'x'});
    // With no peer, FromPort discards the bytes, so the line keeps accepting.
    EXPECT_TRUE(line.AcceptsPortData()) << "without a peer the bytes fall off the line";
}

TEST(TcpLine, ConnectingItTriesAgainUntilSomeoneListens)
{
    int port = 0;
    const int probe = Listen(port);
    ASSERT_NE(port, 0);
    ::close(probe);  // the port is free again: nobody listens there now
    TcpLine line(false, port);
    // One tick and one service pass: a single attempt that finds nobody listening.
    line.Tick();
    line.Service();
    EXPECT_FALSE(line.Connected());
    const int wanted = port;
    // Listens again on the same port, which SO_REUSEADDR allows.
    const int listener = Listen(port);
    ASSERT_EQ(port, wanted);
    // The line retries by itself until the connect succeeds.
    ASSERT_TRUE(PumpUntil(line, [&] { return line.Connected(); }));
    // accept runs only now; the backlog held the line's connection until then.
    const int peer = ::accept(listener, nullptr, nullptr);
    line.FromPort(std::vector<std::uint8_t>{'o', 'k'});
    std::string got;
    ASSERT_TRUE(PumpUntil(line, [&] { return (got += Receive(peer)) == "ok"; }, {pollfd{peer, POLLIN, 0}}));
    ::close(peer);
    ::close(listener);
}
