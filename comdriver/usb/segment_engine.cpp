// The segment engine: a bulk or interrupt request is cut into segments of
// the pipe's SegmentSize and sent one URB at a time; the next segment goes
// down from the completion routine of the last, so a transfer needs no
// thread of its own. One URB and one partial MDL serve every segment of a
// request. A segment that comes back short ends the request.
//
// A failed or cancelled segment cannot reset the pipe where it completes
// (the reset waits), so the request is parked and a work item resets the
// pipe and completes it.
#include "udv_segments.h"

#include <cstring>

namespace {

// Carries a failed transfer to the reset worker.
struct UDV_RESET_WORK_CONTEXT {
    PIRP Irp;
    PUDV_TRANSFER_CONTEXT Transfer;
    PIO_WORKITEM WorkItem;
};
using PUDV_RESET_WORK_CONTEXT = UDV_RESET_WORK_CONTEXT*;

ULONG UdvNextSegmentSize(const UDV_TRANSFER_CONTEXT& Transfer)
{
    return Transfer.RemainingLength < Transfer.SegmentSize ? Transfer.RemainingLength : Transfer.SegmentSize;
}

void UdvResetPipeWorker(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    auto* work = static_cast<PUDV_RESET_WORK_CONTEXT>(Context);
    UdvResetPipe(DeviceObject, work->Transfer->PipeContext);
    // The request keeps the error status its segment came back with.
    IoCompleteRequest(work->Irp, IO_NO_INCREMENT);
    IoFreeWorkItem(work->WorkItem);
    UdvFreeTransfer(work->Transfer);
    ExFreePoolWithTag(work, UDV_POOL_TAG);
    // Last: once the reference is gone a removal may go on and unload the
    // driver, so nothing of this transfer may be left to free.
    UdvIoDecrement(DeviceObject);
}

// Parks a request whose segment failed until its pipe has been reset.
// FALSE when the work item cannot be had: the request then completes with
// its error and the pipe stays as it is.
BOOLEAN UdvQueuePipeReset(PIRP Irp, PUDV_TRANSFER_CONTEXT Transfer)
{
    auto* work = static_cast<PUDV_RESET_WORK_CONTEXT>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(UDV_RESET_WORK_CONTEXT), UDV_POOL_TAG));
    PIO_WORKITEM item = IoAllocateWorkItem(Transfer->DeviceObject);
    if (work == NULL || item == NULL) {
        if (work != NULL) {
            ExFreePoolWithTag(work, UDV_POOL_TAG);
        }
        if (item != NULL) {
            IoFreeWorkItem(item);
        }
        return FALSE;
    }
    work->Irp = Irp;
    work->Transfer = Transfer;
    work->WorkItem = item;
    IoQueueWorkItem(item, UdvResetPipeWorker, DelayedWorkQueue, work);
    return TRUE;
}

// Points the URB at the next segment of the caller's buffer: through the
// partial MDL rebuilt over it when the transfer goes through the request's
// MDL, else straight at the system buffer.
void UdvPrepareNextSegment(PIRP Irp, PUDV_TRANSFER_CONTEXT Transfer)
{
    const ULONG segment = UdvNextSegmentSize(*Transfer);
    _URB_BULK_OR_INTERRUPT_TRANSFER& urb = Transfer->Urb->UrbBulkOrInterruptTransfer;
    if (Transfer->PartialMdl != NULL) {
        if ((Transfer->PartialMdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) != 0) {
            MmPrepareMdlForReuse(Transfer->PartialMdl);
        }
        IoBuildPartialMdl(Irp->MdlAddress, Transfer->PartialMdl, Transfer->NextBuffer, segment);
    } else {
        urb.TransferBuffer = Transfer->NextBuffer;
        urb.TransferBufferMDL = NULL;
        urb.UrbLink = NULL;
    }
    urb.TransferBufferLength = segment;
    Transfer->NextBuffer += segment;
    Transfer->RemainingLength -= segment;
}

}  // namespace

void UdvFreeTransfer(PUDV_TRANSFER_CONTEXT Transfer)
{
    if (Transfer->Urb != NULL) {
        ExFreePoolWithTag(Transfer->Urb, UDV_POOL_TAG);
    }
    if (Transfer->PartialMdl != NULL) {
        IoFreeMdl(Transfer->PartialMdl);
    }
    ExFreePoolWithTag(Transfer, UDV_POOL_TAG);
}

