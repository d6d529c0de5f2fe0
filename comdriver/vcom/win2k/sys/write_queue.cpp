// What both transmit modes share: the write queue and its lock, the entry
// checks of a write, the out-queue count, the write time-out's timer, and
// the transmitter's start, stop and purge.
#include "vcom_routines.h"

namespace {

// The transmitter's stop waits this long at a time before it aborts the
// transmit pipe again: a write or transfer that went down after the abort
// would otherwise stay below, against a device that takes no data, for ever.
constexpr ULONG VCOM_TX_STOP_SLICE_MS = 10;

// What both transmit modes start from: an empty write queue, no current
// write, the write time-out's timer with the mode's DPC.
void VcomInitializeWriteQueue(PVCOM_DEVICE_EXTENSION Extension, PKDEFERRED_ROUTINE TimeoutRoutine)
{
    KeInitializeTimer(&Extension->WriteTotalTimer);
    KeInitializeDpc(&Extension->WriteTotalDpc, TimeoutRoutine, Extension);
    KeInitializeSpinLock(&Extension->WriteQueueLock);
    InitializeListHead(&Extension->WriteQueue);
    Extension->CurrentWrite = NULL;
    Extension->CurrentWriteState = VCOM_WRITE_READY;
    Extension->CurrentWriteClaim = 0;
    Extension->CurrentWriteDone = 0;
    Extension->TxTransferBusy = 0;
    Extension->WriteTotalDue = 0;
    Extension->WriteStarter = FALSE;
    Extension->WriteStartPending = FALSE;
}

// With WriteQueueLock held: moves every queued write whose cancel routine
// the purge gets back onto Purged; the others are left to their cancel
// routines, linked to themselves so that their unlinking is harmless.
void VcomTakeQueuedWrites(PVCOM_DEVICE_EXTENSION Extension, PLIST_ENTRY Purged)
{
    while (!IsListEmpty(&Extension->WriteQueue)) {
        PLIST_ENTRY entry = RemoveHeadList(&Extension->WriteQueue);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, NULL) != NULL) {
            InsertTailList(Purged, entry);
        } else {
            InitializeListHead(entry);
        }
    }
}

void VcomCompletePurgedWrites(PVCOM_DEVICE_EXTENSION Extension, PLIST_ENTRY Purged)
{
    while (!IsListEmpty(Purged)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(Purged), IRP, Tail.Overlay.ListEntry);
        VcomCompleteWrite(Extension, irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
    }
}

}  // namespace

void VcomInitializeTransmit(PVCOM_DEVICE_EXTENSION Extension)
{
    VcomInitializeWriteQueue(Extension, VcomWriteTimeoutDpc);
}

void VcomInitializeTransmitAsync(PVCOM_DEVICE_EXTENSION Extension)
{
    VcomInitializeWriteQueue(Extension, VcomWriteTimeoutDpcAsync);
}

ULONG VcomWriteLength(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length;
}

BOOLEAN VcomAcceptWrite(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp, NTSTATUS* Status)
{
    Irp->IoStatus.Information = 0;
    if (Extension->Removed || Extension->SurpriseRemoved) {
        *Status = STATUS_DELETE_PENDING;
    } else if (Extension->TxStopped || VcomWriteLength(Irp) == 0) {
        // A stopped transmitter drops the data; an empty write has none.
        *Status = STATUS_SUCCESS;
    } else if (Irp->AssociatedIrp.SystemBuffer == NULL) {
        *Status = STATUS_INVALID_PARAMETER;
    } else {
        InterlockedExchangeAdd(reinterpret_cast<LONG volatile*>(&Extension->CommStatus.AmountInOutQueue),
                               static_cast<LONG>(VcomWriteLength(Irp)));
        return TRUE;
    }
    Irp->IoStatus.Status = *Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return FALSE;
}

void VcomCompleteWrite(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp, NTSTATUS Status, ULONG_PTR Information,
                       CCHAR Boost)
{
    InterlockedExchangeAdd(reinterpret_cast<LONG volatile*>(&Extension->CommStatus.AmountInOutQueue),
                           -static_cast<LONG>(VcomWriteLength(Irp)));
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, Boost);
}

