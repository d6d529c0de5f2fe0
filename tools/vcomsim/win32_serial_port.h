// The front ends' SerialPort on an open COM port handle, through the
// Win32-style serial API alone, as a Windows program would drive it: the
// one place of the front ends that calls win32::.
#pragma once

#include "serial_port.h"

#include "win32/windows.h"

namespace vcomsim {

class Win32SerialPort : public frontend::SerialPort {
public:
    // `port` stays open while this lives; it reads the DCB in force.
    explicit Win32SerialPort(HANDLE port);

    frontend::PortSettings Settings() override;
    bool Apply(const frontend::PortSettings& settings) override;
    bool SetDtr(bool on) override;
    bool SetRts(bool on) override;
    bool SetBreak(bool on) override;
    bool Dtr() override { return dtr_; }
    bool Rts() override { return rts_; }
    bool Break() override { return break_; }
    std::uint8_t ModemLines() override;
    bool Purge(bool receive, bool transmit) override;

    // Line-state bits of the errors ClearCommError reports (and clears).
    std::uint8_t TakeLineErrors();

private:
    void ReadOutputLines();

    HANDLE port_;
    frontend::PortSettings settings_;
    // The API has no query for the output lines: they are what was last set.
    bool dtr_ = false;
    bool rts_ = false;
    bool break_ = false;
};

}  // namespace vcomsim