PUDV_TRANSFER_CONTEXT UdvAllocateTransfer(PDEVICE_OBJECT DeviceObject, PUDV_PIPE_CONTEXT Pipe, ULONG Length,
                                          ULONG TransferFlags)
{
    auto* transfer = static_cast<PUDV_TRANSFER_CONTEXT>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(UDV_TRANSFER_CONTEXT), UDV_POOL_TAG));
    if (transfer == NULL) {
        return NULL;
    }
    std::memset(transfer, 0, sizeof(UDV_TRANSFER_CONTEXT));
    transfer->Urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), UDV_POOL_TAG));
    if (transfer->Urb == NULL) {
        UdvFreeTransfer(transfer);
        return NULL;
    }
    transfer->DeviceObject = DeviceObject;
    transfer->RemainingLength = Length;
    transfer->SegmentSize = Pipe->SegmentSize;
    transfer->PipeContext = Pipe;
    const ULONG first = UdvNextSegmentSize(*transfer);
    transfer->RemainingLength -= first;
    std::memset(transfer->Urb, 0, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbBuildInterruptOrBulkTransferRequest(transfer->Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                           Pipe->PipeInformation->PipeHandle, NULL, NULL, first, TransferFlags, NULL);
    return transfer;
}

BOOLEAN UdvMapFirstSegment(PIRP Irp, PUDV_TRANSFER_CONTEXT Transfer, PUCHAR Buffer, ULONG MdlLength)
{
    _URB_BULK_OR_INTERRUPT_TRANSFER& urb = Transfer->Urb->UrbBulkOrInterruptTransfer;
    Transfer->PartialMdl = IoAllocateMdl(Buffer, MdlLength, FALSE, FALSE, NULL);
    if (Transfer->PartialMdl == NULL) {
        return FALSE;
    }
    IoBuildPartialMdl(Irp->MdlAddress, Transfer->PartialMdl, Buffer, urb.TransferBufferLength);
    urb.TransferBufferMDL = Transfer->PartialMdl;
    Transfer->NextBuffer = Buffer + urb.TransferBufferLength;
    return TRUE;
}

void UdvPointFirstSegment(PUDV_TRANSFER_CONTEXT Transfer, PUCHAR Buffer)
{
    _URB_BULK_OR_INTERRUPT_TRANSFER& urb = Transfer->Urb->UrbBulkOrInterruptTransfer;
    urb.TransferBuffer = Buffer;
    Transfer->NextBuffer = Buffer == NULL ? NULL : Buffer + urb.TransferBufferLength;
}

NTSTATUS UdvSendSegment(PIRP Irp, PUDV_TRANSFER_CONTEXT Transfer, PIO_COMPLETION_ROUTINE Routine)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Transfer->Urb;
    IoSetCompletionRoutine(Irp, Routine, Transfer, TRUE, TRUE, TRUE);
    return IoCallDriver(UdvExtension(Transfer->DeviceObject)->LowerDeviceObject, Irp);
}

NTSTATUS UdvCompleteSegment(PIRP Irp, PUDV_TRANSFER_CONTEXT Transfer, PIO_COMPLETION_ROUTINE Routine)
{
    const NTSTATUS status = Irp->IoStatus.Status;
    // Whatever ends the segment, the bytes it and the segments before it
    // moved are in the caller's buffer and are reported: a failed segment
    // undoes none of them.
    const ULONG moved = Transfer->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    Transfer->TransferredLength += moved;
    Irp->IoStatus.Information = Transfer->TransferredLength;
    if (!NT_SUCCESS(status)) {
        if (UdvQueuePipeReset(Irp, Transfer)) {
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    } else if (Transfer->RemainingLength != 0 && moved == Transfer->SegmentSize) {
        UdvPrepareNextSegment(Irp, Transfer);
        UdvSendSegment(Irp, Transfer, Routine);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    Irp->IoStatus.Information = Transfer->TransferredLength;
    PDEVICE_OBJECT device = Transfer->DeviceObject;
    UdvFreeTransfer(Transfer);
    UdvIoDecrement(device);
    return status;
}
