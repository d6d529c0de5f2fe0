// The buffered transmit mode's engine: it drains TxRing in transfers of its
// own of up to 4096 bytes, one in flight at a time. TxTransferBusy is its
// gate: whoever exchanges it from 0 to 1 owns TxStagingBuffer and the right
// to send until it sends a transfer (whose completion inherits the gate) or
// gives the gate back.
#include "vcom_routines.h"
#include "zevusb_ioctl.h"

namespace {

NTSTATUS VcomTransmitComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

void VcomReleaseTransmitGate(PVCOM_DEVICE_EXTENSION Extension)
{
    InterlockedExchange(&Extension->TxTransferBusy, 0);
}

// With the gate held by one who found the ring empty and sends nothing. A
// write that filled the ring since then found the gate taken and left its
// bytes to the holder, so the ring is looked at again once the gate is
// given back; otherwise those bytes, and a write waiting behind them for
// room, would wait for a kick that never comes.
void VcomRestTransmitter(PVCOM_DEVICE_EXTENSION Extension)
{
    VcomReleaseTransmitGate(Extension);
    if (Extension->TxRing.Count != 0) {
        VcomKickTransmit(Extension);
    }
}

// With the gate held: a departing port or a stopped transmitter sends
// nothing; the engine is at rest, which a stop waits for. TRUE with *Status
// set when that is so, the gate given back.
BOOLEAN VcomTransmitterHalted(PVCOM_DEVICE_EXTENSION Extension, NTSTATUS* Status)
{
    if (Extension->Removed || Extension->SurpriseRemoved) {
        *Status = STATUS_DELETE_PENDING;
    } else if (Extension->TxStopped) {
        *Status = STATUS_UNSUCCESSFUL;
    } else {
        return FALSE;
    }
    KeSetEvent(&Extension->TxIdleEvent, IO_NO_INCREMENT, FALSE);
    VcomReleaseTransmitGate(Extension);
    return TRUE;
}

// A transfer of Length bytes of TxStagingBuffer (none: a zero-length
// packet), with the port's own location filled and copied to the lower
// driver's; NULL when no request can be allocated.
PIRP VcomBuildTransfer(PVCOM_DEVICE_EXTENSION Extension, ULONG Length)
{
    PDEVICE_OBJECT port = Extension->Self;
    PIRP irp = IoAllocateIrp(port->StackSize, FALSE);
    if (irp == NULL) {
        return NULL;
    }
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
    own->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    own->DeviceObject = port;
    own->Parameters.DeviceIoControl.IoControlCode = IOCTL_ZEVUSB_WRITE_PIPE;
    own->Parameters.DeviceIoControl.InputBufferLength = Length;
    own->Parameters.DeviceIoControl.OutputBufferLength = 0;
    irp->AssociatedIrp.SystemBuffer = Length == 0 ? NULL : Extension->TxStagingBuffer;
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoGetNextIrpStackLocation(irp)->FileObject = &Extension->TxPipe.FileObject;
    IoSetCompletionRoutine(irp, VcomTransmitComplete, Extension, TRUE, TRUE, TRUE);
    return irp;
}

// With the gate held: sends Length bytes of the staging buffer; the
// transfer's completion inherits the gate.
NTSTATUS VcomSendTransfer(PVCOM_DEVICE_EXTENSION Extension, ULONG Length)
{
    PIRP irp = VcomBuildTransfer(Extension, Length);
    if (irp == NULL) {
        VcomReleaseTransmitGate(Extension);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoCallDriver(Extension->LowerDeviceObject, irp);
    return STATUS_SUCCESS;
}

// With the gate held: sends the ring's oldest bytes. Bytes taken for a
// transfer that cannot be allocated are lost.
NTSTATUS VcomSendFromRing(PVCOM_DEVICE_EXTENSION Extension)
{
    NTSTATUS status;
    if (VcomTransmitterHalted(Extension, &status)) {
        return status;
    }
    const ULONG length = VcomRingGet(Extension->TxStagingBuffer, &Extension->TxRing, VCOM_TX_STAGING_SIZE);
    if (length == 0) {
        VcomRestTransmitter(Extension);
        return STATUS_SUCCESS;
    }
    return VcomSendTransfer(Extension, length);
}

NTSTATUS VcomSendNullPacket(PVCOM_DEVICE_EXTENSION Extension)
{
    NTSTATUS status;
    if (VcomTransmitterHalted(Extension, &status)) {
        return status;
    }
    KeClearEvent(&Extension->TxIdleEvent);
    return VcomSendTransfer(Extension, 0);
}

// With the gate inherited from a transfer of Moved bytes that has ended:
// the next transfer at once, after the kick delay, a zero-length packet,
// or rest.
void VcomContinueTransmit(PVCOM_DEVICE_EXTENSION Extension, ULONG_PTR Moved)
{
    const ULONG count = Extension->TxRing.Count;
    const ULONG packet = Extension->TxMaxPacketSize;
    if (count > 0 && count >= Extension->TxKickThreshold) {
        if (VcomSendFromRing(Extension) == STATUS_INSUFFICIENT_RESOURCES) {
            KeSetTimer(&Extension->TxKickTimer, Extension->TxKickDelay, &Extension->TxKickDpc);
        }
    } else if (count > 0) {
        // Fewer bytes than the threshold wait for more to gather.
        VcomReleaseTransmitGate(Extension);
        KeSetTimer(&Extension->TxKickTimer, Extension->TxKickDelay, &Extension->TxKickDpc);
    } else if (Extension->TxAllowNullPacket != 0 && Moved > 0 && packet != 0 && Moved % packet == 0) {
        VcomSendNullPacket(Extension);
    } else {
        VcomRestTransmitter(Extension);
    }
}

NTSTATUS VcomTransmitComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto extension = static_cast<PVCOM_DEVICE_EXTENSION>(Context);
    // A failed transfer's bytes are gone from the ring like sent ones.
    const ULONG_PTR moved = Irp->IoStatus.Information;
    VcomCountTransmitted(extension, moved);
    IoFreeIrp(Irp);
    // The gate stays held while the current write is fed, so that a stop
    // cannot find the engine at rest before this completion has decided.
    // A stopped transmitter takes nothing more from the waiting writes: the
    // aborted transfer freed the ring, and feeding it now would complete
    // them as written just before a purge cancels the writes and clears
    // the ring. A restart feeds the current write again.
    if (!extension->TxStopped) {
        VcomFeedCurrentWrite(extension);
    }
    KeCancelTimer(&extension->TxKickTimer);
    NTSTATUS status;
    if (!VcomTransmitterHalted(extension, &status)) {
        VcomContinueTransmit(extension, moved);
    }
    // The port built the request and has freed it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS VcomKickTransmit(PVCOM_DEVICE_EXTENSION Extension)
{
    if (InterlockedExchange(&Extension->TxTransferBusy, 1) != 0) {
        // The transfer in flight triggers the next one.
        return STATUS_SUCCESS;
    }
    return VcomSendFromRing(Extension);
}

// The delayed start of the next transfer. A departing or stopped port is
// left to the kick itself, which then signals TxIdleEvent rather than send,
// unless a transfer is in flight, whose completion does so.
void VcomTxKickDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    VcomKickTransmit(static_cast<PVCOM_DEVICE_EXTENSION>(DeferredContext));
}
