/*
 * Implements the front ends' SerialPort on a Win32 COM handle. The DCB read at construction,
 * translated by SettingsOf, gives the first Settings; Apply writes a new DCB and caches what it
 * set. DTR, RTS and break cannot be read back, so each is cached from its last successful set
 * call. DTR and RTS are seeded once through IOCTL_SERIAL_GET_DTRRTS, and Apply reuses that cache
 * so a settings change keeps the client's lines.
 */
#include "win32_serial_port.h"

namespace vcomsim {
namespace {

using frontend::FlowControl;
using frontend::Parity;
using frontend::PortSettings;
using frontend::StopBits;

// RFC 2217's parity and stop-size codes are the DCB's, one higher.
PortSettings SettingsOf(const win32::DCB& dcb)
{
    PortSettings settings;
    settings.baudRate = dcb.BaudRate;
    settings.dataBits = dcb.ByteSize;
    // DCB parity 2 (even) becomes Parity value 3; Apply subtracts the one again.
    settings.parity = static_cast<Parity>(dcb.Parity + 1);
    // Any other stop-size code reads as one stop bit.
    settings.stopBits = dcb.StopBits == win32::TWOSTOPBITS    ? StopBits::Two
                        : dcb.StopBits == win32::ONE5STOPBITS ? StopBits::OneAndHalf
                                                              : StopBits::One;
    settings.outbound = dcb.fOutxCtsFlow ? FlowControl::Hardware
                        : dcb.fOutX      ? FlowControl::XonXoff
                                         : FlowControl::None;
    // Only RTS handshake counts as hardware inbound flow; DSR and DTR flow modes are not read.
    settings.inbound = dcb.fRtsControl == win32::RTS_CONTROL_HANDSHAKE ? FlowControl::Hardware
                       : dcb.fInX                                     ? FlowControl::XonXoff
                                                                      : FlowControl::None;
    return settings;
}

}  // namespace

Win32SerialPort::Win32SerialPort(HANDLE port) : port_(port)
{
    win32::DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    // If the DCB cannot be read, settings_ keeps its default.
    if (win32::GetCommState(port_, &dcb)) {
        settings_ = SettingsOf(dcb);
    }
    ReadOutputLines();
}

// The lines as the port drives them: the DCB's DTR and RTS modes do not
// say, since a port raises both when it is opened.
void Win32SerialPort::ReadOutputLines()
{
    win32::OVERLAPPED overlapped{};
    overlapped.hEvent = win32::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    ULONG state = 0;
    win32::DWORD returned = 0;
    const win32::BOOL started = win32::DeviceIoControl(port_, IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &state,
                                                       sizeof(state), &returned, &overlapped);
    // The request may complete at once or pend, and GetOverlappedResult waits for it either way.
    // The cache changes only when exactly one ULONG came back; otherwise DTR and RTS stay false.
    if ((started || win32::GetLastError() == win32::ERROR_IO_PENDING) &&
        win32::GetOverlappedResult(port_, &overlapped, &returned, TRUE) && returned == sizeof(state)) {
        dtr_ = (state & SERIAL_DTR_STATE) != 0;
        rts_ = (state & SERIAL_RTS_STATE) != 0;
    }
    win32::CloseHandle(overlapped.hEvent);
}

frontend::PortSettings Win32SerialPort::Settings()
{
    return settings_;
}

// The DCB also sets DTR and RTS: they are written as last set, so that a
// change of speed does not switch a line the client chose.
bool Win32SerialPort::Apply(const frontend::PortSettings& settings)
{
    win32::DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    // Starting from the DCB in force keeps every field not set below.
    if (!win32::GetCommState(port_, &dcb)) {
        return false;
    }
    dcb.fBinary = 1;
    dcb.BaudRate = settings.baudRate;
    dcb.ByteSize = settings.dataBits;
    dcb.Parity = static_cast<win32::BYTE>(static_cast<int>(settings.parity) - 1);
    // Parity checking is on for any parity but None.
    dcb.fParity = settings.parity != Parity::None;
    dcb.StopBits = settings.stopBits == StopBits::Two          ? win32::TWOSTOPBITS
                   : settings.stopBits == StopBits::OneAndHalf ? win32::ONE5STOPBITS
                                                                : win32::ONESTOPBIT;
    dcb.fOutxCtsFlow = settings.outbound == FlowControl::Hardware;
    dcb.fOutX = settings.outbound == FlowControl::XonXoff;
    dcb.fInX = settings.inbound == FlowControl::XonXoff;
    dcb.fRtsControl = settings.inbound == FlowControl::Hardware ? win32::RTS_CONTROL_HANDSHAKE
                      : rts_                                    ? win32::RTS_CONTROL_ENABLE
                                                                : win32::RTS_CONTROL_DISABLE;
    dcb.fDtrControl = dtr_ ? win32::DTR_CONTROL_ENABLE : win32::DTR_CONTROL_DISABLE;
    if (!win32::SetCommState(port_, &dcb)) {
        return false;
    }
    // Cached only after SetCommState succeeds, so a failed Apply leaves Settings reporting the
    // previous values.
    settings_ = settings;
    return true;
}

bool Win32SerialPort::SetDtr(bool on)
{
    if (!win32::EscapeCommFunction(port_, on ? win32::SETDTR : win32::CLRDTR)) {
        return false;
    }
    // Each cached line changes only when its call succeeds.
    dtr_ = on;
    return true;
}

bool Win32SerialPort::SetRts(bool on)
{
    if (!win32::EscapeCommFunction(port_, on ? win32::SETRTS : win32::CLRRTS)) {
        return false;
    }
    rts_ = on;
    return true;
}

bool Win32SerialPort::SetBreak(bool on)
{
    if (!(on ? win32::SetCommBreak(port_) : win32::ClearCommBreak(port_))) {
        return false;
    }
    break_ = on;
    return true;
}

// The modem status register's bits are RFC 2217's modem-state bits.
std::uint8_t Win32SerialPort::ModemLines()
{
    win32::DWORD status = 0;
    if (!win32::GetCommModemStatus(port_, &status)) {
        return 0;
    }
    // Keeps only the four current-state bits and drops the change bits; a failed read reports
    // every line off.
    return static_cast<std::uint8_t>(status & (win32::MS_CTS_ON | win32::MS_DSR_ON | win32::MS_RING_ON |
                                               win32::MS_RLSD_ON));
}

// Clears the queues only: the loop's own read and write stay pending.
bool Win32SerialPort::Purge(bool receive, bool transmit)
{
    // Without the abort flags, pending operations go on; with both arguments false the flags are
    // zero.
    const win32::DWORD flags = (receive ? win32::PURGE_RXCLEAR : 0) | (transmit ? win32::PURGE_TXCLEAR : 0);
    return win32::PurgeComm(port_, flags);
}

std::uint8_t Win32SerialPort::TakeLineErrors()
{
    win32::DWORD errors = 0;
    win32::COMSTAT status{};
    if (!win32::ClearCommError(port_, &errors, &status)) {
        return 0;
    }
    std::uint8_t bits = 0;
    // A hardware overrun and a receive-buffer overflow both report as overrun; a failed call
    // reports no errors.
    bits |= (errors & (win32::CE_OVERRUN | win32::CE_RXOVER)) != 0 ? frontend::line::kOverrun : 0;
    bits |= (errors & win32::CE_RXPARITY) != 0 ? frontend::line::kParityError : 0;
    bits |= (errors & win32::CE_FRAME) != 0 ? frontend::line::kFramingError : 0;
    bits |= (errors & win32::CE_BREAK) != 0 ? frontend::line::kBreak : 0;
    return bits;
}

}  // namespace vcomsim
