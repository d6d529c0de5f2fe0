// Reads and writes on bulk and interrupt pipes. A request is cut into
// segments of the pipe's SegmentSize and sent one URB at a time; the next
// segment goes down from the completion routine of the last, so a transfer
// needs no thread of its own. One URB and one partial MDL serve every
// segment of a request. A segment that comes back short ends the request.
//
// A failed or cancelled segment cannot reset the pipe where it completes
// (the reset waits), so the request is parked and a work item resets the
// pipe and completes it.
//
// Isochronous pipes take the whole buffer in one URB, after a pipe reset.
#include "udv_routines.h"

#include <cstdint>
#include <cstring>

namespace {

// Carries a failed transfer to the reset worker.
struct UDV_RESET_WORK_CONTEXT {
    PIRP Irp;
    PUDV_TRANSFER_CONTEXT Transfer;
    PIO_WORKITEM WorkItem;
};
using PUDV_RESET_WORK_CONTEXT = UDV_RESET_WORK_CONTEXT*;

constexpr ULONG UDV_READ_FLAGS = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG UDV_WRITE_FLAGS = USBD_SHORT_TRANSFER_OK;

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

NTSTATUS UdvReadWriteSegmentComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// Hands the transfer's URB to the USB stack on the request itself.
NTSTATUS UdvSendSegment(PIRP Irp, PUDV_TRANSFER_CONTEXT Transfer)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Transfer->Urb;
    IoSetCompletionRoutine(Irp, UdvReadWriteSegmentComplete, Transfer, TRUE, TRUE, TRUE);
    return IoCallDriver(UdvExtension(Transfer->DeviceObject)->LowerDeviceObject, Irp);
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

// Points the URB and the partial MDL at the next segment of the caller's buffer.
void UdvPrepareNextSegment(PIRP Irp, PUDV_TRANSFER_CONTEXT Transfer)
{
    const ULONG segment = Transfer->RemainingLength < Transfer->SegmentSize ? Transfer->RemainingLength
                                                                            : Transfer->SegmentSize;
    if ((Transfer->PartialMdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) != 0) {
        MmPrepareMdlForReuse(Transfer->PartialMdl);
    }
    IoBuildPartialMdl(Irp->MdlAddress, Transfer->PartialMdl, Transfer->NextBuffer, segment);
    Transfer->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = segment;
    Transfer->NextBuffer += segment;
    Transfer->RemainingLength -= segment;
}

NTSTATUS UdvReadWriteSegmentComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* transfer = static_cast<PUDV_TRANSFER_CONTEXT>(Context);
    const NTSTATUS status = Irp->IoStatus.Status;
    const ULONG moved = transfer->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (NT_SUCCESS(status) || status == STATUS_CANCELLED) {
        transfer->TransferredLength += moved;
        Irp->IoStatus.Information = transfer->TransferredLength;
    }
    if (!NT_SUCCESS(status)) {
        if (UdvQueuePipeReset(Irp, transfer)) {
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    } else if (transfer->RemainingLength != 0 && moved == transfer->SegmentSize) {
        UdvPrepareNextSegment(Irp, transfer);
        UdvSendSegment(Irp, transfer);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    Irp->IoStatus.Information = transfer->TransferredLength;
    PDEVICE_OBJECT device = transfer->DeviceObject;
    UdvFreeTransfer(transfer);
    UdvIoDecrement(device);
    return status;
}

// The transfer record and its URB for `Length` bytes of the request's MDL
// (none for 0), or NULL when memory is short.
PUDV_TRANSFER_CONTEXT UdvAllocateTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUDV_PIPE_CONTEXT Pipe,
                                          ULONG Length, BOOLEAN Read)
{
    auto* transfer = static_cast<PUDV_TRANSFER_CONTEXT>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(UDV_TRANSFER_CONTEXT), UDV_POOL_TAG));
    if (transfer == NULL) {
        return NULL;
    }
    std::memset(transfer, 0, sizeof(UDV_TRANSFER_CONTEXT));
    const ULONG first = Length < Pipe->SegmentSize ? Length : Pipe->SegmentSize;
    PUCHAR buffer = NULL;
    if (first != 0) {
        buffer = static_cast<PUCHAR>(MmGetMdlVirtualAddress(Irp->MdlAddress));
        transfer->PartialMdl = IoAllocateMdl(buffer, Length, FALSE, FALSE, NULL);
        if (transfer->PartialMdl == NULL) {
            UdvFreeTransfer(transfer);
            return NULL;
        }
        IoBuildPartialMdl(Irp->MdlAddress, transfer->PartialMdl, buffer, first);
    }
    transfer->Urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), UDV_POOL_TAG));
    if (transfer->Urb == NULL) {
        UdvFreeTransfer(transfer);
        return NULL;
    }
    std::memset(transfer->Urb, 0, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    _URB_BULK_OR_INTERRUPT_TRANSFER& urb = transfer->Urb->UrbBulkOrInterruptTransfer;
    urb.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    urb.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb.PipeHandle = Pipe->PipeInformation->PipeHandle;
    urb.TransferFlags = Read ? UDV_READ_FLAGS : UDV_WRITE_FLAGS;
    urb.TransferBufferLength = first;
    urb.TransferBufferMDL = transfer->PartialMdl;
    transfer->DeviceObject = DeviceObject;
    transfer->RemainingLength = Length - first;
    transfer->NextBuffer = buffer == NULL ? NULL : buffer + first;
    transfer->SegmentSize = Pipe->SegmentSize;
    transfer->PipeContext = Pipe;
    return transfer;
}

NTSTATUS UdvBulkOrInterruptTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUDV_PIPE_CONTEXT Pipe, BOOLEAN Read)
{
    // A request without an MDL describes no buffer, so it moves nothing.
    const ULONG length = Irp->MdlAddress == NULL ? 0 : MmGetMdlByteCount(Irp->MdlAddress);
    if (length == 0 && Read) {
        return STATUS_SUCCESS;
    }
    PUDV_TRANSFER_CONTEXT transfer = UdvAllocateTransfer(DeviceObject, Irp, Pipe, length, Read);
    if (transfer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The entry reference travels with the request until its last segment.
    IoMarkIrpPending(Irp);
    UdvSendSegment(Irp, transfer);
    return STATUS_PENDING;
}

// --- isochronous pipes: one URB for the whole buffer, one packet per
// MaximumPacketSize bytes ---

NTSTATUS UdvReturnToCaller(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The bus's current frame, asked for on the read or write request itself,
// which comes back to this driver. The request is waited for when it pends:
// the frame number is only there once it has completed.
ULONG UdvGetCurrentFrame(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    _URB_GET_CURRENT_FRAME_NUMBER urb;
    std::memset(&urb, 0, sizeof(urb));
    urb.Hdr.Length = sizeof(urb);
    urb.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    urb.FrameNumber = 0xFFFFFFFF;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &urb;
    IoSetCompletionRoutine(Irp, UdvReturnToCaller, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(UdvExtension(DeviceObject)->LowerDeviceObject, Irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }
    return urb.FrameNumber;
}

// The URB for the whole buffer of the request's MDL, or NULL with the reason
// in *Status: no buffer or packet size to cut it by, or a packet count whose
// URB would not fit in its 16-bit Length.
PURB UdvBuildIsochUrb(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUDV_PIPE_CONTEXT Pipe, BOOLEAN Read, NTSTATUS* Status)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    *Status = STATUS_INVALID_PARAMETER;
    const ULONG length = Irp->MdlAddress == NULL ? 0 : MmGetMdlByteCount(Irp->MdlAddress);
    const ULONG packetSize = Pipe->PipeInformation->MaximumPacketSize;
    if (length == 0 || packetSize == 0) {
        return NULL;
    }
    const std::uint64_t packets = (static_cast<std::uint64_t>(length) + packetSize - 1) / packetSize;
    const std::uint64_t size =
        sizeof(_URB_ISOCH_TRANSFER) + (packets - 1) * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
    if (size > 0xFFFF) {
        return NULL;
    }
    *Status = STATUS_INSUFFICIENT_RESOURCES;
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, static_cast<SIZE_T>(size), UDV_POOL_TAG));
    if (urb == NULL) {
        return NULL;
    }
    std::memset(urb, 0, static_cast<size_t>(size));
    _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    iso.Hdr.Length = static_cast<USHORT>(size);
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = Pipe->PipeInformation->PipeHandle;
    iso.TransferFlags = Read ? USBD_TRANSFER_DIRECTION_IN : 0;
    iso.TransferBufferMDL = Irp->MdlAddress;
    iso.TransferBufferLength = length;
    iso.NumberOfPackets = static_cast<ULONG>(packets);
    for (ULONG packet = 0; packet < iso.NumberOfPackets; ++packet) {
        iso.IsoPacket[packet].Offset = packet * packetSize;
    }
    *Status = STATUS_SUCCESS;
    return urb;
}

