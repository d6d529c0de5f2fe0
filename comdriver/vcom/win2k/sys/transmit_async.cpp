// The buffered transmit mode's writes: a write completes as soon as all its
// bytes are in TxRing. One that does not fit waits as the current write and
// is fed into the ring as transfers free room; writes behind it queue, so
// bytes enter the ring in the order of the writes.
#include "vcom_routines.h"

namespace {

// With WriteQueueLock held: moves as much of the current write into the
// ring as fits; TRUE when all of it is in.
BOOLEAN VcomPutCurrentWrite(PVCOM_DEVICE_EXTENSION Extension)
{
    PIRP irp = Extension->CurrentWrite;
    const ULONG moved = VcomRingPut(&Extension->TxRing, Extension->CurrentWriteNext,
                                    VcomWriteLength(irp) - Extension->CurrentWriteCopied);
    Extension->CurrentWriteNext += moved;
    Extension->CurrentWriteCopied += moved;
    return Extension->CurrentWriteCopied >= VcomWriteLength(irp);
}

// With WriteQueueLock held: Irp becomes the current write, fed as far as
// the ring has room; TRUE when all of it is in.
BOOLEAN VcomMakeWriteCurrentAsync(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp)
{
    Extension->CurrentWrite = Irp;
    Extension->CurrentWriteNext = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    Extension->CurrentWriteCopied = 0;
    return VcomPutCurrentWrite(Extension);
}

// With WriteQueueLock held, which it releases: the current write leaves
// with Status (its cancel routine is cleared), and the queued writes behind
// it move into the ring.
void VcomEndCurrentWriteAsync(PVCOM_DEVICE_EXTENSION Extension, KIRQL Irql, NTSTATUS Status, ULONG Information,
                              CCHAR Boost)
{
    PIRP irp = Extension->CurrentWrite;
    VcomCancelWriteTotalTimer(Extension);
    Extension->CurrentWrite = NULL;
    Extension->CurrentWriteNext = NULL;
    Extension->CurrentWriteCopied = 0;
    KeReleaseSpinLock(&Extension->WriteQueueLock, Irql);
    VcomCompleteWrite(Extension, irp, Status, Information, Boost);
    VcomFillTxRing(Extension);
}

void VcomReportTxEmpty(PVCOM_DEVICE_EXTENSION Extension)
{
    VcomReportEvents(Extension->Self, SERIAL_EV_TXEMPTY);
    VcomSignalWaitEvents(Extension->Self);
}

NTSTATUS VcomQueueWriteAsync(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->WriteQueueLock, &irql);
    // Linked to itself until queued, so its cancel routine's unlinking is
    // harmless wherever it finds it.
    InitializeListHead(&Irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(Irp, VcomWriteCancelAsync);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        KeReleaseSpinLock(&Extension->WriteQueueLock, irql);
        VcomCompleteWrite(Extension, Irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
        return STATUS_CANCELLED;
    }
    if (Extension->CurrentWrite != NULL || !IsListEmpty(&Extension->WriteQueue)) {
        IoMarkIrpPending(Irp);
        InsertTailList(&Extension->WriteQueue, &Irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&Extension->WriteQueueLock, irql);
        return STATUS_PENDING;
    }
    if (!VcomMakeWriteCurrentAsync(Extension, Irp)) {
        IoMarkIrpPending(Irp);
        VcomStartWriteTotalTimer(Extension, Irp);
        KeReleaseSpinLock(&Extension->WriteQueueLock, irql);
        VcomKickTransmit(Extension);
        return STATUS_PENDING;
    }
    Extension->CurrentWrite = NULL;
    if (IoSetCancelRoutine(Irp, NULL) == NULL) {
        // Its cancel routine completes it; its bytes are in the ring and go.
        IoMarkIrpPending(Irp);
        KeReleaseSpinLock(&Extension->WriteQueueLock, irql);
        VcomKickTransmit(Extension);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&Extension->WriteQueueLock, irql);
    const ULONG length = VcomWriteLength(Irp);
    VcomCompleteWrite(Extension, Irp, STATUS_SUCCESS, length, IO_SERIAL_INCREMENT);
    VcomReportTxEmpty(Extension);
    VcomKickTransmit(Extension);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS VcomWriteAsync(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    NTSTATUS status;
    if (!VcomAcceptWrite(extension, Irp, &status)) {
        return status;
    }
    return VcomQueueWriteAsync(extension, Irp);
}

void VcomFillTxRing(PVCOM_DEVICE_EXTENSION Extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->WriteQueueLock, &irql);
    BOOLEAN waiting = FALSE;
    while (!waiting && !IsListEmpty(&Extension->WriteQueue)) {
        PLIST_ENTRY entry = RemoveHeadList(&Extension->WriteQueue);
        InitializeListHead(entry);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (!VcomMakeWriteCurrentAsync(Extension, irp)) {
            VcomStartWriteTotalTimer(Extension, irp);
            waiting = TRUE;
        } else if (IoSetCancelRoutine(irp, NULL) != NULL) {
            Extension->CurrentWrite = NULL;
            Extension->CurrentWriteNext = NULL;
            KeReleaseSpinLock(&Extension->WriteQueueLock, irql);
            VcomCompleteWrite(Extension, irp, STATUS_SUCCESS, VcomWriteLength(irp), IO_SERIAL_INCREMENT);
            KeAcquireSpinLock(&Extension->WriteQueueLock, &irql);
        }
        // Otherwise its cancel routine has it and finds it current, unless
        // a later write has become current by then.
    }
    KeReleaseSpinLock(&Extension->WriteQueueLock, irql);
    if (!waiting) {
        VcomReportTxEmpty(Extension);
    }
}

// Feeds the current write from a transfer's completion; completes it once
// all its bytes are in the ring.
void VcomFeedCurrentWrite(PVCOM_DEVICE_EXTENSION Extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->WriteQueueLock, &irql);
    PIRP irp = Extension->CurrentWrite;
    // A write being cancelled is left to its cancel routine.
    if (irp != NULL && !irp->Cancel && VcomPutCurrentWrite(Extension) && IoSetCancelRoutine(irp, NULL) != NULL) {
        VcomEndCurrentWriteAsync(Extension, irql, STATUS_SUCCESS, Extension->CurrentWriteCopied,
                                 IO_SERIAL_INCREMENT);
        return;
    }
    KeReleaseSpinLock(&Extension->WriteQueueLock, irql);
}

