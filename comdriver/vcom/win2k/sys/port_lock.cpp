// The per-port passive lock and the engine steps that run under it. An
// engine's start and stop each take several requests to the device below;
// two of them interleaving (a close stopping the receive engine while a
// power-up starts it) would leave a chain running on a closed pipe or two
// chains on one transfer buffer. The lock is a synchronization event,
// signalled while free: waiting on it takes it, setting it hands it on.
#include "vcom_routines.h"

void VcomLockPort(PDEVICE_OBJECT DeviceObject)
{
    KeWaitForSingleObject(&VcomExtension(DeviceObject)->PortLock, Executive, KernelMode, FALSE, NULL);
}

void VcomUnlockPort(PDEVICE_OBJECT DeviceObject)
{
    KeSetEvent(&VcomExtension(DeviceObject)->PortLock, IO_NO_INCREMENT, FALSE);
}

BOOLEAN VcomTryLockPort(PDEVICE_OBJECT DeviceObject)
{
    LARGE_INTEGER now;
    now.QuadPart = 0;
    return KeWaitForSingleObject(&VcomExtension(DeviceObject)->PortLock, Executive, KernelMode, FALSE, &now) ==
           STATUS_SUCCESS;
}

NTSTATUS VcomRestartReceiveIfIdle(PDEVICE_OBJECT DeviceObject)
{
    // A stop in progress has set RxStopped and waits for the old chain to
    // end; a start from here would clear its event and begin a second chain
    // beside the one still running.
    if (!VcomTryLockPort(DeviceObject)) {
        return STATUS_DEVICE_BUSY;
    }
    // A pending query-remove holds the engines stopped until its cancel.
    const NTSTATUS status =
        VcomExtension(DeviceObject)->EnginesHeldForQuery ? STATUS_DEVICE_BUSY : VcomStartReceive(DeviceObject);
    VcomUnlockPort(DeviceObject);
    return status;
}

void VcomStopAllEngines(PDEVICE_OBJECT DeviceObject)
{
    VcomStopEngines(DeviceObject);
    VcomStopTransmit(DeviceObject);
}

void VcomRestartEngines(PDEVICE_OBJECT DeviceObject)
{
    // A chain that ended on a refused request has RxStopped clear: the stop
    // makes it a stopped chain again, which the start can begin anew.
    VcomStopEngines(DeviceObject);
    VcomStartReceive(DeviceObject);
    VcomStartStatusPolling(DeviceObject);
    VcomResumeTransmit(DeviceObject);
}

void VcomResumeTransmit(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    VcomStartTransmit(DeviceObject);
    if (extension->TxAsync != 0) {
        // The stop left a write partly in the ring and writes queued behind
        // it; only a transfer's completion feeds them, and none is in
        // flight: without this they would wait for ever.
        VcomFeedCurrentWrite(extension);
        VcomKickTransmit(extension);
    }
}
