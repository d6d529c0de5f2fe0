// The pipe-transfer requests of the control interface: bulk and interrupt
// transfers on the bound pipe through the segment engine, with the data in
// the request's system buffer (buffered) or behind its MDL (direct). Each
// transfer holds a reference of its own, since the dispatcher releases the
// entry's reference as soon as the request has gone down.
#include "udv_segments.h"
#include "zevusb_ioctl.h"

#include <cstdint>

namespace {

// Bytes of a partial MDL that can describe any one segment of SegmentSize
// bytes starting within the page of Buffer, one page to spare; 0 when no MDL
// can be that large.
ULONG UdvSegmentMdlLength(PUCHAR Buffer, ULONG SegmentSize)
{
    const std::uint64_t pages =
        (static_cast<std::uint64_t>(BYTE_OFFSET(Buffer)) + SegmentSize + PAGE_SIZE - 1) / PAGE_SIZE + 1;
    const std::uint64_t length = pages * PAGE_SIZE;
    return length > 0xFFFFFFFF ? 0 : static_cast<ULONG>(length);
}

NTSTATUS UdvBufferedSegmentComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return UdvCompleteSegment(Irp, static_cast<PUDV_TRANSFER_CONTEXT>(Context), UdvBufferedSegmentComplete);
}

NTSTATUS UdvDirectSegmentComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return UdvCompleteSegment(Irp, static_cast<PUDV_TRANSFER_CONTEXT>(Context), UdvDirectSegmentComplete);
}

// What both kinds do first: check for a bound bulk or interrupt pipe, a
// device not powering down and a read of at least one byte, then allocate
// the transfer for Length bytes.
NTSTATUS UdvAllocatePipeTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read, ULONG Length,
                                 PUDV_TRANSFER_CONTEXT* Transfer)
{
    PUDV_PIPE_CONTEXT pipe = UdvBoundPipe(DeviceObject, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (pipe == NULL || (pipe->PipeInformation->PipeType != UsbdPipeTypeBulk &&
                         pipe->PipeInformation->PipeType != UsbdPipeTypeInterrupt)) {
        return STATUS_INVALID_HANDLE;
    }
    if (UdvExtension(DeviceObject)->IoState == UDV_IO_NOT_READY) {
        return STATUS_POWER_STATE_INVALID;
    }
    if (Read && Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *Transfer = UdvAllocateTransfer(DeviceObject, pipe, Length, Read ? UDV_READ_FLAGS : UDV_IOCTL_WRITE_FLAGS);
    return *Transfer == NULL ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

// Sends the first segment with a reference of the transfer's own.
NTSTATUS UdvStartTransfer(PIRP Irp, PUDV_TRANSFER_CONTEXT Transfer, PIO_COMPLETION_ROUTINE Routine)
{
    UdvIoIncrement(Transfer->DeviceObject);
    IoMarkIrpPending(Irp);
    UdvSendSegment(Irp, Transfer, Routine);
    return STATUS_PENDING;
}

NTSTATUS UdvStartBufferedTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const BOOLEAN read = stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_ZEVUSB_READ_PIPE;
    const ULONG length = read ? stack->Parameters.DeviceIoControl.OutputBufferLength
                              : stack->Parameters.DeviceIoControl.InputBufferLength;
    PUDV_TRANSFER_CONTEXT transfer = NULL;
    const NTSTATUS status = UdvAllocatePipeTransfer(DeviceObject, Irp, read, length, &transfer);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UdvPointFirstSegment(transfer, length == 0 ? NULL : static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer));
    return UdvStartTransfer(Irp, transfer, UdvBufferedSegmentComplete);
}

// The bytes a direct transfer moves: OutputBufferLength, but never more
// than the MDL describes, and nothing without one (a write without data is
// a zero-length packet).
ULONG UdvDirectTransferLength(PIRP Irp)
{
    const ULONG asked = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    if (Irp->MdlAddress == NULL) {
        return 0;
    }
    const ULONG described = MmGetMdlByteCount(Irp->MdlAddress);
    return asked < described ? asked : described;
}

NTSTATUS UdvStartDirectTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const BOOLEAN read = stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_ZEVUSB_READ_PIPE_DIRECT;
    const ULONG length = UdvDirectTransferLength(Irp);
    PUDV_TRANSFER_CONTEXT transfer = NULL;
    const NTSTATUS status = UdvAllocatePipeTransfer(DeviceObject, Irp, read, length, &transfer);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (length != 0) {
        auto* buffer = static_cast<PUCHAR>(MmGetMdlVirtualAddress(Irp->MdlAddress));
        const ULONG mdlLength = UdvSegmentMdlLength(buffer, transfer->PipeContext->SegmentSize);
        if (mdlLength == 0 || !UdvMapFirstSegment(Irp, transfer, buffer, mdlLength)) {
            UdvFreeTransfer(transfer);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return UdvStartTransfer(Irp, transfer, UdvDirectSegmentComplete);
}

// A request refused before it went down completes here, with Information 0.
NTSTATUS UdvPassedDownOrRefused(PIRP Irp, NTSTATUS Status)
{
    if (Status != STATUS_PENDING) {
        UdvCompleteRequest(Irp, Status);
    }
    return Status;
}

}  // namespace

NTSTATUS UdvPipeTransferBuffered(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return UdvPassedDownOrRefused(Irp, UdvStartBufferedTransfer(DeviceObject, Irp));
}

NTSTATUS UdvPipeTransferDirect(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return UdvPassedDownOrRefused(Irp, UdvStartDirectTransfer(DeviceObject, Irp));
}
