// The queue sizes an application asks for. The receive ring grows to the
// size asked and never shrinks, keeping its bytes; the transmit size is
// only recorded and reported, the transmit ring keeps its own.
#include "vcom_routines.h"

namespace {

// With the receive engine stopped, so that no delivery lands in storage
// being replaced. A port that is not open has no ring to grow: the open
// sizes the ring afresh, and storage made now would be overwritten and
// lost there. The status of a growth that failed; the old ring stays.
NTSTATUS VcomGrowRxRing(PVCOM_DEVICE_EXTENSION Extension, ULONG InSize)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (Extension->RxRing.Data != NULL && InSize > Extension->RxRing.Size) {
        status = VcomRingResize(&Extension->RxRing, InSize);
    }
    if (Extension->RxRing.Data != NULL) {
        Extension->RxBufferSize = Extension->RxRing.Size;
    }
    return status;
}

}  // namespace

// Under the port's lock: the engine stopped here must not be restarted
// behind an open, close or power change that is halfway through.
NTSTATUS VcomSetQueueSize(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    SERIAL_QUEUE_SIZE input;
    if (!VcomTakeInput(Irp, &input, sizeof(input))) {
        return VcomCompleteControl(Irp, STATUS_INVALID_PARAMETER);
    }
    VcomLockPort(DeviceObject);
    NTSTATUS status = VcomStopReceive(DeviceObject);
    if (NT_SUCCESS(status)) {
        status = VcomGrowRxRing(extension, input.InSize);
        extension->TxQueueSize = input.OutSize;
        // Reception resumes also after a failed growth, on the old ring; a
        // port without a transfer buffer (not open) or powered down stays
        // idle, and a start's refusal is not the request's concern.
        VcomStartReceive(DeviceObject);
    }
    VcomUnlockPort(DeviceObject);
    return VcomCompleteControl(Irp, status);
}
