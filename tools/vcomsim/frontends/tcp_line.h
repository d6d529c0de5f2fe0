// A serial line carried by a TCP connection on 127.0.0.1: the far end of a
// converter's connector when the configuration says so. vcomsim either
// listens for the connection (one peer at a time; a second is closed) or
// makes it, trying again at every Tick (about four times a second) while
// nobody answers. What the
// converter sends goes to the peer, what the peer sends reaches the
// converter's receiver; both ways through bounded buffers.
#pragma once

#include "front_end.h"

#include <deque>
#include <string>

namespace frontend {

class TcpLine : public FrontEnd {
public:
    static constexpr std::size_t kBufferLimit = 16 * 1024;

    // Listening: binds 127.0.0.1:`port` at once (0: any free port) and
    // throws std::system_error when it cannot. Connecting: to
    // 127.0.0.1:`port`, from the first Tick on.
    TcpLine(bool listen, int port);
    ~TcpLine() override;

    int LocalPort() const { return localPort_; }
    bool Connected() const { return peer_ >= 0 && !connecting_; }

    void Service() override;
    std::vector<FdWatch> Watches() const override;
    void Tick() override;
    // "Port" here is the converter's line: its transmitter's bytes go to the
    // peer, the peer's bytes to its receiver.
    bool AcceptsPortData() const override { return toPeer_.size() < kBufferLimit; }
    void FromPort(std::span<const std::uint8_t> data) override;
    std::size_t TakeForPort(std::span<std::uint8_t> room) override;
    std::string Status() const override;
    void Close() override;

private:
    void Accept();
    void StartConnect();
    void FinishConnect();
    void ReadPeer();
    void WritePeer();
    void DropPeer();

    bool listen_;
    int port_;
    int listener_ = -1;
    int localPort_ = 0;
    int peer_ = -1;
    bool connecting_ = false;
    std::deque<std::uint8_t> fromPeer_;
    std::deque<std::uint8_t> toPeer_;
};

}  // namespace frontend
