// Power requests. This driver does not apply a power policy of its own yet:
// every power request goes down to the bus driver as it came.
#include "udv_routines.h"

NTSTATUS UdvDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    const NTSTATUS status = PoCallDriver(UdvExtension(DeviceObject)->LowerDeviceObject, Irp);
    UdvIoDecrement(DeviceObject);
    return status;
}

// Wake-up arming belongs to the power policy, which this driver does not
// apply yet: a device that announces remote wake-up starts without it, and
// nothing is requested.
NTSTATUS UdvArmWaitWake(PUDV_DEVICE_EXTENSION Extension)
{
    UNREFERENCED_PARAMETER(Extension);
    return STATUS_NOT_SUPPORTED;
}

void UdvDisarmWaitWake(PUDV_DEVICE_EXTENSION Extension)
{
    InterlockedExchange(&Extension->WaitWakeDisarmed, 1);
}
