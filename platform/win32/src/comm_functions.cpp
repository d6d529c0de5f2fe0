// The comm calls that are one serial request each: time-outs, the event mask
// and the wait on it, modem lines and break, purge, status, queue sizes,
// properties and the immediate character.
#include "serial_request.h"
#include "sim/verifier.h"
#include "win32/errors.h"
#include "win32/serial.h"

#include <cstring>
#include <utility>

namespace win32 {
namespace {

using detail::QuerySerial;
using detail::SendSerialRequest;
using detail::SetSerial;

BOOL FailInvalidParameter()
{
    // Every argument check in this file fails through here, so callers see
    // ERROR_INVALID_PARAMETER.
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// The error bits of SERIAL_STATUS as ClearCommError reports them.
DWORD CommErrorsOf(ULONG errors)
{
    // Bits without an entry are dropped. Errors holding SERIAL_ERROR_OVERRUN and
    // SERIAL_ERROR_FRAMING report CE_OVERRUN | CE_FRAME.
    constexpr std::pair<ULONG, DWORD> kErrors[] = {
        {SERIAL_ERROR_QUEUEOVERRUN, CE_RXOVER}, {SERIAL_ERROR_OVERRUN, CE_OVERRUN},
        {SERIAL_ERROR_PARITY, CE_RXPARITY},     {SERIAL_ERROR_FRAMING, CE_FRAME},
        {SERIAL_ERROR_BREAK, CE_BREAK},
    };
    DWORD result = 0;
    for (const auto& [serial, comm] : kErrors) {
        if ((errors & serial) != 0) {
            result |= comm;
        }
    }
    return result;
}

COMSTAT ComStatOf(const SERIAL_STATUS& status)
{
    // Each transmit-hold reason maps to its own COMSTAT bit. Zero-initialising stat leaves all
    // other fields clear.
    const ULONG hold = status.HoldReasons;
    COMSTAT stat{};
    stat.fCtsHold = (hold & SERIAL_TX_WAITING_FOR_CTS) != 0;
    stat.fDsrHold = (hold & SERIAL_TX_WAITING_FOR_DSR) != 0;
    stat.fRlsdHold = (hold & SERIAL_TX_WAITING_FOR_DCD) != 0;
    stat.fXoffHold = (hold & SERIAL_TX_WAITING_FOR_XON) != 0;
    stat.fXoffSent = (hold & SERIAL_TX_WAITING_XOFF_SENT) != 0;
    stat.fEof = status.EofReceived != 0;
    stat.fTxim = status.WaitForImmediate != 0;
    stat.cbInQue = status.AmountInInQueue;
    stat.cbOutQue = status.AmountInOutQueue;
    return stat;
}

// The request each EscapeCommFunction function becomes; 0 for none.
ULONG EscapeCode(DWORD function)
{
    // Unlisted functions return 0, which EscapeCommFunction turns into ERROR_INVALID_PARAMETER
    // without sending anything to the driver.
    switch (function) {
    case SETXOFF:
        return IOCTL_SERIAL_SET_XOFF;
    case SETXON:
        return IOCTL_SERIAL_SET_XON;
    case SETRTS:
        return IOCTL_SERIAL_SET_RTS;
    case CLRRTS:
        return IOCTL_SERIAL_CLR_RTS;
    case SETDTR:
        return IOCTL_SERIAL_SET_DTR;
    case CLRDTR:
        return IOCTL_SERIAL_CLR_DTR;
    case RESETDEV:
        return IOCTL_SERIAL_RESET_DEVICE;
    case SETBREAK:
        return IOCTL_SERIAL_SET_BREAK_ON;
    case CLRBREAK:
        return IOCTL_SERIAL_SET_BREAK_OFF;
    default:
        return 0;
    }
}

}  // namespace

BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    sim::RequireIrqlAtMost("GetCommTimeouts", PASSIVE_LEVEL);
    if (lpCommTimeouts == nullptr) {
        return FailInvalidParameter();
    }
    // If the query fails, *lpCommTimeouts is not touched.
    SERIAL_TIMEOUTS timeouts{};
    if (!QuerySerial(hFile, IOCTL_SERIAL_GET_TIMEOUTS, &timeouts)) {
        return FALSE;
    }
    // The bytes are copied as they stand, so COMMTIMEOUTS takes the driver record's fields in
    // layout order.
    std::memcpy(lpCommTimeouts, &timeouts, sizeof(timeouts));
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    sim::RequireIrqlAtMost("SetCommTimeouts", PASSIVE_LEVEL);
    if (lpCommTimeouts == nullptr) {
        return FailInvalidParameter();
    }
    SERIAL_TIMEOUTS timeouts;
    std::memcpy(&timeouts, lpCommTimeouts, sizeof(timeouts));
    return SetSerial(hFile, IOCTL_SERIAL_SET_TIMEOUTS, timeouts);
}

BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask)
{
    sim::RequireIrqlAtMost("SetCommMask", PASSIVE_LEVEL);
    // The mask is widened to the driver's ULONG and passed on unchecked; the driver decides which
    // bits it accepts.
    const ULONG mask = dwEvtMask;
    return SetSerial(hFile, IOCTL_SERIAL_SET_WAIT_MASK, mask);
}

BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask)
{
    sim::RequireIrqlAtMost("GetCommMask", PASSIVE_LEVEL);
    if (lpEvtMask == nullptr) {
        return FailInvalidParameter();
    }
    return QuerySerial(hFile, IOCTL_SERIAL_GET_WAIT_MASK, lpEvtMask);
}

BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped)
{
    sim::RequireIrqlAtMost("WaitCommEvent", PASSIVE_LEVEL);
    if (lpEvtMask == nullptr) {
        return FailInvalidParameter();
    }
    // The I/O manager copies the driver's answer into *lpEvtMask when the
    // wait ends, whenever that is.
    DWORD returned = 0;
    // Unlike the other calls here, this goes straight to DeviceIoControl with the caller's
    // OVERLAPPED, so the wait can be asynchronous. There is no input buffer, and the output is the
    // caller's DWORD.
    return DeviceIoControl(hFile, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask, sizeof(DWORD), &returned,
                           lpOverlapped);
}

BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat)
{
    sim::RequireIrqlAtMost("GetCommModemStatus", PASSIVE_LEVEL);
    if (lpModemStat == nullptr) {
        return FailInvalidParameter();
    }
    return QuerySerial(hFile, IOCTL_SERIAL_GET_MODEMSTATUS, lpModemStat);
}

BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc)
{
    sim::RequireIrqlAtMost("EscapeCommFunction", PASSIVE_LEVEL);
    const ULONG code = EscapeCode(dwFunc);
    // An unknown function is rejected before any request reaches the port.
    return code != 0 ? SendSerialRequest(hFile, code) : FailInvalidParameter();
}

BOOL SetCommBreak(HANDLE hFile)
{
    // Going through EscapeCommFunction means the IRQL check and the request mapping happen there.
    return EscapeCommFunction(hFile, SETBREAK);
}

BOOL ClearCommBreak(HANDLE hFile)
{
    return EscapeCommFunction(hFile, CLRBREAK);
}

BOOL PurgeComm(HANDLE hFile, DWORD dwFlags)
{
    sim::RequireIrqlAtMost("PurgeComm", PASSIVE_LEVEL);
    const ULONG flags = dwFlags;
    // The purge flags reach the driver unchecked.
    return SetSerial(hFile, IOCTL_SERIAL_PURGE, flags);
}

BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat)
{
    sim::RequireIrqlAtMost("ClearCommError", PASSIVE_LEVEL);
    // The status is queried even when both out pointers are null. Both outputs come from this one
    // snapshot.
    SERIAL_STATUS status{};
    if (!QuerySerial(hFile, IOCTL_SERIAL_GET_COMMSTATUS, &status)) {
        return FALSE;
    }
    if (lpErrors != nullptr) {
        *lpErrors = CommErrorsOf(status.Errors);
    }
    if (lpStat != nullptr) {
        *lpStat = ComStatOf(status);
    }
    return TRUE;
}

BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue)
{
    sim::RequireIrqlAtMost("SetupComm", PASSIVE_LEVEL);
    // The input size comes first, then the output size, matching the order of the
    // SERIAL_QUEUE_SIZE fields.
    const SERIAL_QUEUE_SIZE sizes{dwInQueue, dwOutQueue};
    return SetSerial(hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, sizes);
}

BOOL GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp)
{
    sim::RequireIrqlAtMost("GetCommProperties", PASSIVE_LEVEL);
    if (lpCommProp == nullptr) {
        return FailInvalidParameter();
    }
    SERIAL_COMMPROP properties{};
    if (!QuerySerial(hFile, IOCTL_SERIAL_GET_PROPERTIES, &properties)) {
        return FALSE;
    }
    // The byte copy fills COMMPROP from the driver's properties record in layout order; on failure
    // nothing is written.
    std::memcpy(lpCommProp, &properties, sizeof(properties));
    return TRUE;
}

BOOL TransmitCommChar(HANDLE hFile, char cChar)
{
    sim::RequireIrqlAtMost("TransmitCommChar", PASSIVE_LEVEL);
    // Converting to UCHAR keeps a byte above 0x7F as it is, so a char of -1 is sent as 0xFF.
    const UCHAR character = static_cast<UCHAR>(cChar);
    return SetSerial(hFile, IOCTL_SERIAL_IMMEDIATE_CHAR, character);
}

}  // namespace win32
