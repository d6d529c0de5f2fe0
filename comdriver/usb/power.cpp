// Power requests by minor code. This driver owns the power policy of the
// stack: system requests become device requests for the state the
// capabilities map them to (power_system.cpp), device requests drain and
// reopen pipe traffic (power_device.cpp, power_down.cpp), and wake-up is
// kept armed while the configuration announces it (wait_wake.cpp).
//
// Power requests are handled in every Plug and Play state: there is no
// admission test here.
#include "udv_routines.h"

namespace {

// Minor codes this driver has no part in go down as they came.
NTSTATUS UdvPassPowerDown(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoCopyCurrentIrpStackLocationToNext(Irp);
    PoStartNextPowerIrp(Irp);
    const NTSTATUS status = PoCallDriver(UdvExtension(DeviceObject)->LowerDeviceObject, Irp);
    UdvIoDecrement(DeviceObject);
    return status;
}

}  // namespace

NTSTATUS UdvDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    switch (location->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        return UdvDispatchWaitWake(DeviceObject, Irp);
    case IRP_MN_QUERY_POWER:
        // The handlers may finish the request before they return; it is
        // marked pending first, so the caller waits for its completion.
        IoMarkIrpPending(Irp);
        if (location->Parameters.Power.Type == SystemPowerState) {
            UdvQuerySystemPower(DeviceObject, Irp);
        } else {
            UdvQueryDevicePower(DeviceObject, Irp);
        }
        return STATUS_PENDING;
    case IRP_MN_SET_POWER:
        IoMarkIrpPending(Irp);
        if (location->Parameters.Power.Type == SystemPowerState) {
            UdvSetSystemPower(DeviceObject, Irp);
        } else {
            UdvSetDevicePower(DeviceObject, Irp);
        }
        return STATUS_PENDING;
    default:
        return UdvPassPowerDown(DeviceObject, Irp);
    }
}
