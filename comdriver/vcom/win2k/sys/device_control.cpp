// The serial device-control dispatcher: every control code of the port goes
// to one handler; codes the port does not know are refused, not passed down.
// The handlers complete their requests themselves.
#include "vcom_routines.h"

#include <cstring>

namespace {

// Codes whose handler refuses a departing port before anything else.
BOOLEAN VcomIsGatedCode(ULONG IoControlCode)
{
    switch (IoControlCode) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
    case IOCTL_SERIAL_SET_LINE_CONTROL:
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_SET_TIMEOUTS:
    case IOCTL_SERIAL_GET_TIMEOUTS:
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
    case IOCTL_SERIAL_WAIT_ON_MASK:
    case IOCTL_SERIAL_GET_BAUD_RATE:
    case IOCTL_SERIAL_GET_LINE_CONTROL:
    case IOCTL_SERIAL_GET_CHARS:
    case IOCTL_SERIAL_SET_CHARS:
    case IOCTL_SERIAL_GET_HANDFLOW:
    case IOCTL_SERIAL_SET_HANDFLOW:
    case IOCTL_SERIAL_GET_COMMSTATUS:
    case IOCTL_SERIAL_GET_PROPERTIES:
    case IOCTL_SERIAL_GET_DTRRTS:
    case IOCTL_SERIAL_GET_STATS:
    case IOCTL_SERIAL_GET_MODEM_CONTROL:
    case IOCTL_SERIAL_SET_MODEM_CONTROL:
    case IOCTL_VCOM_RESET_RX_PIPE:
    case IOCTL_VCOM_RESET_TX_PIPE:
        return TRUE;
    default:
        return FALSE;
    }
}

// Requests the port accepts and has nothing to do for: there is no UART of
// its own to reset, no software flow control to force and no FIFO to set.
NTSTATUS VcomAcceptWithoutAction(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return VcomCompleteControl(Irp, STATUS_SUCCESS);
}

NTSTATUS VcomRefuseUnknownControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return VcomCompleteControl(Irp, STATUS_NOT_SUPPORTED);
}

// One control code and its handler.
struct VCOM_CONTROL_ENTRY {
    ULONG IoControlCode;
    NTSTATUS (*Handler)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
};

// The port's map of control codes, one a line; a code not in it is refused.
constexpr VCOM_CONTROL_ENTRY VCOM_CONTROL_TABLE[] = {
    {IOCTL_SERIAL_RESET_DEVICE, VcomAcceptWithoutAction},
    {IOCTL_SERIAL_SET_XOFF, VcomAcceptWithoutAction},
    {IOCTL_SERIAL_SET_XON, VcomAcceptWithoutAction},
    {IOCTL_SERIAL_XOFF_COUNTER, VcomAcceptWithoutAction},
    {IOCTL_SERIAL_LSRMST_INSERT, VcomAcceptWithoutAction},
    {IOCTL_SERIAL_SET_FIFO_CONTROL, VcomAcceptWithoutAction},
    {IOCTL_SERIAL_GET_WAIT_MASK, VcomGetWaitMask},
    {IOCTL_SERIAL_SET_WAIT_MASK, VcomSetWaitMask},
    {IOCTL_SERIAL_WAIT_ON_MASK, VcomWaitOnMask},
    {IOCTL_SERIAL_SET_BAUD_RATE, VcomSetBaudRate},
    {IOCTL_SERIAL_GET_BAUD_RATE, VcomGetBaudRate},
    {IOCTL_SERIAL_SET_LINE_CONTROL, VcomSetLineControl},
    {IOCTL_SERIAL_GET_LINE_CONTROL, VcomGetLineControl},
    {IOCTL_SERIAL_SET_HANDFLOW, VcomSetHandFlow},
    {IOCTL_SERIAL_GET_HANDFLOW, VcomGetHandFlow},
    {IOCTL_SERIAL_SET_CHARS, VcomSetChars},
    {IOCTL_SERIAL_GET_CHARS, VcomGetChars},
    {IOCTL_SERIAL_SET_DTR, VcomSetClearDtr},
    {IOCTL_SERIAL_CLR_DTR, VcomSetClearDtr},
    {IOCTL_SERIAL_SET_RTS, VcomSetClearRts},
    {IOCTL_SERIAL_CLR_RTS, VcomSetClearRts},
    {IOCTL_SERIAL_SET_BREAK_ON, VcomSetClearBreak},
    {IOCTL_SERIAL_SET_BREAK_OFF, VcomSetClearBreak},
    {IOCTL_SERIAL_SET_MODEM_CONTROL, VcomSetModemControl},
    {IOCTL_SERIAL_GET_MODEM_CONTROL, VcomGetModemControl},
    {IOCTL_SERIAL_GET_DTRRTS, VcomGetDtrRts},
    {IOCTL_SERIAL_GET_MODEMSTATUS, VcomGetModemStatus},
    {IOCTL_SERIAL_GET_COMMSTATUS, VcomGetCommStatus},
    {IOCTL_SERIAL_GET_STATS, VcomGetStats},
    {IOCTL_SERIAL_CLEAR_STATS, VcomClearStats},
    {IOCTL_SERIAL_GET_PROPERTIES, VcomGetProperties},
    {IOCTL_SERIAL_CONFIG_SIZE, VcomGetConfigSize},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, VcomSetQueueSize},
    {IOCTL_SERIAL_SET_TIMEOUTS, VcomSetTimeouts},
    {IOCTL_SERIAL_GET_TIMEOUTS, VcomGetTimeouts},
    {IOCTL_SERIAL_PURGE, VcomPurge},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, VcomImmediateChar},
    {IOCTL_VCOM_RESET_RX_PIPE, VcomPassPipeReset},
    {IOCTL_VCOM_RESET_TX_PIPE, VcomPassPipeReset},
};