NTSTATUS UdvIsochComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    auto* urb = static_cast<PURB>(Context);
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    Irp->IoStatus.Information = urb->UrbIsochronousTransfer.TransferBufferLength;
    ExFreePoolWithTag(urb, UDV_POOL_TAG);
    UdvIoDecrement(DeviceObject);
    return STATUS_SUCCESS;
}

NTSTATUS UdvIsochTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUDV_PIPE_CONTEXT Pipe, BOOLEAN Read)
{
    NTSTATUS status = STATUS_SUCCESS;
    // Checked before the reset, so a request that cannot be sent leaves the pipe alone.
    PURB urb = UdvBuildIsochUrb(DeviceObject, Irp, Pipe, Read, &status);
    if (urb == NULL) {
        return status;
    }
    UdvResetPipe(DeviceObject, Pipe);
    _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    const LARGE_INTEGER offset = Read ? current->Parameters.Read.ByteOffset : current->Parameters.Write.ByteOffset;
    if (offset.HighPart != 0) {
        iso.StartFrame = UdvGetCurrentFrame(DeviceObject, Irp) + offset.LowPart;
    } else {
        iso.TransferFlags |= USBD_START_ISO_TRANSFER_ASAP;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(Irp, UdvIsochComplete, urb, TRUE, TRUE, TRUE);
    IoMarkIrpPending(Irp);
    IoCallDriver(UdvExtension(DeviceObject)->LowerDeviceObject, Irp);
    return STATUS_PENDING;
}

NTSTATUS UdvPipeTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read)
{
    PUDV_PIPE_CONTEXT pipe = UdvBoundPipe(DeviceObject, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (pipe == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    if (UdvExtension(DeviceObject)->IoState == UDV_IO_NOT_READY) {
        return STATUS_POWER_STATE_INVALID;
    }
    switch (pipe->PipeInformation->PipeType) {
    case UsbdPipeTypeBulk:
    case UsbdPipeTypeInterrupt:
        return UdvBulkOrInterruptTransfer(DeviceObject, Irp, pipe, Read);
    case UsbdPipeTypeIsochronous:
        return UdvIsochTransfer(DeviceObject, Irp, pipe, Read);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace

NTSTATUS UdvReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read)
{
    const NTSTATUS status =
        UdvCanAcceptRequests(DeviceObject) ? UdvPipeTransfer(DeviceObject, Irp, Read) : STATUS_DELETE_PENDING;
    if (status != STATUS_PENDING) {
        // Refused, or an empty read that is done before it began.
        UdvCompleteRequest(Irp, status);
        UdvIoDecrement(DeviceObject);
    }
    return status;
}
