// A front end serves a COM port to programs outside the simulation over
// descriptors of this computer (a TCP socket, a pseudo-terminal). The port's
// loop calls it without blocking: Service does whatever I/O its descriptors
// allow now, Watches says which of them to wait for, and the data moves
// through bounded buffers in both directions.
#pragma once

#include "serial_port.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace frontend {

struct FdWatch {
    int fd = -1;
    short events = 0;  // POLLIN, POLLOUT
};

class FrontEnd {
public:
    virtual ~FrontEnd() = default;

    // Accepts, reads and writes what can be done at once.
    virtual void Service() = 0;
    // The descriptors whose readiness would let Service make progress.
    virtual std::vector<FdWatch> Watches() const = 0;
    // About every quarter of a second, for what must be polled.
    virtual void Tick() {}

    // The port's data: offered only while the front end can hold it.
    virtual bool AcceptsPortData() const = 0;
    virtual void FromPort(std::span<const std::uint8_t> data) = 0;
    // Moves data for the port into `room`; the bytes moved.
    virtual std::size_t TakeForPort(std::span<std::uint8_t> room) = 0;

    virtual void ModemLinesChanged(std::uint8_t lines) { (void)lines; }
    virtual void LineEvents(std::uint8_t bits) { (void)bits; }

    // For the status line: "rfc2217 :7005 client 127.0.0.1:40112".
    virtual std::string Status() const = 0;
    // Ends any client and closes every descriptor.
    virtual void Close() = 0;
};

}  // namespace frontend
