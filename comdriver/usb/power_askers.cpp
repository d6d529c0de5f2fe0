// The references a power-down drain does not wait for. The device request in
// the worker holds one of its own. Every party waiting for a device power
// request of this driver (a system request, or a client's power request)
// holds one more, and all of them wait behind the request in the worker: the
// power manager hands this device one device request at a time. So the
// worker releases its own reference and one for each waiting party, and a
// party that starts to wait during the drain gives up its reference to the
// worker at once; the drain then waits, as any drain does, until only the
// base reference is left.
//
// Counting the parties instead of assuming exactly one also keeps the worker
// from releasing a reference nobody holds when the request in it was asked
// for by someone else: then no party of this driver may be waiting at all.
#include "udv_routines.h"

void UdvBeginDevicePowerWait(PDEVICE_OBJECT DeviceObject)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    KIRQL oldIrql;
    KeAcquireSpinLock(&extension->IoCountLock, &oldIrql);
    InterlockedIncrement(&extension->DevicePowerAskers);
    if (extension->PowerDownDraining) {
        // It will wait behind the request being drained for.
        UdvIoDecrementLocked(extension);
    }
    KeReleaseSpinLock(&extension->IoCountLock, oldIrql);
}

void UdvEndDevicePowerWait(PDEVICE_OBJECT DeviceObject)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    KIRQL oldIrql;
    KeAcquireSpinLock(&extension->IoCountLock, &oldIrql);
    InterlockedDecrement(&extension->DevicePowerAskers);
    if (extension->PowerDownDraining) {
        // Its reference is back with it, and it releases it itself.
        UdvIoIncrementLocked(extension);
    }
    KeReleaseSpinLock(&extension->IoCountLock, oldIrql);
}

void UdvReleasePowerDownReferences(PDEVICE_OBJECT DeviceObject)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    KIRQL oldIrql;
    KeAcquireSpinLock(&extension->IoCountLock, &oldIrql);
    extension->PowerDownDraining = TRUE;
    UdvIoDecrementLocked(extension);
    for (LONG party = 0; party < extension->DevicePowerAskers; ++party) {
        UdvIoDecrementLocked(extension);
    }
    KeReleaseSpinLock(&extension->IoCountLock, oldIrql);
}

void UdvWaitForPowerDown(PDEVICE_OBJECT DeviceObject)
{
    KeWaitForSingleObject(&UdvExtension(DeviceObject)->PowerDownIdle, Executive, KernelMode, FALSE, NULL);
}

void UdvRetakePowerDownReferences(PDEVICE_OBJECT DeviceObject)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    KIRQL oldIrql;
    KeAcquireSpinLock(&extension->IoCountLock, &oldIrql);
    UdvIoIncrementLocked(extension);
    for (LONG party = 0; party < extension->DevicePowerAskers; ++party) {
        UdvIoIncrementLocked(extension);
    }
    extension->PowerDownDraining = FALSE;
    KeReleaseSpinLock(&extension->IoCountLock, oldIrql);
}
