// The receive engine's buffers: the receive ring with its gate, and the
// transfer buffer that every bulk-in read fills.
#include "vcom_routines.h"

#include <cstring>

// Closes the gate once the free room in the ring is at or below XoffLimit. For example, Size 4096
// and Count 4000 leave 96 bytes of room, so an XoffLimit of 100 clears RxAccepting and the engine
// stops moving bytes in. Every gate change here happens under the ring's own lock.
void VcomCloseReceiveGateIfFull(PVCOM_DEVICE_EXTENSION Extension)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Extension->RxRing.Lock, &oldIrql);
    if (Extension->RxRing.Size - Extension->RxRing.Count <= Extension->HandFlow.XoffLimit) {
        Extension->RxAccepting = FALSE;
    }
    KeReleaseSpinLock(&Extension->RxRing.Lock, oldIrql);
}

// Only ever opens the gate, once Count has fallen to XonLimit or below; a gate that is open stays
// open.
void VcomOpenReceiveGateIfDrained(PVCOM_DEVICE_EXTENSION Extension)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Extension->RxRing.Lock, &oldIrql);
    if (Extension->RxRing.Count <= Extension->HandFlow.XonLimit) {
        Extension->RxAccepting = TRUE;
    }
    KeReleaseSpinLock(&Extension->RxRing.Lock, oldIrql);
}

NTSTATUS VcomAllocateRxRing(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    // A zero size on either side refuses the open before any storage is made.
    if (extension->RxBufferSize == 0 || extension->TxQueueSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = VcomRingAllocate(&extension->RxRing, extension->RxBufferSize);
    if (NT_SUCCESS(status)) {
        KIRQL oldIrql;
        KeAcquireSpinLock(&extension->RxRing.Lock, &oldIrql);
        // The fresh ring is empty, so it accepts bytes whatever the gate was before.
        extension->RxAccepting = TRUE;
        KeReleaseSpinLock(&extension->RxRing.Lock, oldIrql);
    }
    return status;
}

void VcomClearRxRing(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    VcomRingClear(&extension->RxRing);
    // Emptying the ring lets a gate that was closed for fullness reopen.
    VcomOpenReceiveGateIfDrained(extension);
}

void VcomFreeRxRing(PDEVICE_OBJECT DeviceObject)
{
    VcomRingFree(&VcomExtension(DeviceObject)->RxRing);
}

NTSTATUS VcomAllocateRxTransferBuffer(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    // Sized by RxReqSize, the length that each bulk-in read asks for.
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, extension->RxReqSize, VCOM_TAG_OPEN));
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(buffer, 0, extension->RxReqSize);
    extension->RxTransferBuffer = buffer;
    // A new buffer holds nothing yet: counts left from an earlier open would
    // have the chain move stale bytes into the ring.
    extension->RxTransferLength = 0;
    extension->RxTransferRemaining = 0;
    return STATUS_SUCCESS;
}

void VcomFreeRxTransferBuffer(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (extension->RxTransferBuffer != NULL) {
        ExFreePoolWithTag(extension->RxTransferBuffer, VCOM_TAG_OPEN);
    }
    // The pointer and counts are reset even when nothing was freed, so bytes held for the chain
    // are dropped with the buffer and a second call finds NULL.
    extension->RxTransferBuffer = NULL;
    extension->RxTransferLength = 0;
    extension->RxTransferRemaining = 0;
}
