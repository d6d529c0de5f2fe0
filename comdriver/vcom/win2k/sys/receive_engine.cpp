// The receive engine: one bulk-in read or one armed timer at a time moves
// the bytes the device sends into RxRing. Each link of the chain (the read's
// completion routine, the timer's DPC) decides on the next one, so the
// chain's own fields need no lock: only one link runs at a time.
#include "vcom_routines.h"

#include <cstring>

namespace {

// The chain's pauses in milliseconds: after a delivery the ring could not
// take whole while RxPollPeriod is 0, and between looks at held bytes or a
// closed gate.
constexpr ULONG VCOM_RX_RETRY_AFTER_DELIVERY = 5;
constexpr ULONG VCOM_RX_RETRY_PERIOD = 10;
constexpr ULONG VCOM_RX_FULL_PERCENT = 80;

NTSTATUS VcomReceiveComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

void VcomArmReceiveTimer(PVCOM_DEVICE_EXTENSION Extension, ULONG Milliseconds)
{
    KeSetTimer(&Extension->RxPollTimer, VcomRelativeDueTime(Milliseconds), &Extension->RxPollDpc);
}

BOOLEAN VcomRingAtLeast80Full(PVCOM_DEVICE_EXTENSION Extension)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Extension->RxRing.Lock, &oldIrql);
    const ULONG percent = VcomRingFillPercent(&Extension->RxRing);
    KeReleaseSpinLock(&Extension->RxRing.Lock, oldIrql);
    return percent >= VCOM_RX_FULL_PERCENT;
}

// Moves as many held bytes as the ring takes, oldest first, and applies the
// closing rule; the number moved. *Events gets SERIAL_EV_RXFLAG when the
// moved bytes hold the event character.
ULONG VcomMoveHeldBytes(PVCOM_DEVICE_EXTENSION Extension, PULONG Events)
{
    const PUCHAR source =
        Extension->RxTransferBuffer + Extension->RxTransferLength - Extension->RxTransferRemaining;
    const ULONG moved = VcomRingPut(&Extension->RxRing, source, Extension->RxTransferRemaining);
    Extension->RxTransferRemaining -= moved;
    VcomCloseReceiveGateIfFull(Extension);
    if (moved > 0 && std::memchr(source, Extension->Chars.EventChar, moved) != NULL) {
        *Events |= SERIAL_EV_RXFLAG;
    }
    return moved;
}

