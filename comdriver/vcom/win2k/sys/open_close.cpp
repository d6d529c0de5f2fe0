// The port's one handle: its create binds the pipes of the device below,
// sizes the buffers to their packets, enables the device's serial port and
// starts the engines; its close undoes that. Both run whole under the port
// lock, so no power step or engine restart runs half-way through them.
#include "vcom_routines.h"

namespace {

// What a pipe whose packet-size query fails or answers 0 is taken to carry.
constexpr ULONG VCOM_DEFAULT_PACKET_SIZE = 64;

// The enable command's data: RTS and DTR on.
constexpr UCHAR VCOM_MCR_OPEN = VCOM_MCR_RTS | VCOM_MCR_DTR;

BOOLEAN VcomStatusPipeInUse(PVCOM_DEVICE_EXTENSION Extension)
{
    return Extension->CtlPollPeriod >= 0;
}

BOOLEAN VcomStatusPipeOpened(PVCOM_DEVICE_EXTENSION Extension)
{
    return Extension->EndPointCaps != 0 && VcomStatusPipeInUse(Extension);
}

NTSTATUS VcomBindPipe(PDEVICE_OBJECT DeviceObject, PVCOM_PIPE Pipe)
{
    return VcomOpenClosePipe(DeviceObject, &Pipe->FileObject, TRUE);
}

NTSTATUS VcomUnbindPipe(PDEVICE_OBJECT DeviceObject, PVCOM_PIPE Pipe)
{
    return VcomOpenClosePipe(DeviceObject, &Pipe->FileObject, FALSE);
}

// Binds the status pipe when the port has one. An interface without a third
// pipe answers STATUS_INVALID_HANDLE: the port goes on without status
// polling, for the rest of the device object's life.
NTSTATUS VcomBindStatusPipe(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (!VcomStatusPipeOpened(extension)) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = VcomBindPipe(DeviceObject, &extension->StatusPipe);
    if (NT_SUCCESS(status)) {
        return status;
    }
    extension->CtlPollPeriod = -1;
    return status == STATUS_INVALID_HANDLE ? STATUS_SUCCESS : status;
}

// Transmit, receive and status pipe in that order; on failure the pipes
// bound so far are let go again.
NTSTATUS VcomBindPipes(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    NTSTATUS status = VcomBindPipe(DeviceObject, &extension->TxPipe);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = VcomBindPipe(DeviceObject, &extension->RxPipe);
    if (!NT_SUCCESS(status)) {
        VcomUnbindPipe(DeviceObject, &extension->TxPipe);
        return status;
    }
    status = VcomBindStatusPipe(DeviceObject);
    if (!NT_SUCCESS(status)) {
        VcomUnbindPipe(DeviceObject, &extension->RxPipe);
        VcomUnbindPipe(DeviceObject, &extension->TxPipe);
    }
    return status;
}

// The status of the last pipe let go.
NTSTATUS VcomUnbindPipes(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    VcomUnbindPipe(DeviceObject, &extension->TxPipe);
    NTSTATUS status = VcomUnbindPipe(DeviceObject, &extension->RxPipe);
    if (VcomStatusPipeOpened(extension)) {
        status = VcomUnbindPipe(DeviceObject, &extension->StatusPipe);
    }
    return status;
}

// The state a fresh handle starts from, once the receive ring exists; the
// engines are marked stopped so that their starts begin new chains.
void VcomResetOpenState(PVCOM_DEVICE_EXTENSION Extension)
{
    Extension->HandFlow.XonLimit = Extension->RxRing.Size / 2;
    Extension->HandFlow.XoffLimit = Extension->RxRing.Size / 8;
    Extension->PendingEvents = 0;
    Extension->WaitOnMaskIrp = NULL;
    Extension->ModemStatus = 0;
    Extension->CommStatus.AmountInInQueue = 0;
    Extension->CommStatus.AmountInOutQueue = 0;
    Extension->ModemControl = VCOM_MCR_OPEN;
    Extension->RxStopped = TRUE;
    Extension->StatusStopped = TRUE;
    KeInitializeEvent(&Extension->RxStoppedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Extension->StatusStoppedEvent, NotificationEvent, FALSE);
}

void VcomResetPipes(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    VcomResetPipe(DeviceObject, &extension->TxPipe.FileObject);
    VcomResetPipe(DeviceObject, &extension->RxPipe.FileObject);
    if (VcomStatusPipeInUse(extension)) {
        VcomResetPipe(DeviceObject, &extension->StatusPipe.FileObject);
    }
}

ULONG VcomPacketSizeOf(PDEVICE_OBJECT DeviceObject, PVCOM_PIPE Pipe)
{
    ULONG size = 0;
    if (!NT_SUCCESS(VcomGetMaxPacketSize(DeviceObject, &Pipe->FileObject, &size)) || size == 0) {
        return VCOM_DEFAULT_PACKET_SIZE;
    }
    return size;
}

// The packet sizes of both data pipes, and the transfer sizes fitted to them.
void VcomFitToPackets(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    extension->TxMaxPacketSize = VcomPacketSizeOf(DeviceObject, &extension->TxPipe);
    extension->TxKickThreshold = VcomFitToPacketSize(extension->TxKickThreshold, extension->TxMaxPacketSize);
    extension->RxMaxPacketSize = VcomPacketSizeOf(DeviceObject, &extension->RxPipe);
    extension->RxReqSize = VcomFitToPacketSize(extension->RxReqSize, extension->RxMaxPacketSize);
}

// Enables the device's serial port with RTS and DTR on; results ignored:
// a device that refuses still moves data.
void VcomEnableDevicePort(PDEVICE_OBJECT DeviceObject)
{
    VcomSendPortEnable(DeviceObject, TRUE);
    VcomExtension(DeviceObject)->ModemControl = VCOM_MCR_OPEN;
    VcomSendModemControl(DeviceObject);
}

// Ring, state, transfer buffer: what the engines need before they start.
NTSTATUS VcomPrepareBuffers(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    extension->RxBufferSize = VCOM_DEFAULT_QUEUE_SIZE;
    extension->TxQueueSize = VCOM_DEFAULT_QUEUE_SIZE;
    NTSTATUS status = VcomAllocateRxRing(DeviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    VcomResetOpenState(extension);
    VcomResetPipes(DeviceObject);
    VcomFitToPackets(DeviceObject);
    status = VcomAllocateRxTransferBuffer(DeviceObject);
    if (!NT_SUCCESS(status)) {
        VcomFreeRxRing(DeviceObject);
    }
    return status;
}

NTSTATUS VcomCompleteHandleRequest(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// The remove lock is taken first: once removal has begun waiting on it, no
// new handle can appear that removal would not wait for. It is the handle's
// acquisition and is given back if the open fails.
NTSTATUS VcomCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (!NT_SUCCESS(IoAcquireRemoveLock(&extension->RemoveLock, DeviceObject))) {
        return VcomCompleteHandleRequest(Irp, STATUS_DELETE_PENDING);
    }
    if (InterlockedIncrement(&extension->OpenCount) > 1) {
        InterlockedDecrement(&extension->OpenCount);
        IoReleaseRemoveLock(&extension->RemoveLock, DeviceObject);
        return VcomCompleteHandleRequest(Irp, STATUS_ACCESS_DENIED);
    }
    VcomLockPort(DeviceObject);
    const NTSTATUS status = VcomOpenPort(DeviceObject);
    if (NT_SUCCESS(status)) {
        VcomStartTransmit(DeviceObject);
    } else {
        // Under the lock: a power-up waiting for it must find the port closed.
        InterlockedDecrement(&extension->OpenCount);
    }
    VcomUnlockPort(DeviceObject);
    if (!NT_SUCCESS(status)) {
        IoReleaseRemoveLock(&extension->RemoveLock, DeviceObject);
    }
    return VcomCompleteHandleRequest(Irp, status);
}

NTSTATUS VcomClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    VcomLockPort(DeviceObject);
    VcomStopTransmit(DeviceObject);
    const NTSTATUS status = VcomClosePort(DeviceObject);
    // Under the lock: a power-up waiting for it must find the port closed,
    // or it would start the engines on unbound pipes.
    InterlockedDecrement(&extension->OpenCount);
    VcomUnlockPort(DeviceObject);
    // Last: a removal waiting on the lock may delete the device from here on.
    IoReleaseRemoveLock(&extension->RemoveLock, DeviceObject);
    return VcomCompleteHandleRequest(Irp, status);
}

}  // namespace

