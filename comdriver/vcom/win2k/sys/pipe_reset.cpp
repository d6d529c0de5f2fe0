// The port's own pipe resets: the application's request goes down to the
// USB device driver as its pipe reset, on the port's file object for the
// pipe, and the USB driver completes it. The engines are not told: a
// transfer in progress on the pipe is the USB driver's to end.
#include "vcom_routines.h"
#include "zevusb_ioctl.h"

NTSTATUS VcomPassPipeReset(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    const ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    PVCOM_PIPE pipe = code == IOCTL_VCOM_RESET_RX_PIPE ? &extension->RxPipe : &extension->TxPipe;
    IoCopyCurrentIrpStackLocationToNext(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->FileObject = &pipe->FileObject;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_ZEVUSB_RESET_PIPE;
    return IoCallDriver(extension->LowerDeviceObject, Irp);
}
