// The device-control dispatcher. Only the pipe abort and reset requests are
// served so far; the other codes of the interface are refused.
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

NTSTATUS UdvControlCodeNotServed(ULONG Code)
{
    switch (Code) {
    case IOCTL_ZEVUSB_GET_CONFIG_DESCRIPTOR:
    case IOCTL_ZEVUSB_RESET_DEVICE:
    case IOCTL_ZEVUSB_GET_PIPE_INFO:
    case IOCTL_ZEVUSB_VENDOR_WRITE:
    case IOCTL_ZEVUSB_CONTROL_TRANSFER:
    case IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE:
    case IOCTL_ZEVUSB_RESET_PORT:
    case IOCTL_ZEVUSB_CYCLE_PORT:
    case IOCTL_ZEVUSB_READ_PIPE:
    case IOCTL_ZEVUSB_READ_PIPE_DIRECT:
    case IOCTL_ZEVUSB_WRITE_PIPE:
    case IOCTL_ZEVUSB_WRITE_PIPE_DIRECT:
    case IOCTL_ZEVUSB_CONTROL_WRITE_DIRECT:
    case IOCTL_ZEVUSB_CONTROL_READ_DIRECT:
        return STATUS_INVALID_DEVICE_REQUEST;
    default:
        return STATUS_INVALID_PARAMETER;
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
    NTSTATUS status;
    switch (code) {
    case IOCTL_ZEVUSB_POWER_DOWN:
        status = UdvRequestDevicePower(DeviceObject, UdvExtension(DeviceObject)->DeviceCapabilities.DeviceWake);
        break;
    case IOCTL_ZEVUSB_POWER_UP:
        status = UdvRequestDevicePower(DeviceObject, PowerDeviceD0);
        break;
    default:
        status = UdvIsPipeReleaseCode(code) ? UdvPipeRequestOnHandle(DeviceObject, Irp, code)
                                            : UdvControlCodeNotServed(code);
        break;
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}
