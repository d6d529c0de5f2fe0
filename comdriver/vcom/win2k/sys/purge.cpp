// The purge request: each bit of its mask acts on its own, in a fixed
// order, receive side first.
#include "vcom_routines.h"

namespace {

// Stops the transmitter, cancels every pending write and leaves the
// transmitter as it found it: a purge on a port being cleaned up, closed
// or powered down must not let writes through again. Under the port's lock,
// so that the state it restores is not one another holder is changing.
void VcomAbortTransmit(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    VcomLockPort(DeviceObject);
    const BOOLEAN wasStopped = extension->TxStopped;
    VcomStopTransmit(DeviceObject);
    VcomPurgeWrites(DeviceObject);
    if (!wasStopped) {
        VcomStartTransmit(DeviceObject);
    }
    VcomUnlockPort(DeviceObject);
}

}  // namespace

NTSTATUS VcomPurge(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ULONG mask;
    if (!VcomTakeInput(Irp, &mask, sizeof(mask))) {
        return VcomCompleteControl(Irp, STATUS_INVALID_PARAMETER);
    }
    if ((mask & SERIAL_PURGE_RXABORT) != 0) {
        VcomPurgeReads(DeviceObject);
    }
    if ((mask & SERIAL_PURGE_RXCLEAR) != 0) {
        VcomClearRxRing(DeviceObject);
    }
    if ((mask & SERIAL_PURGE_TXABORT) != 0) {
        VcomAbortTransmit(DeviceObject);
    }
    if ((mask & SERIAL_PURGE_TXCLEAR) != 0) {
        VcomClearTxRing(DeviceObject);
    }
    return VcomCompleteControl(Irp, STATUS_SUCCESS);
}