void VcomWriteTimeoutDpcAsync(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    auto extension = static_cast<PVCOM_DEVICE_EXTENSION>(DeferredContext);
    KIRQL irql;
    KeAcquireSpinLock(&extension->WriteQueueLock, &irql);
    PIRP irp = extension->CurrentWrite;
    if (VcomTakeWriteTimeout(extension) && irp != NULL && IoSetCancelRoutine(irp, NULL) != NULL) {
        // The bytes already in the ring are reported, and still sent.
        VcomEndCurrentWriteAsync(extension, irql, STATUS_TIMEOUT, extension->CurrentWriteCopied, IO_NO_INCREMENT);
        return;
    }
    KeReleaseSpinLock(&extension->WriteQueueLock, irql);
}

void VcomWriteCancelAsync(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->WriteQueueLock, &irql);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    if (Irp == extension->CurrentWrite) {
        // The bytes it had already placed in the ring are still sent.
        VcomEndCurrentWriteAsync(extension, irql, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
        return;
    }
    KeReleaseSpinLock(&extension->WriteQueueLock, irql);
    VcomCompleteWrite(extension, Irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
}

void VcomPurgeCurrentWriteAsync(PVCOM_DEVICE_EXTENSION Extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->WriteQueueLock, &irql);
    PIRP irp = Extension->CurrentWrite;
    // A write whose cancel routine is already claimed may be completed at
    // any moment: only one whose routine the purge takes back is completed
    // here, as that routine would.
    if (irp != NULL && IoSetCancelRoutine(irp, NULL) != NULL) {
        VcomEndCurrentWriteAsync(Extension, irql, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
        return;
    }
    KeReleaseSpinLock(&Extension->WriteQueueLock, irql);
}
