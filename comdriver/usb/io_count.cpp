// The outstanding-request count with its two events, the admission test,
// and the writes of the Plug and Play flags.
#include "udv_routines.h"

void UdvIoIncrementLocked(PUDV_DEVICE_EXTENSION Extension)
{
    if (InterlockedIncrement(&Extension->OutstandingIo) == 2) {
        // A request besides the base reference is in flight again.
        KeClearEvent(&Extension->StopEvent);
    }
}

LONG UdvIoDecrementLocked(PUDV_DEVICE_EXTENSION Extension)
{
    const LONG result = InterlockedDecrement(&Extension->OutstandingIo);
    if (result == 1) {
        KeSetEvent(&Extension->StopEvent, 0, FALSE);
    }
    if (result == 0) {
        KeSetEvent(&Extension->RemoveEvent, 0, FALSE);
    }
    return result;
}

void UdvIoIncrement(PDEVICE_OBJECT DeviceObject)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    KIRQL oldIrql;
    KeAcquireSpinLock(&extension->IoCountLock, &oldIrql);
    UdvIoIncrementLocked(extension);
    KeReleaseSpinLock(&extension->IoCountLock, oldIrql);
}

LONG UdvIoDecrement(PDEVICE_OBJECT DeviceObject)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    KIRQL oldIrql;
    KeAcquireSpinLock(&extension->IoCountLock, &oldIrql);
    const LONG result = UdvIoDecrementLocked(extension);
    KeReleaseSpinLock(&extension->IoCountLock, oldIrql);
    return result;
}

// The flags are read without StateLock: a request that passes just before a
// flag changes is waited for through its reference.
BOOLEAN UdvCanAcceptRequests(PDEVICE_OBJECT DeviceObject)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    return !extension->Removed && extension->DeviceStarted && !extension->QueryRemovePending &&
           !extension->QueryStopPending;
}

BOOLEAN UdvCanAcceptPipeRelease(PDEVICE_OBJECT DeviceObject)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    return !extension->Removed && extension->DeviceStarted;
}

void UdvSetFlag(PUDV_DEVICE_EXTENSION Extension, BOOLEAN* Flag, BOOLEAN Value)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Extension->StateLock, &oldIrql);
    *Flag = Value;
    KeReleaseSpinLock(&Extension->StateLock, oldIrql);
}

void UdvSetIoState(PUDV_DEVICE_EXTENSION Extension, ULONG IoState)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Extension->StateLock, &oldIrql);
    Extension->IoState = IoState;
    KeReleaseSpinLock(&Extension->StateLock, oldIrql);
}
