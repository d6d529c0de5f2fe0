// The serial communications API: what applications call on an open COM port,
// each call one or more IOCTL_SERIAL_* requests to the port's driver through
// DeviceIoControl. Calls other than WaitCommEvent always wait for their
// requests, also on an overlapped handle.
//
// The records keep their platform layouts: applications and tools exchange
// them whole.
#pragma once

#include "kernel/serial.h"
#include "win32/types.h"

#include <array>
#include <bit>

namespace win32 {

using WORD = std::uint16_t;
using BYTE = std::uint8_t;

// ---------------------------------------------------------------------------
// DCB: the line settings and flow control of a port.

struct DCB {
    DWORD DCBlength; // sizeof(DCB)
    DWORD BaudRate;
    DWORD fBinary : 1;          // always TRUE: there is no text mode
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;     // hold output while CTS is off
    DWORD fOutxDsrFlow : 1;     // hold output while DSR is off
    DWORD fDtrControl : 2;      // DTR_CONTROL_*
    DWORD fDsrSensitivity : 1;  // drop input while DSR is off
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;            // obey XOFF and XON from the far end
    DWORD fInX : 1;             // send XOFF and XON by the receive buffer
    DWORD fErrorChar : 1;       // replace bytes received in error by ErrorChar
    DWORD fNull : 1;            // discard received NUL bytes
    DWORD fRtsControl : 2;      // RTS_CONTROL_*
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;  // send XON when the receive buffer holds no more than this
    WORD XoffLim; // send XOFF when no more than this many bytes are free
    BYTE ByteSize;
    BYTE Parity;   // NOPARITY ... SPACEPARITY
    BYTE StopBits; // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};
using LPDCB = DCB*;
static_assert(sizeof(DCB) == 28);
static_assert(offsetof(DCB, wReserved) == 12);
static_assert(offsetof(DCB, ByteSize) == 18);
static_assert(offsetof(DCB, EvtChar) == 25);

namespace detail {
// The DWORD holding the DCB's bit fields, as it lies in memory.
constexpr DWORD DcbFlagWord(const DCB& dcb)
{
    return std::bit_cast<std::array<DWORD, 7>>(dcb)[2];
}
constexpr DCB DcbWith(void (*set)(DCB&))
{
    DCB dcb{};
    set(dcb);
    return dcb;
}
}  // namespace detail

// clang before 15 cannot bit_cast bit fields in a constant expression; the
// normal (gcc) build keeps the checks.
#if !defined(__clang__) || __clang_major__ >= 15
static_assert(detail::DcbFlagWord(detail::DcbWith([](DCB& d) { d.fBinary = 1; })) == 0x0001);
static_assert(detail::DcbFlagWord(detail::DcbWith([](DCB& d) { d.fOutxCtsFlow = 1; })) == 0x0004);
static_assert(detail::DcbFlagWord(detail::DcbWith([](DCB& d) { d.fDtrControl = 3; })) == 0x0030);
static_assert(detail::DcbFlagWord(detail::DcbWith([](DCB& d) { d.fDsrSensitivity = 1; })) == 0x0040);
static_assert(detail::DcbFlagWord(detail::DcbWith([](DCB& d) { d.fOutX = 1; })) == 0x0100);
static_assert(detail::DcbFlagWord(detail::DcbWith([](DCB& d) { d.fNull = 1; })) == 0x0800);
static_assert(detail::DcbFlagWord(detail::DcbWith([](DCB& d) { d.fRtsControl = 3; })) == 0x3000);
static_assert(detail::DcbFlagWord(detail::DcbWith([](DCB& d) { d.fAbortOnError = 1; })) == 0x4000);
#endif

constexpr DWORD CBR_110 = 110;
constexpr DWORD CBR_300 = 300;
constexpr DWORD CBR_600 = 600;
constexpr DWORD CBR_1200 = 1200;
constexpr DWORD CBR_2400 = 2400;
constexpr DWORD CBR_4800 = 4800;
constexpr DWORD CBR_9600 = 9600;
constexpr DWORD CBR_14400 = 14400;
constexpr DWORD CBR_19200 = 19200;
constexpr DWORD CBR_38400 = 38400;
constexpr DWORD CBR_56000 = 56000;
constexpr DWORD CBR_57600 = 57600;
constexpr DWORD CBR_115200 = 115200;
constexpr DWORD CBR_128000 = 128000;
constexpr DWORD CBR_256000 = 256000;

constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE MARKPARITY = 3;
constexpr BYTE SPACEPARITY = 4;

constexpr BYTE ONESTOPBIT = 0;
constexpr BYTE ONE5STOPBITS = 1;
constexpr BYTE TWOSTOPBITS = 2;

constexpr DWORD DTR_CONTROL_DISABLE = 0;
constexpr DWORD DTR_CONTROL_ENABLE = 1;
constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;

constexpr DWORD RTS_CONTROL_DISABLE = 0;
constexpr DWORD RTS_CONTROL_ENABLE = 1;
constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_TOGGLE = 3;

// ---------------------------------------------------------------------------
// Time-outs, status and properties.

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;
static_assert(sizeof(COMMTIMEOUTS) == 20);
static_assert(sizeof(COMMTIMEOUTS) == sizeof(SERIAL_TIMEOUTS));

struct COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
};
using LPCOMSTAT = COMSTAT*;
static_assert(sizeof(COMSTAT) == 12);

// The same record as SERIAL_COMMPROP under the application's field names.
struct COMMPROP {
    WORD wPacketLength;
    WORD wPacketVersion;
    DWORD dwServiceMask;
    DWORD dwReserved1;
    DWORD dwMaxTxQueue;
    DWORD dwMaxRxQueue;
    DWORD dwMaxBaud;
    DWORD dwProvSubType;
    DWORD dwProvCapabilities;
    DWORD dwSettableParams;
    DWORD dwSettableBaud;
    WORD wSettableData;
    WORD wSettableStopParity;
    DWORD dwCurrentTxQueue;
    DWORD dwCurrentRxQueue;
    DWORD dwProvSpec1;
    DWORD dwProvSpec2;
    WCHAR wcProvChar[1];
};
using LPCOMMPROP = COMMPROP*;
static_assert(sizeof(COMMPROP) == 64);
static_assert(sizeof(COMMPROP) == sizeof(SERIAL_COMMPROP));
static_assert(offsetof(COMMPROP, wSettableData) == offsetof(SERIAL_COMMPROP, SettableData));
static_assert(offsetof(COMMPROP, dwCurrentRxQueue) == offsetof(SERIAL_COMMPROP, CurrentRxQueue));

// COMMPROP values: the driver's SERIAL_* values under the application's names.
constexpr DWORD SP_SERIALCOMM = SERIAL_SP_SERIALCOMM;
constexpr DWORD PST_UNSPECIFIED = SERIAL_SP_UNSPECIFIED;
constexpr DWORD PST_RS232 = SERIAL_SP_RS232;
constexpr DWORD PST_MODEM = SERIAL_SP_MODEM;

constexpr DWORD PCF_DTRDSR = SERIAL_PCF_DTRDSR;
constexpr DWORD PCF_RTSCTS = SERIAL_PCF_RTSCTS;
constexpr DWORD PCF_RLSD = SERIAL_PCF_CD;
constexpr DWORD PCF_PARITY_CHECK = SERIAL_PCF_PARITY_CHECK;
constexpr DWORD PCF_XONXOFF = SERIAL_PCF_XONXOFF;
constexpr DWORD PCF_SETXCHAR = SERIAL_PCF_SETXCHAR;
constexpr DWORD PCF_TOTALTIMEOUTS = SERIAL_PCF_TOTALTIMEOUTS;
constexpr DWORD PCF_INTTIMEOUTS = SERIAL_PCF_INTTIMEOUTS;
constexpr DWORD PCF_SPECIALCHARS = SERIAL_PCF_SPECIALCHARS;
constexpr DWORD PCF_16BITMODE = SERIAL_PCF_16BITMODE;

constexpr DWORD SP_PARITY = SERIAL_SP_PARITY;
constexpr DWORD SP_BAUD = SERIAL_SP_BAUD;
constexpr DWORD SP_DATABITS = SERIAL_SP_DATABITS;
constexpr DWORD SP_STOPBITS = SERIAL_SP_STOPBITS;
constexpr DWORD SP_HANDSHAKING = SERIAL_SP_HANDSHAKING;
constexpr DWORD SP_PARITY_CHECK = SERIAL_SP_PARITY_CHECK;
constexpr DWORD SP_RLSD = SERIAL_SP_CARRIER_DETECT;

constexpr DWORD BAUD_075 = SERIAL_BAUD_075;
constexpr DWORD BAUD_110 = SERIAL_BAUD_110;
constexpr DWORD BAUD_134_5 = SERIAL_BAUD_134_5;
constexpr DWORD BAUD_150 = SERIAL_BAUD_150;
constexpr DWORD BAUD_300 = SERIAL_BAUD_300;
constexpr DWORD BAUD_600 = SERIAL_BAUD_600;
constexpr DWORD BAUD_1200 = SERIAL_BAUD_1200;
constexpr DWORD BAUD_1800 = SERIAL_BAUD_1800;
constexpr DWORD BAUD_2400 = SERIAL_BAUD_2400;
constexpr DWORD BAUD_4800 = SERIAL_BAUD_4800;
constexpr DWORD BAUD_7200 = SERIAL_BAUD_7200;
constexpr DWORD BAUD_9600 = SERIAL_BAUD_9600;
constexpr DWORD BAUD_14400 = SERIAL_BAUD_14400;
constexpr DWORD BAUD_19200 = SERIAL_BAUD_19200;
constexpr DWORD BAUD_38400 = SERIAL_BAUD_38400;
constexpr DWORD BAUD_56K = SERIAL_BAUD_56K;
constexpr DWORD BAUD_128K = SERIAL_BAUD_128K;
constexpr DWORD BAUD_115200 = SERIAL_BAUD_115200;
constexpr DWORD BAUD_57600 = SERIAL_BAUD_57600;
constexpr DWORD BAUD_USER = SERIAL_BAUD_USER;

constexpr WORD DATABITS_5 = SERIAL_DATABITS_5;
constexpr WORD DATABITS_6 = SERIAL_DATABITS_6;
constexpr WORD DATABITS_7 = SERIAL_DATABITS_7;
constexpr WORD DATABITS_8 = SERIAL_DATABITS_8;
constexpr WORD DATABITS_16 = SERIAL_DATABITS_16;
constexpr WORD DATABITS_16X = SERIAL_DATABITS_16X;

constexpr WORD STOPBITS_10 = SERIAL_STOPBITS_10;
constexpr WORD STOPBITS_15 = SERIAL_STOPBITS_15;
constexpr WORD STOPBITS_20 = SERIAL_STOPBITS_20;
constexpr WORD PARITY_NONE = SERIAL_PARITY_NONE;
constexpr WORD PARITY_ODD = SERIAL_PARITY_ODD;
constexpr WORD PARITY_EVEN = SERIAL_PARITY_EVEN;
constexpr WORD PARITY_MARK = SERIAL_PARITY_MARK;
constexpr WORD PARITY_SPACE = SERIAL_PARITY_SPACE;

// ---------------------------------------------------------------------------
// Events, purge flags, line functions, modem status and errors.

constexpr DWORD EV_RXCHAR = SERIAL_EV_RXCHAR;
constexpr DWORD EV_RXFLAG = SERIAL_EV_RXFLAG;
constexpr DWORD EV_TXEMPTY = SERIAL_EV_TXEMPTY;
constexpr DWORD EV_CTS = SERIAL_EV_CTS;
constexpr DWORD EV_DSR = SERIAL_EV_DSR;
constexpr DWORD EV_RLSD = SERIAL_EV_RLSD;
constexpr DWORD EV_BREAK = SERIAL_EV_BREAK;
constexpr DWORD EV_ERR = SERIAL_EV_ERR;
constexpr DWORD EV_RING = SERIAL_EV_RING;
constexpr DWORD EV_PERR = SERIAL_EV_PERR;
constexpr DWORD EV_RX80FULL = SERIAL_EV_RX80FULL;
constexpr DWORD EV_EVENT1 = SERIAL_EV_EVENT1;
constexpr DWORD EV_EVENT2 = SERIAL_EV_EVENT2;

constexpr DWORD PURGE_TXABORT = SERIAL_PURGE_TXABORT;
constexpr DWORD PURGE_RXABORT = SERIAL_PURGE_RXABORT;
constexpr DWORD PURGE_TXCLEAR = SERIAL_PURGE_TXCLEAR;
constexpr DWORD PURGE_RXCLEAR = SERIAL_PURGE_RXCLEAR;

// EscapeCommFunction.
constexpr DWORD SETXOFF = 1;
constexpr DWORD SETXON = 2;
constexpr DWORD SETRTS = 3;
constexpr DWORD CLRRTS = 4;
constexpr DWORD SETDTR = 5;
constexpr DWORD CLRDTR = 6;
constexpr DWORD RESETDEV = 7;
constexpr DWORD SETBREAK = 8;
constexpr DWORD CLRBREAK = 9;

// GetCommModemStatus: the modem status register's line bits.
constexpr DWORD MS_CTS_ON = SERIAL_MSR_CTS;
constexpr DWORD MS_DSR_ON = SERIAL_MSR_DSR;
constexpr DWORD MS_RING_ON = SERIAL_MSR_RI;
constexpr DWORD MS_RLSD_ON = SERIAL_MSR_DCD;

// ClearCommError.
constexpr DWORD CE_RXOVER = 0x0001;
constexpr DWORD CE_OVERRUN = 0x0002;
constexpr DWORD CE_RXPARITY = 0x0004;
constexpr DWORD CE_FRAME = 0x0008;
constexpr DWORD CE_BREAK = 0x0010;

// ---------------------------------------------------------------------------
// Calls. Each fails with the Win32 error of the driver's status.

// Reads the baud rate, line control, special characters and flow control.
BOOL GetCommState(HANDLE hFile, LPDCB lpDCB);
// Sends the DCB as baud rate, line control, special characters and flow
// control, then DTR and RTS where their control modes hold them on or off.
// When the driver refuses one request, the settings read before are sent
// again, so the port is left as it was, and the call fails.
BOOL SetCommState(HANDLE hFile, LPDCB lpDCB);
// Fills a DCB from a mode string, "baud=9600 parity=N data=8 stop=1" or the
// older "9600,n,8,1", each optionally after "COMn:". Only what the string
// names changes, except that XON/XOFF and hardware flow control are switched
// off unless the string asks for them. The DCB is untouched when the string
// is malformed (ERROR_INVALID_PARAMETER).
BOOL BuildCommDCB(LPCSTR lpDef, LPDCB lpDCB);

BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);

BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask);
BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask);
// Waits until one of the masked events happens and stores which. With an
// OVERLAPPED on an overlapped handle it returns FALSE with ERROR_IO_PENDING
// while the driver holds the wait; *lpEvtMask is written when it ends, so it
// must stay valid until then.
BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped);

BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat);
// SETXOFF ... CLRBREAK; any other function is ERROR_INVALID_PARAMETER.
BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc);
BOOL SetCommBreak(HANDLE hFile);
BOOL ClearCommBreak(HANDLE hFile);
BOOL PurgeComm(HANDLE hFile, DWORD dwFlags);
// The errors since the last call (CE_*) and the queue state; either pointer
// may be NULL.
BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat);
BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue);
BOOL GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp);
// Sends one character ahead of any data waiting to be sent.
BOOL TransmitCommChar(HANDLE hFile, char cChar);

}  // namespace win32
