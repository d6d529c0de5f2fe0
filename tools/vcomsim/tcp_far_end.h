// `vcomsim serve` for a converter whose line is a TCP connection: a loop on
// a simulated thread that moves bytes between the converter's connector (a
// ByteStreamEnd) and the connection, and shows the connection on the input
// lines: CTS, DSR and DCD are on while it is up, and CTS drops while the
// peer is not taking what is sent.
#pragma once

#include "device_setup.h"
#include "event_waker.h"
#include "tcp_line.h"

#include <memory>
#include <string>

namespace vcomsim {

class TcpFarEnd {
public:
    explicit TcpFarEnd(const PluggedDevice& device);
    ~TcpFarEnd();
    TcpFarEnd(const TcpFarEnd&) = delete;
    TcpFarEnd& operator=(const TcpFarEnd&) = delete;

    bool Start(std::string& error);
    void Stop();
    // "line of serial at 127.0.0.1:7100"
    std::string Address() const;
    std::string StatusLine() const;

private:
    void Loop();
    bool Move();
    void UpdateLines();

    const PluggedDevice& device_;
    std::unique_ptr<frontend::TcpLine> line_;
    std::unique_ptr<EventWaker> waker_;
    WatchedDescriptors watched_;
    HANDLE finished_ = nullptr;
    bool stopping_ = false;
    usbdevices::InputLines lines_;
    std::uint64_t lost_ = 0;  // bytes the converter sent that no peer could take
};

}  // namespace vcomsim
