// The RFC 2217 server of one COM port: a TCP listener and at most one
// client at a time. A second connection is told the port is in use and
// closed; the first is undisturbed. When the client leaves, in good order
// or not, the port's settings and lines go back to what they were before it
// came, and the next client can connect.
#pragma once

#include "front_end.h"
#include "rfc2217_session.h"

#include <memory>
#include <string>

namespace frontend {

struct ListenAddress {
    std::string address = "127.0.0.1";
    int port = 0;  // 0: any free port (tests)
};

class Rfc2217Server : public FrontEnd {
public:
    // Listens at once; throws std::system_error when it cannot.
    Rfc2217Server(SerialPort& port, ListenAddress where, std::string portName);
    ~Rfc2217Server() override;

    int LocalPort() const { return localPort_; }
    bool HasClient() const { return client_ >= 0; }
    std::uint64_t ClientsRefused() const { return refused_; }
    const Rfc2217Session* Session() const { return session_.get(); }

    void Service() override;
    std::vector<FdWatch> Watches() const override;
    bool AcceptsPortData() const override;
    void FromPort(std::span<const std::uint8_t> data) override;
    std::size_t TakeForPort(std::span<std::uint8_t> room) override;
    void ModemLinesChanged(std::uint8_t lines) override;
    void LineEvents(std::uint8_t bits) override;
    std::string Status() const override;
    void Close() override;

private:
    void Accept();
    void ReadClient();
    void WriteClient();
    void DropClient();

    SerialPort& port_;
    std::string portName_;
    int listener_ = -1;
    int localPort_ = 0;
    int client_ = -1;
    std::string clientName_;
    std::unique_ptr<Rfc2217Session> session_;
    // Encoded bytes taken from the session that the socket has not taken yet.
    std::vector<std::uint8_t> unsent_;
    std::uint64_t refused_ = 0;
    std::uint64_t toPort_ = 0;    // all clients together
    std::uint64_t toClient_ = 0;
};

}  // namespace frontend
