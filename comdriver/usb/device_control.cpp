// The device-control dispatcher: the IOCTL_ZEVUSB_* codes to their handlers.
// A handler of a synchronous code returns its status and the dispatcher
// completes the request; the transfer handlers complete their requests or
// pass them down themselves.
#include "udv_routines.h"
#include "zevusb_ioctl.h"

namespace {

BOOLEAN UdvIsPipeReleaseCode(ULONG Code)
{
    return Code == IOCTL_ZEVUSB_ABORT_PIPE || Code == IOCTL_ZEVUSB_RESET_PIPE;
}

NTSTATUS UdvPipeRequestOnHandle(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Code)
{
    PUDV_PIPE_CONTEXT pipe = UdvBoundPipe(DeviceObject, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (pipe == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return Code == IOCTL_ZEVUSB_ABORT_PIPE ? UdvAbortPipe(DeviceObject, pipe) : UdvResetPipe(DeviceObject, pipe);
}

// Cycling the port waits for the hub, which only a thread at PASSIVE_LEVEL may do.
NTSTATUS UdvCyclePortRequest(PDEVICE_OBJECT DeviceObject)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    return UdvCyclePort(DeviceObject);
}

// The handlers whose status the dispatcher puts into the request.
NTSTATUS UdvSynchronousControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Code)
{
    switch (Code) {
    case IOCTL_ZEVUSB_GET_CONFIG_DESCRIPTOR:
        return UdvGetConfigDescriptor(DeviceObject, Irp);
    case IOCTL_ZEVUSB_RESET_DEVICE:
        return UdvResetDevice(DeviceObject, Irp);
    case IOCTL_ZEVUSB_RESET_PIPE:
    case IOCTL_ZEVUSB_ABORT_PIPE:
        return UdvPipeRequestOnHandle(DeviceObject, Irp, Code);
    case IOCTL_ZEVUSB_GET_PIPE_INFO:
        return UdvGetPipeInfo(DeviceObject, Irp);
    case IOCTL_ZEVUSB_VENDOR_WRITE:
        return UdvVendorWrite(DeviceObject, Irp);
    case IOCTL_ZEVUSB_CONTROL_TRANSFER:
        return UdvControlTransfer(DeviceObject, Irp);
    case IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE:
        return UdvGetMaxPacketSize(DeviceObject, Irp);
    case IOCTL_ZEVUSB_RESET_PORT:
        return UdvResetPort(DeviceObject);
    case IOCTL_ZEVUSB_CYCLE_PORT:
        return UdvCyclePortRequest(DeviceObject);
    case IOCTL_ZEVUSB_POWER_DOWN:
        return UdvRequestDevicePower(DeviceObject, UdvExtension(DeviceObject)->DeviceCapabilities.DeviceWake);
    case IOCTL_ZEVUSB_POWER_UP:
        return UdvRequestDevicePower(DeviceObject, PowerDeviceD0);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

using UDV_CONTROL_HANDLER = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The handlers that complete their request themselves or pass it down;
// NULL for every other code.
UDV_CONTROL_HANDLER UdvAsynchronousHandler(ULONG Code)
{
    switch (Code) {
    case IOCTL_ZEVUSB_READ_PIPE:
    case IOCTL_ZEVUSB_WRITE_PIPE:
        return UdvPipeTransferBuffered;
    case IOCTL_ZEVUSB_READ_PIPE_DIRECT:
    case IOCTL_ZEVUSB_WRITE_PIPE_DIRECT:
        return UdvPipeTransferDirect;
    case IOCTL_ZEVUSB_CONTROL_WRITE_DIRECT:
    case IOCTL_ZEVUSB_CONTROL_READ_DIRECT:
        return UdvControlTransferDirect;
    default:
        return NULL;
    }
}

}  // namespace

NTSTATUS UdvDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    // Abort and reset are admitted also while a stop or removal is being
    // considered: a client closing its pipe aborts it first, and that abort
    // is what ends a transfer the query may be waiting for.
    const BOOLEAN admitted =
        UdvIsPipeReleaseCode(code) ? UdvCanAcceptPipeRelease(DeviceObject) : UdvCanAcceptRequests(DeviceObject);
    if (!admitted) {
        return UdvCompleteRequest(Irp, STATUS_DELETE_PENDING);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    const UDV_CONTROL_HANDLER handler = UdvAsynchronousHandler(code);
    if (handler != NULL) {
        return handler(DeviceObject, Irp);
    }
    const NTSTATUS status = UdvSynchronousControl(DeviceObject, Irp, code);
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}
