// A SerialPort that keeps what it is told, refuses what a COM port would
// refuse (a baud rate of 0, five data bits with two stop bits), and counts
// its purges: enough for the server's session to be tested without a
// machine.
#pragma once

#include "serial_port.h"

#include <cstdint>

namespace frontendtest {

class FakeSerialPort : public frontend::SerialPort {
public:
    frontend::PortSettings Settings() override { return settings; }
    bool Apply(const frontend::PortSettings& wanted) override
    {
        ++applied;
        const bool fiveWithTwo = wanted.dataBits == 5 && wanted.stopBits == frontend::StopBits::Two;
        if (wanted.baudRate > maximumBaudRate || fiveWithTwo) {
            return false;
        }
        settings = wanted;
        return true;
    }
    bool SetDtr(bool on) override { return Set(dtr, on); }
    bool SetRts(bool on) override
    {
        if (settings.inbound == frontend::FlowControl::Hardware) {
            return false;
        }
        return Set(rts, on);
    }
    bool SetBreak(bool on) override { return Set(breakOn, on); }
    bool Dtr() override { return dtr; }
    bool Rts() override { return rts; }
    bool Break() override { return breakOn; }
    std::uint8_t ModemLines() override { return lines; }
    bool Purge(bool receive, bool transmit) override
    {
        receivePurges += receive ? 1 : 0;
        transmitPurges += transmit ? 1 : 0;
        return true;
    }

    frontend::PortSettings settings;
    std::uint32_t maximumBaudRate = 921600;
    bool dtr = false;
    bool rts = false;
    bool breakOn = false;
    std::uint8_t lines = 0;
    int applied = 0;
    int receivePurges = 0;
    int transmitPurges = 0;

private:
    static bool Set(bool& line, bool on)
    {
        line = on;
        return true;
    }
};

}  // namespace frontendtest
