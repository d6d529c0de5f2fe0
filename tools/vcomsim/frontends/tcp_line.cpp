/*
 * Joins a port to one TCP peer on the loopback interface, either by listening for it or by
 * connecting out to it. In listen mode the constructor binds at once and Accept takes the first
 * peer; in connect mode Tick starts a nonblocking connect whenever there is no peer, and
 * FinishConnect completes it. Service then moves bytes between the socket and two buffers:
 * fromPeer_, bounded by kBufferLimit and drained by TakeForPort, and toPeer_, filled by FromPort
 * only while connected. Watches asks for just the events each state can use.
 */
#include "tcp_line.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace frontend {
namespace {

// Largest piece read or sent per system call.
constexpr std::size_t kChunk = 4096;

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Reads errno, so it must be called right after the failing call.
bool WouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace

TcpLine::TcpLine(bool listen, int port) : listen_(listen), port_(port)
{
    // Connect mode opens nothing here; the first Tick makes the first attempt.
    if (!listen_) {
        return;
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = Loopback(port_);
    // socket's failure is checked here along with bind and listen, and errno is saved before Close
    // can overwrite it.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 4) != 0) {
        const int error = errno;
        Close();
        throw std::system_error(error, std::generic_category(), "listening on 127.0.0.1:" + std::to_string(port_));
    }
    // With port 0 the kernel picks the port; it is read back for Status.
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    localPort_ = ntohs(address.sin_port);
}

TcpLine::~TcpLine()
{
    Close();
}

void TcpLine::Service()
{
    if (listen_) {
        Accept();
    }
    // FinishConnect runs before reading so a connect that finished since the last call can carry
    // data in the same Service.
    if (connecting_) {
        FinishConnect();
    }
    if (Connected()) {
        ReadPeer();
    }
    if (Connected()) {
        WritePeer();
    }
}

// One line, one peer: another connection would splice a second stream into
// the first, so it is closed at once.
void TcpLine::Accept()
{
    // Drains every pending connection until accept4 fails.
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        if (peer_ >= 0) {
            ::close(fd);
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        peer_ = fd;
    }
}

void TcpLine::Tick()
{
    // Retries only in connect mode and only with no socket at all, so a pending connect is left
    // alone.
    if (!listen_ && peer_ < 0) {
        StartConnect();
    }
}

void TcpLine::StartConnect()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    const sockaddr_in address = Loopback(port_);
    // A nonblocking connect normally reports EINPROGRESS; an immediate success passes too and
    // FinishConnect sees it writable.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 && errno != EINPROGRESS) {
        ::close(fd);  // nobody there yet: the next Tick tries again
        return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    peer_ = fd;
    connecting_ = true;
    // Checks at once in case the loopback connect has already finished.
    FinishConnect();
}

void TcpLine::FinishConnect()
{
    pollfd ready{peer_, POLLOUT, 0};
    // Zero timeout: without a writable socket the connect is still pending and is checked again on
    // the next Service.
    if (::poll(&ready, 1, 0) <= 0) {
        return;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(peer_, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        DropPeer();
        return;
    }
    connecting_ = false;
}

void TcpLine::ReadPeer()
{
    std::uint8_t buffer[kChunk];
    // The read size is capped by the room left, e.g. 100 bytes short of the limit reads at most
    // 100, so fromPeer_ never exceeds kBufferLimit.
    while (peer_ >= 0 && fromPeer_.size() < kBufferLimit) {
        const ssize_t got = ::recv(peer_, buffer, std::min(sizeof(buffer), kBufferLimit - fromPeer_.size()), 0);
        if (got > 0) {
            fromPeer_.insert(fromPeer_.end(), buffer, buffer + got);
        } else if (got < 0 && WouldBlock()) {
            return;
        } else {
            // recv returned 0 (peer closed) or a real error; the loop then ends as peer_ is -1.
            DropPeer();
        }
    }
}

void TcpLine::WritePeer()
{
    std::uint8_t buffer[kChunk];
    while (peer_ >= 0 && !toPeer_.empty()) {
        const std::size_t count = std::min(sizeof(buffer), toPeer_.size());
        // Copied into a contiguous buffer because send needs one.
        std::copy_n(toPeer_.begin(), count, buffer);
        const ssize_t sent = ::send(peer_, buffer, count, MSG_NOSIGNAL);
        if (sent > 0) {
            toPeer_.erase(toPeer_.begin(), toPeer_.begin() + sent);
        } else if (sent < 0 && WouldBlock()) {
            return;
        } else {
            DropPeer();
        }
    }
}

// The line goes dead: what was on its way either way is lost with it.
void TcpLine::DropPeer()
{
    if (peer_ >= 0) {
        ::close(peer_);
    }
    peer_ = -1;
    connecting_ = false;
    // fromPeer_ is kept, so the port can still take bytes received before the drop.
    toPeer_.clear();
}

std::vector<FdWatch> TcpLine::Watches() const
{
    std::vector<FdWatch> watches;
    if (listener_ >= 0) {
        watches.push_back(FdWatch{listener_, POLLIN});
    }
    // A pending connect waits only for POLLOUT, which signals its outcome.
    if (connecting_) {
        watches.push_back(FdWatch{peer_, POLLOUT});
    } else if (peer_ >= 0) {
        // POLLIN stops at the limit, matching ReadPeer, so TCP holds the peer back instead of the
        // loop spinning.
        short events = fromPeer_.size() < kBufferLimit ? POLLIN : 0;
        events |= toPeer_.empty() ? 0 : POLLOUT;
        if (events != 0) {
            watches.push_back(FdWatch{peer_, events});
        }
    }
    return watches;
}

// Without a peer the bytes fall off the end of the line.
void TcpLine::FromPort(std::span<const std::uint8_t> data)
{
    if (Connected()) {
        toPeer_.insert(toPeer_.end(), data.begin(), data.end());
    }
}

std::size_t TcpLine::TakeForPort(std::span<std::uint8_t> room)
{
    // Works with or without a peer, draining what is already buffered.
    const std::size_t count = std::min(room.size(), fromPeer_.size());
    std::copy_n(fromPeer_.begin(), count, room.begin());
    fromPeer_.erase(fromPeer_.begin(), fromPeer_.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
}

std::string TcpLine::Status() const
{
    // Listen mode shows the port actually bound, connect mode the target port.
    const std::string where = "127.0.0.1:" + std::to_string(listen_ ? localPort_ : port_);
    return std::string("line ") + (listen_ ? "at " : "to ") + where + (Connected() ? " connected" : " waiting");
}

void TcpLine::Close()
{
    DropPeer();
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
    }
}

}  // namespace frontend
