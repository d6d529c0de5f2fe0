// `vcomsim serve` for one COM port: the port opened through the serial API
// as a Windows program opens it, and a loop on a simulated thread that
// moves bytes between it and the port's front ends (the RFC 2217 server,
// the pty bridge), passes on the input lines' changes, and sleeps in the
// machine's idle poll on the front ends' descriptors when nothing moves.
//
// The loop has one event, its EventWaker's: its overlapped read, write and
// WaitCommEvent signal it, and so do the front ends' descriptors.
#pragma once

#include "device_setup.h"
#include "event_waker.h"
#include "front_end.h"
#include "win32_serial_port.h"

#include "sim/machine.h"
#include "win32/windows.h"

#include <memory>
#include <string>
#include <vector>

namespace vcomsim {

struct PortCounters {
    std::uint64_t toPort = 0;    // bytes written to the port
    std::uint64_t fromPort = 0;  // bytes read from it
};

class PortService {
public:
    explicit PortService(const PluggedDevice& device);
    ~PortService();
    PortService(const PortService&) = delete;
    PortService& operator=(const PortService&) = delete;

    // Opens the port, makes the front ends and starts the threads; false
    // with `error` set when any of it failed (nothing is left open then).
    bool Start(std::string& error);
    // Ends the loop, closes the front ends and the port; returns when done.
    void Stop();

    const std::string& PortName() const { return portName_; }
    // Where the front ends listen, for the start-up report.
    std::vector<std::string> Addresses() const;
    std::string StatusLine();

private:
    struct Pending {
        win32::OVERLAPPED overlapped{};
        bool active = false;
    };

    void Loop();
    bool MoveData();
    void IssueRead();
    void IssueWrite();
    void IssueWaitEvent();
    bool Collect(Pending& pending, win32::DWORD& moved);
    void OnCommEvent();
    void Abandon(Pending& pending);
    void CloseAll();

    const PluggedDevice& device_;
    std::string portName_;
    HANDLE port_ = win32::INVALID_HANDLE_VALUE;
    std::unique_ptr<EventWaker> waker_;
    HANDLE finished_ = nullptr;  // set when the loop has closed everything
    std::unique_ptr<Win32SerialPort> serial_;
    std::vector<std::unique_ptr<frontend::FrontEnd>> frontEnds_;
    std::vector<std::string> addresses_;
    WatchedDescriptors watched_;
    bool stopping_ = false;  // the loop ends
    // A request the port refused at once, or a transfer that failed: the
    // loop stops moving data and the status line says why.
    std::string failure_;

    Pending read_;
    Pending write_;
    Pending event_;
    std::vector<std::uint8_t> readBuffer_;
    std::vector<std::uint8_t> writeBuffer_;
    bool readAfterWait_ = false;  // the last read came back empty
    win32::DWORD eventMask_ = 0;
    std::uint8_t modemLines_ = 0;
    sim::Time nextTick_ = 0;
    PortCounters counters_;
};

}  // namespace vcomsim