NTSTATUS VcomDispatchControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG IoControlCode)
{
    for (const VCOM_CONTROL_ENTRY& entry : VCOM_CONTROL_TABLE) {
        if (entry.IoControlCode == IoControlCode) {
            return entry.Handler(DeviceObject, Irp);
        }
    }
    return VcomRefuseUnknownControl(DeviceObject, Irp);
}

}  // namespace

NTSTATUS VcomCompleteControl(PIRP Irp, NTSTATUS Status)
{
    return VcomFinishControl(Irp, Status, 0, IO_NO_INCREMENT);
}

NTSTATUS VcomFinishControl(PIRP Irp, NTSTATUS Status, ULONG_PTR Information, CCHAR Boost)
{
    Irp->IoStatus.Status = Status;
    // A failed request reports no output, whatever was asked for.
    Irp->IoStatus.Information = NT_SUCCESS(Status) ? Information : 0;
    IoCompleteRequest(Irp, Boost);
    return Status;
}

BOOLEAN VcomTakeInput(PIRP Irp, PVOID Value, ULONG Size)
{
    const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    if (location->Parameters.DeviceIoControl.InputBufferLength < Size || Irp->AssociatedIrp.SystemBuffer == NULL) {
        return FALSE;
    }
    // Copied out whole before anything is decided on it: the system buffer
    // is also the output buffer, and a copy cannot change under the checks.
    std::memcpy(Value, Irp->AssociatedIrp.SystemBuffer, Size);
    return TRUE;
}

BOOLEAN VcomOutputFits(PIRP Irp, ULONG Size)
{
    const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    return location->Parameters.DeviceIoControl.OutputBufferLength >= Size && Irp->AssociatedIrp.SystemBuffer != NULL;
}

NTSTATUS VcomCompleteQuery(PIRP Irp, const VOID* Value, ULONG Size, CCHAR Boost)
{
    if (!VcomOutputFits(Irp, Size)) {
        return VcomFinishControl(Irp, STATUS_INVALID_PARAMETER, 0, Boost);
    }
    std::memcpy(Irp->AssociatedIrp.SystemBuffer, Value, Size);
    return VcomFinishControl(Irp, STATUS_SUCCESS, Size, Boost);
}

NTSTATUS VcomDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    Irp->IoStatus.Information = 0;
    const ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    if (VcomIsGatedCode(code) && (extension->Removed || extension->SurpriseRemoved)) {
        return VcomCompleteControl(Irp, STATUS_DELETE_PENDING);
    }
    return VcomDispatchControl(DeviceObject, Irp, code);
}
