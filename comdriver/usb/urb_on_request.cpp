// A URB of this driver's own sent down on the client's request itself, so
// the request completes when the transfer does and nobody waits in the
// driver: class and vendor control transfers with the data behind the MDL,
// and isochronous reads and writes.
#include "udv_routines.h"

namespace {

NTSTATUS UdvUrbOnRequestComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    auto* urb = static_cast<PURB>(Context);
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    // The bytes moved, which may be fewer than asked for. Every transfer URB
    // keeps TransferBufferLength where the bulk layout has it.
    Irp->IoStatus.Information = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    ExFreePoolWithTag(urb, UDV_POOL_TAG);
    UdvIoDecrement(DeviceObject);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS UdvSendUrbOnRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, PURB Urb)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(Irp, UdvUrbOnRequestComplete, Urb, TRUE, TRUE, TRUE);
    IoMarkIrpPending(Irp);
    IoCallDriver(UdvExtension(DeviceObject)->LowerDeviceObject, Irp);
    return STATUS_PENDING;
}