void VcomCountTransmitted(PVCOM_DEVICE_EXTENSION Extension, ULONG_PTR Bytes)
{
    const LONG bytes = static_cast<LONG>(Bytes);
    InterlockedExchangeAdd(reinterpret_cast<LONG volatile*>(&Extension->PerfStats.TransmittedCount), bytes);
    InterlockedExchangeAdd(reinterpret_cast<LONG volatile*>(&Extension->WmiPerfData.TransmittedCount), bytes);
}

void VcomStartWriteTotalTimer(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp)
{
    // 32-bit factors in 64-bit arithmetic cannot overflow; a time-out too
    // long for the timer is clamped by VcomRelativeDueTime, never wrapped
    // into a short one.
    const ULONGLONG multiplier = Extension->Timeouts.WriteTotalTimeoutMultiplier;
    const ULONGLONG total = VcomWriteLength(Irp) * multiplier + Extension->Timeouts.WriteTotalTimeoutConstant;
    if (total != 0) {
        Extension->WriteTotalDue = VcomArmTimer(&Extension->WriteTotalTimer, &Extension->WriteTotalDpc, total);
    }
}

void VcomCancelWriteTotalTimer(PVCOM_DEVICE_EXTENSION Extension)
{
    KeCancelTimer(&Extension->WriteTotalTimer);
    Extension->WriteTotalDue = 0;
}

BOOLEAN VcomTakeWriteTimeout(PVCOM_DEVICE_EXTENSION Extension)
{
    // Cancelling the timer does not withdraw a DPC it has already queued: a
    // DPC left over from an earlier write finds 0 or a later due time.
    if (Extension->WriteTotalDue == 0 || KeQueryInterruptTime() < Extension->WriteTotalDue) {
        return FALSE;
    }
    Extension->WriteTotalDue = 0;
    return TRUE;
}

void VcomStartTransmit(PDEVICE_OBJECT DeviceObject)
{
    VcomExtension(DeviceObject)->TxStopped = FALSE;
}

NTSTATUS VcomStopTransmit(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    extension->TxStopped = TRUE;
    if (extension->TxAsync != 0) {
        KeClearEvent(&extension->TxIdleEvent);
        KeCancelTimer(&extension->TxKickTimer);
    }
    // Writes queued before the stop (direct mode) and a transfer started
    // just before it (buffered mode) still go down after an abort, so the
    // abort is repeated until the transmitter is idle. In the buffered mode
    // each round also kicks the engine, which with TxStopped set signals
    // TxIdleEvent whenever no transfer is in flight.
    LARGE_INTEGER slice = VcomRelativeDueTime(VCOM_TX_STOP_SLICE_MS);
    NTSTATUS status;
    do {
        VcomAbortPipe(DeviceObject, &extension->TxPipe.FileObject);
        if (extension->TxAsync != 0) {
            VcomKickTransmit(extension);
        }
        status = KeWaitForSingleObject(&extension->TxIdleEvent, Executive, KernelMode, FALSE, &slice);
    } while (status == STATUS_TIMEOUT);
    if (extension->TxAsync != 0) {
        // A completion that looked at TxStopped just before it was set may
        // have armed the kick timer; its kick would find the port stopped.
        KeCancelTimer(&extension->TxKickTimer);
    }
    VcomResetPipe(DeviceObject, &extension->TxPipe.FileObject);
    return status;
}

void VcomPurgeWrites(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    LIST_ENTRY purged;
    InitializeListHead(&purged);
    KIRQL irql;
    KeAcquireSpinLock(&extension->WriteQueueLock, &irql);
    VcomTakeQueuedWrites(extension, &purged);
    KeReleaseSpinLock(&extension->WriteQueueLock, irql);
    if (extension->TxAsync != 0) {
        VcomPurgeCurrentWriteAsync(extension);
    } else {
        VcomPurgeCurrentWrite(extension);
    }
    VcomCompletePurgedWrites(extension, &purged);
}

void VcomClearTxRing(PDEVICE_OBJECT DeviceObject)
{
    VcomRingClear(&VcomExtension(DeviceObject)->TxRing);
}

void VcomFreeTxRing(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (extension->TxAsync != 0) {
        InterlockedExchange(reinterpret_cast<LONG volatile*>(&extension->CommStatus.AmountInOutQueue), 0);
    }
    VcomRingFree(&extension->TxRing);
}
