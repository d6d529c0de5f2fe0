// GetCommState and SetCommState: the DCB is four records of the driver's
// (baud rate, line control, special characters, flow control) plus the DTR
// and RTS lines where their control modes fix them.
#include "serial_request.h"
#include "sim/verifier.h"
#include "win32/errors.h"
#include "win32/serial.h"

#include <array>

namespace win32 {
namespace {

using detail::QuerySerial;
using detail::SendSerialRequest;

// The RTS control mode sits in the flow-replace field two bits wide from here.
constexpr unsigned kRtsModeShift = 6;
static_assert((RTS_CONTROL_TOGGLE << kRtsModeShift) == SERIAL_TRANSMIT_TOGGLE);
static_assert((DTR_CONTROL_HANDSHAKE & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE);

struct LineSettings {
    SERIAL_BAUD_RATE baud{};
    SERIAL_LINE_CONTROL line{};
    SERIAL_CHARS chars{};
    SERIAL_HANDFLOW flow{};
};

ULONG Flag(bool set, ULONG bit)
{
    return set ? bit : 0;
}

ULONG ControlHandShakeOf(const DCB& dcb)
{
    // The DTR modes have the values of the driver's DTR field, so the field is
    // copied as it stands.
    return (dcb.fDtrControl & SERIAL_DTR_MASK) | Flag(dcb.fOutxCtsFlow, SERIAL_CTS_HANDSHAKE) |
           Flag(dcb.fOutxDsrFlow, SERIAL_DSR_HANDSHAKE) | Flag(dcb.fDsrSensitivity, SERIAL_DSR_SENSITIVITY) |
           Flag(dcb.fAbortOnError, SERIAL_ERROR_ABORT);
}

ULONG FlowReplaceOf(const DCB& dcb)
{
    return (static_cast<ULONG>(dcb.fRtsControl) << kRtsModeShift) | Flag(dcb.fOutX, SERIAL_AUTO_TRANSMIT) |
           Flag(dcb.fInX, SERIAL_AUTO_RECEIVE) | Flag(dcb.fErrorChar, SERIAL_ERROR_CHAR) |
           Flag(dcb.fNull, SERIAL_NULL_STRIPPING) | Flag(dcb.fTXContinueOnXoff, SERIAL_XOFF_CONTINUE);
}

// The DCB has no break character; the port keeps the one it has.
LineSettings SettingsOf(const DCB& dcb, UCHAR breakChar)
{
    LineSettings settings;
    settings.baud.BaudRate = dcb.BaudRate;
    settings.line = {dcb.StopBits, dcb.Parity, dcb.ByteSize};
    settings.chars.EofChar = static_cast<UCHAR>(dcb.EofChar);
    settings.chars.ErrorChar = static_cast<UCHAR>(dcb.ErrorChar);
    settings.chars.BreakChar = breakChar;
    settings.chars.EventChar = static_cast<UCHAR>(dcb.EvtChar);
    settings.chars.XonChar = static_cast<UCHAR>(dcb.XonChar);
    settings.chars.XoffChar = static_cast<UCHAR>(dcb.XoffChar);
    settings.flow = {ControlHandShakeOf(dcb), FlowReplaceOf(dcb), dcb.XonLim, dcb.XoffLim};
    return settings;
}

void FillFlowControl(const SERIAL_HANDFLOW& flow, DCB* dcb)
{
    const ULONG shake = flow.ControlHandShake;
    const ULONG replace = flow.FlowReplace;
    dcb->fDtrControl = shake & SERIAL_DTR_MASK;
    dcb->fOutxCtsFlow = (shake & SERIAL_CTS_HANDSHAKE) != 0;
    dcb->fOutxDsrFlow = (shake & SERIAL_DSR_HANDSHAKE) != 0;
    dcb->fDsrSensitivity = (shake & SERIAL_DSR_SENSITIVITY) != 0;
    dcb->fAbortOnError = (shake & SERIAL_ERROR_ABORT) != 0;
    dcb->fRtsControl = (replace & SERIAL_RTS_MASK) >> kRtsModeShift;
    dcb->fOutX = (replace & SERIAL_AUTO_TRANSMIT) != 0;
    dcb->fInX = (replace & SERIAL_AUTO_RECEIVE) != 0;
    dcb->fErrorChar = (replace & SERIAL_ERROR_CHAR) != 0;
    dcb->fNull = (replace & SERIAL_NULL_STRIPPING) != 0;
    dcb->fTXContinueOnXoff = (replace & SERIAL_XOFF_CONTINUE) != 0;
    // The DCB's limits are 16 bits wide.
    dcb->XonLim = static_cast<WORD>(flow.XonLimit);
    dcb->XoffLim = static_cast<WORD>(flow.XoffLimit);
}

void FillDcb(const LineSettings& settings, DCB* dcb)
{
    *dcb = DCB{};
    dcb->DCBlength = sizeof(DCB);
    dcb->BaudRate = settings.baud.BaudRate;
    dcb->fBinary = TRUE;
    dcb->fParity = settings.line.Parity != NO_PARITY;
    FillFlowControl(settings.flow, dcb);
    dcb->ByteSize = settings.line.WordLength;
    dcb->Parity = settings.line.Parity;
    dcb->StopBits = settings.line.StopBits;
    dcb->XonChar = static_cast<char>(settings.chars.XonChar);
    dcb->XoffChar = static_cast<char>(settings.chars.XoffChar);
    dcb->ErrorChar = static_cast<char>(settings.chars.ErrorChar);
    dcb->EofChar = static_cast<char>(settings.chars.EofChar);
    dcb->EvtChar = static_cast<char>(settings.chars.EventChar);
}

BOOL ReadSettings(HANDLE port, LineSettings* settings)
{
    return QuerySerial(port, IOCTL_SERIAL_GET_BAUD_RATE, &settings->baud) &&
           QuerySerial(port, IOCTL_SERIAL_GET_LINE_CONTROL, &settings->line) &&
           QuerySerial(port, IOCTL_SERIAL_GET_CHARS, &settings->chars) &&
           QuerySerial(port, IOCTL_SERIAL_GET_HANDFLOW, &settings->flow);
}

struct SettingRequest {
    ULONG code;
    const void* record;
    DWORD length;
};

// The requests that carry the settings, in the order they are sent.
std::array<SettingRequest, 4> RequestsOf(const LineSettings& settings)
{
    return {{{IOCTL_SERIAL_SET_BAUD_RATE, &settings.baud, sizeof(settings.baud)},
             {IOCTL_SERIAL_SET_LINE_CONTROL, &settings.line, sizeof(settings.line)},
             {IOCTL_SERIAL_SET_CHARS, &settings.chars, sizeof(settings.chars)},
             {IOCTL_SERIAL_SET_HANDFLOW, &settings.flow, sizeof(settings.flow)}}};
}

// Stops at the first request the driver refuses.
BOOL WriteSettings(HANDLE port, const LineSettings& settings)
{
    for (const SettingRequest& request : RequestsOf(settings)) {
        if (!SendSerialRequest(port, request.code, request.record, request.length)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Each setting on its own, so that one the driver refuses again does not keep
// the others from going back.
void RestoreSettings(HANDLE port, const LineSettings& settings)
{
    for (const SettingRequest& request : RequestsOf(settings)) {
        SendSerialRequest(port, request.code, request.record, request.length);
    }
}

// After the flow control, so that a line leaving handshake mode is already
// out of it when it is set or cleared (drivers refuse to move a line their
// handshake drives).
BOOL SetOutputLines(HANDLE port, const DCB& dcb)
{
    if (dcb.fDtrControl == DTR_CONTROL_ENABLE && !SendSerialRequest(port, IOCTL_SERIAL_SET_DTR)) {
        return FALSE;
    }
    if (dcb.fDtrControl == DTR_CONTROL_DISABLE && !SendSerialRequest(port, IOCTL_SERIAL_CLR_DTR)) {
        return FALSE;
    }
    if (dcb.fRtsControl == RTS_CONTROL_ENABLE && !SendSerialRequest(port, IOCTL_SERIAL_SET_RTS)) {
        return FALSE;
    }
    if (dcb.fRtsControl == RTS_CONTROL_DISABLE && !SendSerialRequest(port, IOCTL_SERIAL_CLR_RTS)) {
        return FALSE;
    }
    return TRUE;
}

}  // namespace

BOOL GetCommState(HANDLE hFile, LPDCB lpDCB)
{
    sim::RequireIrqlAtMost("GetCommState", PASSIVE_LEVEL);
    if (lpDCB == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LineSettings settings;
    if (!ReadSettings(hFile, &settings)) {
        return FALSE;
    }
    FillDcb(settings, lpDCB);
    return TRUE;
}

BOOL SetCommState(HANDLE hFile, LPDCB lpDCB)
{
    sim::RequireIrqlAtMost("SetCommState", PASSIVE_LEVEL);
    if (lpDCB == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LineSettings previous;
    if (!ReadSettings(hFile, &previous)) {
        return FALSE;
    }
    if (WriteSettings(hFile, SettingsOf(*lpDCB, previous.chars.BreakChar)) && SetOutputLines(hFile, *lpDCB)) {
        return TRUE;
    }
    // A half-applied DCB would leave the port in a state nobody asked for.
    // Restoring is best effort; the caller hears of the first failure.
    const DWORD error = GetLastError();
    RestoreSettings(hFile, previous);
    SetLastError(error);
    return FALSE;
}

}  // namespace win32
