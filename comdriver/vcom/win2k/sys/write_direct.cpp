// The direct transmit mode: each write request is itself passed down to the
// transmit pipe as IOCTL_ZEVUSB_WRITE_PIPE, one at a time in arrival order,
// followed by a zero-length packet when its data ended on a packet boundary.
#include "vcom_routines.h"
#include "zevusb_ioctl.h"

namespace {

NTSTATUS VcomWriteComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// Fills the lower driver's location of a write for a transfer of Length
// bytes from its system buffer (0: the zero-length packet).
void VcomPrepareWriteDown(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp, ULONG Length)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->MinorFunction = 0;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_ZEVUSB_WRITE_PIPE;
    next->Parameters.DeviceIoControl.InputBufferLength = Length;
    next->Parameters.DeviceIoControl.OutputBufferLength = 0;
    next->FileObject = &Extension->TxPipe.FileObject;
    IoSetCompletionRoutine(Irp, VcomWriteComplete, Extension, TRUE, TRUE, TRUE);
}

// Passes the current write down; the lower driver owns it until
// VcomWriteComplete runs, which it always does, so the result is not needed.
void VcomSendWrite(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp)
{
    VcomPrepareWriteDown(Extension, Irp, VcomWriteLength(Irp));
    KIRQL irql;
    KeAcquireSpinLock(&Extension->WriteQueueLock, &irql);
    InterlockedExchange(&Extension->CurrentWriteState, VCOM_WRITE_SENT);
    // The time-out runs from the moment the write goes down.
    VcomStartWriteTotalTimer(Extension, Irp);
    KeReleaseSpinLock(&Extension->WriteQueueLock, irql);
    IoCallDriver(Extension->LowerDeviceObject, Irp);
}

// With WriteQueueLock held and no write current: makes the first queued write
// whose cancel routine it gets back current; NULL when none is left.
PIRP VcomTakeNextWrite(PVCOM_DEVICE_EXTENSION Extension)
{
    while (!IsListEmpty(&Extension->WriteQueue)) {
        PLIST_ENTRY entry = RemoveHeadList(&Extension->WriteQueue);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, NULL) != NULL) {
            Extension->CurrentWrite = irp;
            Extension->CurrentWriteDone = 0;
            InterlockedExchange(&Extension->CurrentWriteState, VCOM_WRITE_READY);
            KeClearEvent(&Extension->TxIdleEvent);
            return irp;
        }
        // Its cancel routine has it and unlinks it harmlessly.
        InitializeListHead(entry);
    }
    return NULL;
}

// With WriteQueueLock held, which it releases: passes queued writes down
// while none is current. Only one context at a time does so (WriteStarter);
// another that finds it busy leaves it a note, so that a write the lower
// driver completes inside IoCallDriver hands over to the next in this loop
// rather than by recursion. The queue's emptiness and TxIdleEvent are
// decided in the same hold of the lock that sees no write current.
void VcomHandOverWrites(PVCOM_DEVICE_EXTENSION Extension, KIRQL Irql)
{
    if (Extension->WriteStarter) {
        Extension->WriteStartPending = TRUE;
        KeReleaseSpinLock(&Extension->WriteQueueLock, Irql);
        return;
    }
    Extension->WriteStarter = TRUE;
    PIRP next;
    do {
        Extension->WriteStartPending = FALSE;
        next = Extension->CurrentWrite == NULL ? VcomTakeNextWrite(Extension) : NULL;
        if (next != NULL) {
            KeReleaseSpinLock(&Extension->WriteQueueLock, Irql);
            VcomSendWrite(Extension, next);
            KeAcquireSpinLock(&Extension->WriteQueueLock, &Irql);
        }
    } while (next != NULL && Extension->WriteStartPending);
    Extension->WriteStarter = FALSE;
    const BOOLEAN idle = Extension->CurrentWrite == NULL;
    if (idle) {
        KeSetEvent(&Extension->TxIdleEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&Extension->WriteQueueLock, Irql);
    if (idle) {
        VcomReportEvents(Extension->Self, SERIAL_EV_TXEMPTY);
        VcomSignalWaitEvents(Extension->Self);
    }
}

NTSTATUS VcomStartWrite(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->WriteQueueLock, &irql);
    IoMarkIrpPending(Irp);
    InsertTailList(&Extension->WriteQueue, &Irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(Irp, VcomWriteCancel);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&Extension->WriteQueueLock, irql);
        VcomCompleteWrite(Extension, Irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    if (Extension->CurrentWrite == NULL) {
        VcomHandOverWrites(Extension, irql);
    } else {
        KeReleaseSpinLock(&Extension->WriteQueueLock, irql);
    }
    return STATUS_PENDING;
}

// Whether the transfer that just ended calls for a zero-length packet: only
// a data transfer that succeeded, ended on a packet boundary and has not been
// claimed by a time-out or a purge.
BOOLEAN VcomNeedsNullPacket(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp, ULONG_PTR Moved)
{
    const ULONG packet = Extension->TxMaxPacketSize;
    return NT_SUCCESS(Irp->IoStatus.Status) && Moved > 0 && packet != 0 && Moved % packet == 0 &&
           Extension->TxAllowNullPacket != 0 && Extension->PowerState == VcomPowerWorking &&
           Extension->CurrentWriteState == VCOM_WRITE_SENT;
}

NTSTATUS VcomWriteComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto extension = static_cast<PVCOM_DEVICE_EXTENSION>(Context);
    const ULONG_PTR moved = Irp->IoStatus.Information;
    extension->CurrentWriteDone += static_cast<ULONG>(moved);
    VcomCountTransmitted(extension, moved);
    if (VcomNeedsNullPacket(extension, Irp, moved)) {
        // The request goes down again; its next completion comes back here.
        VcomPrepareWriteDown(extension, Irp, 0);
        IoCallDriver(extension->LowerDeviceObject, Irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    KIRQL irql;
    KeAcquireSpinLock(&extension->WriteQueueLock, &irql);
    VcomCancelWriteTotalTimer(extension);
    KeReleaseSpinLock(&extension->WriteQueueLock, irql);
    const LONG old = InterlockedExchange(&extension->CurrentWriteState, VCOM_WRITE_DONE);
    if (old == VCOM_WRITE_CLAIMED) {
        // The claimer learns of this completion and completes the write.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    NTSTATUS status = Irp->IoStatus.Status;
    if (old != VCOM_WRITE_SENT && status == STATUS_CANCELLED) {
        // Cancelled below by a claimer.
        status = STATUS_TIMEOUT;
    }
    VcomFinishCurrentWrite(extension, Irp, status, extension->CurrentWriteDone);
    // Completed again at this level above.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS VcomWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    NTSTATUS status;
    if (!VcomAcceptWrite(extension, Irp, &status)) {
        return status;
    }
    return VcomStartWrite(extension, Irp);
}

void VcomFinishCurrentWrite(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    VcomCompleteWrite(Extension, Irp, Status, Information, IO_SERIAL_INCREMENT);
    KIRQL irql;
    KeAcquireSpinLock(&Extension->WriteQueueLock, &irql);
    Extension->CurrentWrite = NULL;
    Extension->CurrentWriteDone = 0;
    VcomHandOverWrites(Extension, irql);
}

void VcomWriteCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->WriteQueueLock, &irql);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&extension->WriteQueueLock, irql);
    VcomCompleteWrite(extension, Irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
}
