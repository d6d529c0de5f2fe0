// Reads and writes on pipes. Bulk and interrupt pipes go through the
// segment engine, with a partial MDL of the request's MDL for each segment.
// Isochronous pipes take the whole buffer in one URB, after a pipe reset.
#include "udv_segments.h"

#include <cstdint>
#include <cstring>

namespace {

NTSTATUS UdvReadWriteSegmentComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return UdvCompleteSegment(Irp, static_cast<PUDV_TRANSFER_CONTEXT>(Context), UdvReadWriteSegmentComplete);
}

NTSTATUS UdvBulkOrInterruptTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUDV_PIPE_CONTEXT Pipe, BOOLEAN Read)
{
    // A request without an MDL describes no buffer, so it moves nothing.
    const ULONG length = Irp->MdlAddress == NULL ? 0 : MmGetMdlByteCount(Irp->MdlAddress);
    if (length == 0 && Read) {
        return STATUS_SUCCESS;
    }
    PUDV_TRANSFER_CONTEXT transfer =
        UdvAllocateTransfer(DeviceObject, Pipe, length, Read ? UDV_READ_FLAGS : UDV_WRITE_FLAGS);
    if (transfer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (length != 0) {
        auto* buffer = static_cast<PUCHAR>(MmGetMdlVirtualAddress(Irp->MdlAddress));
        if (!UdvMapFirstSegment(Irp, transfer, buffer, length)) {
            UdvFreeTransfer(transfer);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // The entry reference travels with the request until its last segment.
    IoMarkIrpPending(Irp);
    UdvSendSegment(Irp, transfer, UdvReadWriteSegmentComplete);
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
    // The entry reference travels with the request until it completes.
    return UdvSendUrbOnRequest(DeviceObject, Irp, urb);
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
