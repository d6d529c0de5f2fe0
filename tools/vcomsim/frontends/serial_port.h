// The COM port as the front ends see it: the settings and lines a serial
// program can change, in the terms of RFC 2217. The server and the pty
// bridge talk to this, never to the drivers; vcomsim's adapter maps it onto
// the Win32-style serial API, and tests put a fake behind it.
#pragma once

#include <cstdint>

namespace frontend {

// The values are those of RFC 2217's SET-PARITY and SET-STOPSIZE.
enum class Parity : std::uint8_t { None = 1, Odd = 2, Even = 3, Mark = 4, Space = 5 };
enum class StopBits : std::uint8_t { One = 1, Two = 2, OneAndHalf = 3 };
enum class FlowControl : std::uint8_t { None, XonXoff, Hardware };

struct PortSettings {
    std::uint32_t baudRate = 9600;
    std::uint8_t dataBits = 8;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    // What holds our transmitter back (XOFF from the far end, CTS off), and
    // how we hold the far end's back (XOFF sent, RTS dropped).
    FlowControl outbound = FlowControl::None;
    FlowControl inbound = FlowControl::None;
    bool operator==(const PortSettings&) const = default;
};

// RFC 2217's modem-state bits.
namespace modem {
constexpr std::uint8_t kDeltaCts = 0x01;
constexpr std::uint8_t kDeltaDsr = 0x02;
constexpr std::uint8_t kTrailingEdgeRing = 0x04;
constexpr std::uint8_t kDeltaDcd = 0x08;
constexpr std::uint8_t kCts = 0x10;
constexpr std::uint8_t kDsr = 0x20;
constexpr std::uint8_t kRing = 0x40;
constexpr std::uint8_t kDcd = 0x80;
constexpr std::uint8_t kLines = kCts | kDsr | kRing | kDcd;
}  // namespace modem

// RFC 2217's line-state bits that a COM port reports as events.
namespace line {
constexpr std::uint8_t kOverrun = 0x02;
constexpr std::uint8_t kParityError = 0x04;
constexpr std::uint8_t kFramingError = 0x08;
constexpr std::uint8_t kBreak = 0x10;
}  // namespace line

class SerialPort {
public:
    virtual ~SerialPort() = default;

    virtual PortSettings Settings() = 0;
    // False when the port refused them; what is in force is then unchanged.
    virtual bool Apply(const PortSettings& settings) = 0;

    // The output lines; false when the port refused the change (RTS under
    // hardware flow control is the port's own).
    virtual bool SetDtr(bool on) = 0;
    virtual bool SetRts(bool on) = 0;
    virtual bool SetBreak(bool on) = 0;
    virtual bool Dtr() = 0;
    virtual bool Rts() = 0;
    virtual bool Break() = 0;

    // The input lines as modem-state bits (modem::kCts ... kDcd, no deltas).
    virtual std::uint8_t ModemLines() = 0;

    // Drops what the port holds in its receive and/or transmit queue.
    virtual bool Purge(bool receive, bool transmit) = 0;
};

}  // namespace frontend
