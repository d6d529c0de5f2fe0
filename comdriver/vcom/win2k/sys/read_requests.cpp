// Read requests: served at once from the receive ring when the read mode
// allows, otherwise queued; one read at a time is current and is filled by
// every delivery of the receive engine. The cancel spin lock guards the
// current read, the queue's busy state and the read timers.
#include "vcom_routines.h"

#include <algorithm>

namespace {

ULONG VcomReadLength(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
}

// Whether a read that finds no read current completes at once from the
// ring holding Count bytes.
BOOLEAN VcomReadCompletesAtOnce(PVCOM_DEVICE_EXTENSION Extension, ULONG Count, ULONG Length)
{
    const LONG mode = Extension->ReadTimeoutMode;
    return Count >= Length || mode == VCOM_READ_IMMEDIATE || (mode == VCOM_READ_ANY_BYTE && Count > 0);
}

NTSTATUS VcomCompleteRead(PIRP Irp, NTSTATUS Status, CCHAR Boost)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, Boost);
    return Status;
}

NTSTATUS VcomQueueRead(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (Irp->Cancel) {
        IoReleaseCancelSpinLock(irql);
        return VcomCompleteRead(Irp, STATUS_CANCELLED, IO_NO_INCREMENT);
    }
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, VcomReadCancel);
    if (KeInsertDeviceQueue(&Extension->ReadQueue, &Irp->Tail.Overlay.DeviceQueueEntry)) {
        IoReleaseCancelSpinLock(irql);
        return STATUS_PENDING;
    }
    // The queue was idle: this read is current now.
    VcomMakeReadCurrent(Extension, Irp);
    IoReleaseCancelSpinLock(irql);
    VcomFillCurrentRead(Extension->Self);
    return STATUS_PENDING;
}

// With the cancel spin lock held: moves what the ring has into the current
// read and, when its rule is met, takes it off and makes the next read
// current. Returns the read to complete, or NULL.
PIRP VcomFillCurrentReadLocked(PVCOM_DEVICE_EXTENSION Extension)
{
    PIRP irp = Extension->CurrentRead;
    const ULONG length = VcomReadLength(irp);
    const ULONG placed = static_cast<ULONG>(irp->IoStatus.Information);
    const ULONG take = std::min(Extension->RxRing.Count, length - placed);
    ULONG moved = 0;
    if (take > 0) {
        auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        moved = VcomRingGet(buffer + placed, &Extension->RxRing, take);
        VcomOpenReceiveGateIfDrained(Extension);
        irp->IoStatus.Information = placed + moved;
        VcomStartReadIntervalTimer(Extension);
    }
    const LONG mode = Extension->ReadTimeoutMode;
    const BOOLEAN done = irp->IoStatus.Information == length || mode == VCOM_READ_IMMEDIATE ||
                         (moved > 0 && mode == VCOM_READ_ANY_BYTE);
    if (!done || IoSetCancelRoutine(irp, NULL) == NULL) {
        // Not done, or being cancelled: its cancel routine completes it.
        return NULL;
    }
    VcomStartNextRead(Extension);
    return irp;
}

}  // namespace

NTSTATUS VcomReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (extension->Removed || extension->SurpriseRemoved) {
        Irp->IoStatus.Information = 0;
        return VcomCompleteRead(Irp, STATUS_DELETE_PENDING, IO_NO_INCREMENT);
    }
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_READ) {
        return VcomRead(DeviceObject, Irp);
    }
    return extension->TxAsync != 0 ? VcomWriteAsync(DeviceObject, Irp) : VcomWrite(DeviceObject, Irp);
}

NTSTATUS VcomRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    VcomRestartReceiveIfIdle(DeviceObject);
    Irp->IoStatus.Information = 0;
    const ULONG length = VcomReadLength(Irp);
    if (Irp->AssociatedIrp.SystemBuffer == NULL || length == 0) {
        return VcomCompleteRead(Irp, STATUS_INVALID_PARAMETER, IO_NO_INCREMENT);
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (extension->CurrentRead != NULL ||
        !VcomReadCompletesAtOnce(extension, extension->RxRing.Count, length)) {
        IoReleaseCancelSpinLock(irql);
        return VcomQueueRead(extension, Irp);
    }
    const ULONG moved = VcomRingGet(static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer), &extension->RxRing, length);
    VcomOpenReceiveGateIfDrained(extension);
    VcomCancelReadTotalTimer(extension);
    VcomCancelReadIntervalTimer(extension);
    IoReleaseCancelSpinLock(irql);
    Irp->IoStatus.Information = moved;
    return VcomCompleteRead(Irp, STATUS_SUCCESS, IO_SERIAL_INCREMENT);
}

NTSTATUS VcomFillCurrentRead(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    NTSTATUS status = STATUS_CANCELLED;
    // A loop rather than a call back from the next read's start: a ring that
    // satisfies hundreds of queued reads completes them one after the other
    // on one stack frame.
    for (;;) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        if (extension->CurrentRead == NULL) {
            IoReleaseCancelSpinLock(irql);
            return status;
        }
        status = STATUS_SUCCESS;
        PIRP done = VcomFillCurrentReadLocked(extension);
        IoReleaseCancelSpinLock(irql);
        if (done == NULL) {
            return status;
        }
        VcomCompleteRead(done, STATUS_SUCCESS, IO_SERIAL_INCREMENT);
    }
}

BOOLEAN VcomStartNextRead(PVCOM_DEVICE_EXTENSION Extension)
{
    PKDEVICE_QUEUE_ENTRY entry = KeRemoveDeviceQueue(&Extension->ReadQueue);
    if (entry == NULL) {
        // The queue is idle again; no read owns the timers.
        VcomCancelReadTotalTimer(Extension);
        VcomCancelReadIntervalTimer(Extension);
        Extension->CurrentRead = NULL;
        return FALSE;
    }
    VcomMakeReadCurrent(Extension, CONTAINING_RECORD(entry, IRP, Tail.Overlay.DeviceQueueEntry));
    return TRUE;
}

void VcomMakeReadCurrent(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp)
{
    Extension->CurrentRead = Irp;
    // The timers still belong to the read before; a total of 0 would not
    // re-arm the total timer, and it must not expire for this read.
    VcomCancelReadTotalTimer(Extension);
    VcomCancelReadIntervalTimer(Extension);
    VcomStartReadTotalTimer(Extension);
}
