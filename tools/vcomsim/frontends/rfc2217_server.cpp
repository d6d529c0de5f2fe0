/*
 * Serves one COM port over RFC 2217 from a nonblocking TCP listener, with one client at a time
 * whose protocol state lives in an Rfc2217Session made on accept and destroyed on drop. Watches
 * names the descriptors and events to wait for, and Service then accepts, reads the client into
 * the session and sends what the session queued. Port traffic passes through FromPort and
 * TakeForPort, and line changes reach the session only while a client is present. unsent_ carries
 * bytes already taken from the session across partial sends, and DropClient puts the port back
 * through the session's End before the socket closes.
 */
#include "rfc2217_server.h"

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

// Largest piece read from or taken for the client in one call; 4096 bytes.
constexpr std::size_t kChunk = 4096;

// Reports errno as it stands at the call, so callers set or restore errno first.
[[noreturn]] void ThrowErrno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

std::string Endpoint(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

Rfc2217Server::Rfc2217Server(SerialPort& port, ListenAddress where, std::string portName)
    : port_(port), portName_(std::move(portName))
{
    // Built before the socket exists so that a bad address fails without a descriptor to close.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(where.port));
    // inet_pton returns 0 for unparsable text without setting errno, so EINVAL is set by hand for
    // the exception.
    if (::inet_pton(AF_INET, where.address.c_str(), &address.sin_addr) != 1) {
        errno = EINVAL;
        ThrowErrno("the address " + where.address);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        ThrowErrno("socket");
    }
    // SO_REUSEADDR lets a restarted server bind the same port while old connections linger in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const std::string where_text = where.address + ":" + std::to_string(where.port);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 4) != 0) {
        // errno is saved because close may overwrite it before the exception is built.
        const int error = errno;
        ::close(listener_);
        listener_ = -1;
        errno = error;
        ThrowErrno("listening on " + where_text);
    }
    // With port 0 the kernel picks a free port; getsockname reads back the real one for LocalPort
    // and Status.
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    localPort_ = ntohs(address.sin_port);
}

Rfc2217Server::~Rfc2217Server()
{
    Close();
}

void Rfc2217Server::Service()
{
    Accept();
    // ReadClient can drop the client, so the descriptor is checked again before writing.
    if (client_ >= 0) {
        ReadClient();
    }
    if (client_ >= 0) {
        WriteClient();
    }
}

// The protocol has one port and one set of lines: a second client could
// only fight the first over them, so it is told and turned away.
void Rfc2217Server::Accept()
{
    // Drains every pending connection until accept4 fails, which on the nonblocking listener means
    // none is left.
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        if (client_ >= 0) {
            // Best effort only: MSG_DONTWAIT and no retry, so a refused peer may never see the
            // message.
            const std::string message =
                "vcomsim: " + portName_ + " is in use by another client (" + clientName_ + ")\r\n";
            ::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            ++refused_;
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        client_ = fd;
        clientName_ = Endpoint(peer);
        // A fresh session per client, so no option or mask state carries over from the last one;
        // Begin queues the server's offer, which WriteClient sends in the same Service.
        session_ = std::make_unique<Rfc2217Session>(port_, "vcomsim " + portName_);
        session_->Begin();
    }
}

void Rfc2217Server::ReadClient()
{
    std::uint8_t buffer[kChunk];
    // Reading stops once the session's buffers reach their limit, leaving bytes in the kernel's
    // socket buffer so TCP holds the client back.
    while (client_ >= 0 && session_->WantsClientData()) {
        const ssize_t got = ::recv(client_, buffer, sizeof(buffer), 0);
        if (got > 0) {
            session_->FromClient(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)));
            continue;
        }
        // Nothing more to read now; the client stays connected.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        // recv returns 0 when the peer has closed; after the drop client_ is -1 and the loop ends.
        DropClient();  // the client closed, or the connection broke
    }
}

void Rfc2217Server::WriteClient()
{
    while (client_ >= 0) {
        // A new chunk is taken only when the last one is fully sent, so bytes go out in the order
        // the session produced them.
        if (unsent_.empty()) {
            unsent_ = session_->TakeForClient(kChunk);
            if (unsent_.empty()) {
                return;
            }
        }
        const ssize_t sent = ::send(client_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            // Keeps the unsent tail for the next writable event.
            unsent_.erase(unsent_.begin(), unsent_.begin() + sent);
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        DropClient();
    }
}

// Whatever the client changed goes back; what it had sent and the port
// had not taken, and what the port had for it, go with it.
void Rfc2217Server::DropClient()
{
    // Called from both error paths and from Close, so a second call must be harmless.
    if (client_ < 0) {
        return;
    }
    // End runs before the socket closes and the session is destroyed, because it needs the saved
    // settings the session holds.
    session_->End();
    ::close(client_);
    client_ = -1;
    clientName_.clear();
    session_.reset();
    unsent_.clear();
}

std::vector<FdWatch> Rfc2217Server::Watches() const
{
    std::vector<FdWatch> watches;
    if (listener_ >= 0) {
        watches.push_back(FdWatch{listener_, POLLIN});
    }
    if (client_ >= 0) {
        // POLLIN only while the session has room, matching ReadClient's stop; POLLOUT only when
        // something is pending, so an idle client does not wake the loop.
        short events = session_->WantsClientData() ? POLLIN : 0;
        events |= !unsent_.empty() || session_->HasForClient() ? POLLOUT : 0;
        // With both events off the client is not polled at all until the port or session changes.
        if (events != 0) {
            watches.push_back(FdWatch{client_, events});
        }
    }
    return watches;
}

// Without a client the port's data has nowhere to go and is dropped, as
// bytes are that reach a port no program has open.
bool Rfc2217Server::AcceptsPortData() const
{
    // True with no session so the port is still drained; FromPort then discards the bytes.
    return session_ == nullptr || session_->AcceptsPortData();
}

void Rfc2217Server::FromPort(std::span<const std::uint8_t> data)
{
    if (session_ != nullptr) {
        session_->FromPort(data);
        // Counts bytes handed to the session, not bytes the socket has sent.
        toClient_ += data.size();
    }
}

std::size_t Rfc2217Server::TakeForPort(std::span<std::uint8_t> room)
{
    if (session_ == nullptr) {
        return 0;
    }
    // Takes the oldest client bytes first; the session's WantsClientData reopens reading once this
    // drains the queue below its limit.
    std::deque<std::uint8_t>& queued = session_->ToPort();
    const std::size_t count = std::min(room.size(), queued.size());
    std::copy_n(queued.begin(), count, room.begin());
    queued.erase(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(count));
    // toPort_ sums over every client, as it lives in the server and not the session.
    toPort_ += count;
    return count;
}

void Rfc2217Server::ModemLinesChanged(std::uint8_t lines)
{
    if (session_ != nullptr) {
        session_->ModemLinesChanged(lines);
    }
}

void Rfc2217Server::LineEvents(std::uint8_t bits)
{
    if (session_ != nullptr) {
        session_->LineEvents(bits);
    }
}

std::string Rfc2217Server::Status() const
{
    return "rfc2217 :" + std::to_string(localPort_) + (client_ >= 0 ? " client " + clientName_ : " no client");
}

void Rfc2217Server::Close()
{
    // The client first, so its port state is restored while the listener still exists.
    DropClient();
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
    }
}

}  // namespace frontend
