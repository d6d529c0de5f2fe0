// The serial device-control dispatcher: every control code of the port goes
// to one handler; codes the port does not know are refused, not passed down.
// The handlers complete their requests themselves.
#include "vcom_routines.h"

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

// The settings, status, queue, purge and pipe-reset requests, whose handlers
// the port does not have yet: refused as not implemented, so that a caller
// never takes them for done.
NTSTATUS VcomRefuseUnbuiltControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return VcomCompleteControl(Irp, STATUS_NOT_IMPLEMENTED);
}

NTSTATUS VcomDispatchControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG IoControlCode)
{
    switch (IoControlCode) {
    case IOCTL_SERIAL_RESET_DEVICE:
    case IOCTL_SERIAL_SET_XOFF:
    case IOCTL_SERIAL_SET_XON:
    case IOCTL_SERIAL_XOFF_COUNTER:
    case IOCTL_SERIAL_LSRMST_INSERT:
    case IOCTL_SERIAL_SET_FIFO_CONTROL:
        return VcomAcceptWithoutAction(DeviceObject, Irp);
    case IOCTL_SERIAL_GET_WAIT_MASK:
        return VcomGetWaitMask(DeviceObject, Irp);
    case IOCTL_SERIAL_SET_WAIT_MASK:
        return VcomSetWaitMask(DeviceObject, Irp);
    case IOCTL_SERIAL_WAIT_ON_MASK:
        return VcomWaitOnMask(DeviceObject, Irp);
    case IOCTL_SERIAL_SET_BAUD_RATE:
    case IOCTL_SERIAL_GET_BAUD_RATE:
    case IOCTL_SERIAL_SET_LINE_CONTROL:
    case IOCTL_SERIAL_GET_LINE_CONTROL:
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
    case IOCTL_SERIAL_GET_CHARS:
    case IOCTL_SERIAL_SET_CHARS:
    case IOCTL_SERIAL_GET_HANDFLOW:
    case IOCTL_SERIAL_SET_HANDFLOW:
    case IOCTL_SERIAL_GET_DTRRTS:
    case IOCTL_SERIAL_GET_MODEM_CONTROL:
    case IOCTL_SERIAL_SET_MODEM_CONTROL:
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
    case IOCTL_SERIAL_SET_TIMEOUTS:
    case IOCTL_SERIAL_GET_TIMEOUTS:
    case IOCTL_SERIAL_PURGE:
    case IOCTL_SERIAL_GET_MODEMSTATUS:
    case IOCTL_SERIAL_GET_COMMSTATUS:
    case IOCTL_SERIAL_GET_PROPERTIES:
    case IOCTL_SERIAL_CONFIG_SIZE:
    case IOCTL_SERIAL_GET_STATS:
    case IOCTL_SERIAL_CLEAR_STATS:
    case IOCTL_VCOM_RESET_RX_PIPE:
    case IOCTL_VCOM_RESET_TX_PIPE:
        return VcomRefuseUnbuiltControl(DeviceObject, Irp);
    default:
        return VcomRefuseUnknownControl(DeviceObject, Irp);
    }
}

}  // namespace

NTSTATUS VcomCompleteControl(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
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
