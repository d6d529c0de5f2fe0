// The pty bridge of one COM port: a pseudo-terminal whose slave side
// programs open like a serial device (through a symbolic link at a stable
// path), with bytes passed both ways and the slave's termios settings
// applied to the port.
//
// Linux reports no termios change to the master, so Tick reads the slave's
// settings and applies them when they differ from the last ones seen.
// Linux's pty driver keeps every character at 8 bits without parity
// whatever a program sets, so character size and parity never change this
// way; speed, stop bits and flow control do. The master reports POLLHUP
// while no program has the slave open; bytes from the port are dropped
// then, as they are at a port no program has open, instead of waiting for
// the next program to open the terminal. A pty has no modem lines.
#pragma once

#include "front_end.h"

#include <deque>
#include <string>
#include <termios.h>

namespace frontend {

// The settings a slave's termios stand for: speed, character size, parity
// (CMSPAR for mark and space), stop bits, CRTSCTS both ways, IXON
// outbound and IXOFF inbound.
PortSettings SettingsFromTermios(const termios& attributes);

class PtyBridge : public FrontEnd {
public:
    // What each direction may hold before the bridge stops reading its source.
    static constexpr std::size_t kBufferLimit = 4096;

    // Makes the pseudo-terminal, raw at 9600 baud 8N1 so that nothing the
    // port sends is echoed back to it before a program has set its modes,
    // and the link to it. Throws std::system_error when it cannot, or when
    // something other than a symbolic link is at `linkPath`.
    PtyBridge(SerialPort& port, std::string linkPath);
    ~PtyBridge() override;

    const std::string& SlavePath() const { return slavePath_; }
    bool SlaveOpen() const { return slaveOpen_; }

    void Service() override;
    std::vector<FdWatch> Watches() const override;
    void Tick() override;
    bool AcceptsPortData() const override { return toSlave_.size() < kBufferLimit; }
    void FromPort(std::span<const std::uint8_t> data) override;
    std::size_t TakeForPort(std::span<std::uint8_t> room) override;
    std::string Status() const override;
    void Close() override;

private:
    void MakeLink();
    void UpdateSlaveOpen();
    void ReadSlave();
    void WriteSlave();
    void ApplyTermios();

    SerialPort& port_;
    std::string linkPath_;
    std::string slavePath_;
    int master_ = -1;
    bool slaveOpen_ = false;
    PortSettings seen_;  // the settings last read from the slave
    std::deque<std::uint8_t> fromSlave_;
    std::deque<std::uint8_t> toSlave_;
    std::uint64_t opens_ = 0;
};

}  // namespace frontend
