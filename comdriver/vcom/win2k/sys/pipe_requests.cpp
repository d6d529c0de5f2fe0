// The port's synchronous requests for one pipe of the device below: open
// and close with the port's own file object, reset, abort and the maximum
// packet size. Each waits for the lower driver, so callers are at
// PASSIVE_LEVEL.
#include "vcom_routines.h"
#include "zevusb_ioctl.h"

namespace {

// One control code of zevusbdv on the pipe bound to FileObject, with an
// optional output buffer; the request belongs to the I/O manager, which
// fills the status block and sets the event when it completes.
NTSTATUS VcomSendPipeControl(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject, ULONG IoControlCode,
                             PVOID OutputBuffer, ULONG OutputBufferLength)
{
    PDEVICE_OBJECT lower = VcomExtension(DeviceObject)->LowerDeviceObject;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus;
    PIRP irp = IoBuildDeviceIoControlRequest(IoControlCode, lower, NULL, 0, OutputBuffer, OutputBufferLength, FALSE,
                                             &event, &ioStatus);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->FileObject = FileObject;
    return VcomCallAndWait(lower, irp, &event, &ioStatus);
}

}  // namespace

NTSTATUS VcomCallAndWait(PDEVICE_OBJECT LowerDeviceObject, PIRP Irp, PKEVENT Event, PIO_STATUS_BLOCK IoStatus)
{
    NTSTATUS status = IoCallDriver(LowerDeviceObject, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, NULL);
        status = IoStatus->Status;
    }
    return status;
}

NTSTATUS VcomSignalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    // Only a location the request has: one the port allocated for itself
    // (VcomOpenClosePipe) has none of the port's own, and marking the
    // location past its top would write beyond the stack.
    if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
        IoMarkIrpPending(Irp);
    }
    KeSetEvent(static_cast<PKEVENT>(Context), 0, FALSE);
    // The sender keeps the request and finishes it itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS VcomOpenClosePipe(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject, BOOLEAN Open)
{
    const CCHAR stackSize = DeviceObject->StackSize;
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoInitializeIrp(irp, IoSizeOfIrp(stackSize), stackSize);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = Open ? IRP_MJ_CREATE : IRP_MJ_CLOSE;
    next->FileObject = FileObject;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, VcomSignalCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(VcomExtension(DeviceObject)->LowerDeviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = irp->IoStatus.Status;
    }
    // The completion routine gave the request back: it is the port's to free.
    IoFreeIrp(irp);
    return status;
}

NTSTATUS VcomResetPipe(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject)
{
    return VcomSendPipeControl(DeviceObject, FileObject, IOCTL_ZEVUSB_RESET_PIPE, NULL, 0);
}

NTSTATUS VcomAbortPipe(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject)
{
    return VcomSendPipeControl(DeviceObject, FileObject, IOCTL_ZEVUSB_ABORT_PIPE, NULL, 0);
}

NTSTATUS VcomGetMaxPacketSize(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject, PULONG MaxPacketSize)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (extension->Removed || extension->SurpriseRemoved) {
        return STATUS_DELETE_PENDING;
    }
    if (MaxPacketSize == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return VcomSendPipeControl(DeviceObject, FileObject, IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE, MaxPacketSize,
                               sizeof(ULONG));
}