NTSTATUS VcomCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_CREATE) {
        return VcomCreate(DeviceObject, Irp);
    }
    return VcomClose(DeviceObject, Irp);
}

NTSTATUS VcomOpenPort(PDEVICE_OBJECT DeviceObject)
{
    NTSTATUS status = VcomBindPipes(DeviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = VcomPrepareBuffers(DeviceObject);
    if (!NT_SUCCESS(status)) {
        VcomUnbindPipes(DeviceObject);
        return status;
    }
    VcomEnableDevicePort(DeviceObject);
    // Refused starts (the device powered down, say) are made at the next
    // return to D0.
    VcomStartReceive(DeviceObject);
    VcomReadInitialStatus(DeviceObject);
    VcomStartStatusPolling(DeviceObject);
    return STATUS_SUCCESS;
}

NTSTATUS VcomClosePort(PDEVICE_OBJECT DeviceObject)
{
    VcomStopEngines(DeviceObject);
    VcomPurgeReads(DeviceObject);
    // A wait that arrived after cleanup would otherwise outlive the handle.
    VcomCompletePendingWait(DeviceObject);
    VcomFreeRxRing(DeviceObject);
    VcomSendPortEnable(DeviceObject, FALSE);
    const NTSTATUS status = VcomUnbindPipes(DeviceObject);
    // After the engines have stopped: no link of the receive chain is left
    // to fill it.
    VcomFreeRxTransferBuffer(DeviceObject);
    return status;
}
