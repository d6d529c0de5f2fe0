// How reads leave without their data: cancellation of one read, and the
// purge that cancels them all. A cancelled read reports no bytes; those it
// had taken from the ring are discarded with it.
#include "vcom_routines.h"

namespace {

void VcomCompleteCancelledRead(PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// With the cancel spin lock held: takes Irp off for the purge unless its
// cancel routine already has it; TRUE when the purge completes it.
BOOLEAN VcomTakeReadForPurge(PIRP Irp)
{
    return !Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL;
}

}  // namespace

void VcomReadCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    BOOLEAN nextIsCurrent = FALSE;
    if (extension->CurrentRead == Irp) {
        nextIsCurrent = VcomStartNextRead(extension);
    } else {
        KeRemoveEntryDeviceQueue(&extension->ReadQueue, &Irp->Tail.Overlay.DeviceQueueEntry);
    }
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    VcomCompleteCancelledRead(Irp);
    if (nextIsCurrent) {
        VcomFillCurrentRead(DeviceObject);
    }
}

void VcomPurgeReads(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    VcomCancelReadTotalTimer(extension);
    VcomCancelReadIntervalTimer(extension);
    PIRP current = extension->CurrentRead;
    if (current != NULL && VcomTakeReadForPurge(current)) {
        extension->CurrentRead = NULL;
        IoReleaseCancelSpinLock(irql);
        VcomCompleteCancelledRead(current);
        IoAcquireCancelSpinLock(&irql);
    }
    // The queue stays busy until it is empty, so reads arriving meanwhile
    // queue behind and are purged too.
    for (PKDEVICE_QUEUE_ENTRY entry = KeRemoveDeviceQueue(&extension->ReadQueue); entry != NULL;
         entry = KeRemoveDeviceQueue(&extension->ReadQueue)) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.DeviceQueueEntry);
        if (VcomTakeReadForPurge(irp)) {
            IoReleaseCancelSpinLock(irql);
            VcomCompleteCancelledRead(irp);
            IoAcquireCancelSpinLock(&irql);
        }
    }
    // The queue is idle: no read is current.
    extension->CurrentRead = NULL;
    IoReleaseCancelSpinLock(irql);
}
