// Cleanup, when the application lets go of its handle: the engines stop and
// every request still pending ends; the pipes stay bound until the close.
// Flush: waits, for at most 30 seconds, until the transmit side has sent
// what it holds.
#include "vcom_routines.h"

namespace {

// How long a flush waits at most, in 100-ns units; and between its looks at
// the transmit ring in the buffered mode.
constexpr LONGLONG VCOM_FLUSH_LIMIT = 30LL * 1000 * 10000;
constexpr ULONG VCOM_FLUSH_LOOK_PERIOD_MS = 10;

// Whether the buffered mode still has bytes to send. A transfer takes the
// ring's bytes into the staging buffer as it goes down, and the rest of a
// large write enters the ring only when that transfer completes: against a
// device that takes nothing the ring is empty while everything waits, so
// the transfer in flight counts as well.
BOOLEAN VcomTransmitterHoldsBytes(PVCOM_DEVICE_EXTENSION Extension)
{
    return Extension->TxRing.Count != 0 || Extension->TxTransferBusy != 0;
}

// The buffered mode: polls, since no event tells when the engine has sent
// everything.
void VcomWaitForEmptyTxRing(PVCOM_DEVICE_EXTENSION Extension)
{
    LARGE_INTEGER start;
    KeQuerySystemTime(&start);
    KTIMER timer;
    KeInitializeTimer(&timer);
    const LARGE_INTEGER period = VcomRelativeDueTime(VCOM_FLUSH_LOOK_PERIOD_MS);
    for (;;) {
        if (!VcomTransmitterHoldsBytes(Extension)) {
            return;
        }
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        if (now.QuadPart - start.QuadPart > VCOM_FLUSH_LIMIT) {
            return;
        }
        KeSetTimer(&timer, period, NULL);
        KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, NULL);
    }
}

// The direct mode: TxIdleEvent is signalled while no write is in flight.
void VcomWaitForIdleTransmitter(PVCOM_DEVICE_EXTENSION Extension)
{
    LARGE_INTEGER limit;
    limit.QuadPart = -VCOM_FLUSH_LIMIT;
    KeWaitForSingleObject(&Extension->TxIdleEvent, Executive, KernelMode, FALSE, &limit);
}

}  // namespace

NTSTATUS VcomCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    VcomLockPort(DeviceObject);
    VcomStopEngines(DeviceObject);
    VcomPurgeReads(DeviceObject);
    VcomStopTransmit(DeviceObject);
    VcomPurgeWrites(DeviceObject);
    // Unsent bytes of the buffered mode go with the handle.
    VcomClearTxRing(DeviceObject);
    VcomCompletePendingWait(DeviceObject);
    VcomUnlockPort(DeviceObject);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS VcomFlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (extension->TxAsync != 0) {
        VcomWaitForEmptyTxRing(extension);
    } else {
        VcomWaitForIdleTransmitter(extension);
    }
    // Also after the 30 seconds: the flush has waited as long as it waits.
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_SERIAL_INCREMENT);
    return STATUS_SUCCESS;
}