NTSTATUS VcomSubmitReceiveRead(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (extension->RxStopped) {
        KeSetEvent(&extension->RxStoppedEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_CANCELLED;
    }
    if (extension->Removed || extension->SurpriseRemoved) {
        KeSetEvent(&extension->RxStoppedEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_DELETE_PENDING;
    }
    return VcomSubmitPipeRead(DeviceObject, extension->RxTransferBuffer, extension->RxReqSize, &extension->RxPipe,
                              VcomReceiveComplete, &extension->RxStoppedEvent);
}

// The next link after a delivery of data: a read at once when everything
// fitted and the gate is open, else the timer.
void VcomContinueAfterDelivery(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (extension->RxPollPeriod != 0) {
        VcomArmReceiveTimer(extension, extension->RxPollPeriod);
    } else if (extension->RxTransferRemaining == 0 && extension->RxAccepting) {
        VcomSubmitReceiveRead(DeviceObject);
    } else {
        VcomArmReceiveTimer(extension, VCOM_RX_RETRY_AFTER_DELIVERY);
    }
}

// A delivery of Length bytes in the transfer buffer: reported, moved into
// the ring as far as the gate and the room allow, handed to the read path.
void VcomTakeDelivery(PDEVICE_OBJECT DeviceObject, ULONG Length)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    // Reported before the bytes enter, so that nobody finds them in the
    // ring without the event; the fill level is the one before this delivery.
    VcomReportEvents(DeviceObject, SERIAL_EV_RXCHAR | (VcomRingAtLeast80Full(extension) ? SERIAL_EV_RX80FULL : 0));
    extension->RxTransferLength = Length;
    extension->RxTransferRemaining = Length;
    ULONG flag = 0;
    if (extension->RxAccepting) {
        VcomMoveHeldBytes(extension, &flag);
        VcomReportEvents(DeviceObject, flag);
    }
    VcomFillCurrentRead(DeviceObject);
    VcomSignalWaitEvents(DeviceObject);
    VcomContinueAfterDelivery(DeviceObject);
}

// Bytes of a read that ends the chain stay held in the transfer buffer, so
// that the next start moves them into the ring before anything newer.
void VcomHoldDelivery(PVCOM_DEVICE_EXTENSION Extension, ULONG Length)
{
    if (Length > 0) {
        Extension->RxTransferLength = Length;
        Extension->RxTransferRemaining = Length;
    }
}

NTSTATUS VcomReceiveComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);  // none: the port allocated the request itself
    PDEVICE_OBJECT port = static_cast<PDEVICE_OBJECT>(Context);
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(port);
    const NTSTATUS status = Irp->IoStatus.Status;
    const ULONG length = static_cast<ULONG>(Irp->IoStatus.Information);
    extension->PerfStats.ReceivedCount += length;
    extension->WmiPerfData.ReceivedCount += length;
    VcomFreePipeRead(Irp);
    if ((!NT_SUCCESS(status) && status != STATUS_CANCELLED) || extension->RxStopped) {
        VcomHoldDelivery(extension, length);
        // The stopper may free the transfer buffer once this is set.
        KeSetEvent(&extension->RxStoppedEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (length > 0) {
        VcomTakeDelivery(port, length);
    } else {
        VcomArmReceiveTimer(extension, extension->RxPollPeriod == 0 ? 0 : VCOM_RX_RETRY_PERIOD);
    }
    // The port built the request and has freed it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// The timer link: moves held bytes while the gate is open, lets the read
// path drain the ring, and reads again once nothing is held.
void VcomReceiveDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    PDEVICE_OBJECT port = static_cast<PDEVICE_OBJECT>(DeferredContext);
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(port);
    if (extension->RxStopped || extension->Removed || extension->SurpriseRemoved) {
        KeSetEvent(&extension->RxStoppedEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    if (extension->RxTransferRemaining > 0 && extension->RxAccepting) {
        ULONG events = SERIAL_EV_RXCHAR;
        if (VcomMoveHeldBytes(extension, &events) > 0) {
            // The fill level after this move.
            if (VcomRingAtLeast80Full(extension)) {
                events |= SERIAL_EV_RX80FULL;
            }
            VcomReportEvents(port, events);
        }
    }
    VcomFillCurrentRead(port);
    VcomSignalWaitEvents(port);
    if (extension->RxTransferRemaining == 0 && extension->RxAccepting) {
        VcomSubmitReceiveRead(port);
    } else {
        VcomArmReceiveTimer(extension, VCOM_RX_RETRY_PERIOD);
    }
}

NTSTATUS VcomStartReceive(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (!extension->RxStopped) {
        return STATUS_SUCCESS;
    }
    if (extension->RxTransferBuffer == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (extension->PowerState == VcomPowerDown) {
        return STATUS_POWER_STATE_INVALID;
    }
    KeClearEvent(&extension->RxStoppedEvent);
    extension->RxStopped = FALSE;
    if (extension->RxTransferRemaining > 0) {
        // Bytes held from before the stop go first: a read now would
        // overwrite them. The timer link moves them at once.
        VcomArmReceiveTimer(extension, 0);
        return STATUS_SUCCESS;
    }
    return VcomSubmitReceiveRead(DeviceObject);
}

NTSTATUS VcomStopReceive(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (extension->RxStopped) {
        return STATUS_SUCCESS;
    }
    extension->RxStopped = TRUE;
    // The outstanding bulk-in read comes back cancelled and its completion
    // ends the chain; a chain between reads ends at its timer's next expiry.
    // A link that was already past its look at RxStopped can still send a
    // read, which reaches the pipe after the abort and would stay
    // outstanding: the abort is repeated until the chain has ended.
    LARGE_INTEGER period = VcomRelativeDueTime(VCOM_RX_RETRY_PERIOD);
    NTSTATUS status;
    do {
        VcomAbortPipe(DeviceObject, &extension->RxPipe.FileObject);
        status = KeWaitForSingleObject(&extension->RxStoppedEvent, Executive, KernelMode, FALSE, &period);
    } while (status == STATUS_TIMEOUT);
    VcomResetPipe(DeviceObject, &extension->RxPipe.FileObject);
    return status;
}

NTSTATUS VcomStopEngines(PDEVICE_OBJECT DeviceObject)
{
    VcomStopReceive(DeviceObject);
    VcomStopStatusPolling(DeviceObject);
    return STATUS_SUCCESS;
}
