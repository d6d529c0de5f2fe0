// Power requests. zevusbdv below owns the device's power policy and asks
// for device states itself; the port only follows them: it stops its
// engines before the device leaves D0 and, with the port open, sets the
// device up again and restarts them once the device is back at D0. Both
// steps hold the port lock, so a power request that arrives during an open
// or a close waits for it to finish.
#include "vcom_routines.h"

namespace {

NTSTATUS VcomPassPowerRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(VcomExtension(DeviceObject)->LowerDeviceObject, Irp);
}

BOOLEAN VcomIsLowPowerState(DEVICE_POWER_STATE State)
{
    return State == PowerDeviceD1 || State == PowerDeviceD2 || State == PowerDeviceD3;
}

// A query for a low state stops the engines as well: once the device may
// leave D0, a transfer in flight could be cut off below at any moment.
NTSTATUS VcomPowerDownPort(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    VcomLockPort(DeviceObject);
    extension->PowerState = VcomPowerDown;
    VcomStopAllEngines(DeviceObject);
    VcomUnlockPort(DeviceObject);
    return VcomPassPowerRequest(DeviceObject, Irp);
}

// The device lost its settings with its power: it is enabled, gets RTS and
// DTR on and the current line settings, and the engines start; bytes the
// transmit ring held from before the power-down are dropped. Results of the
// commands are ignored: a device that refuses one still moves data.
void VcomRestorePortAfterD0(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    VcomLockPort(DeviceObject);
    extension->PowerState = VcomPowerWorking;
    // Looked at under the lock: an open or close that was under way when
    // the request came has finished.
    if (extension->OpenCount != 0) {
        VcomSendPortEnable(DeviceObject, TRUE);
        extension->ModemControl = VCOM_MCR_RTS | VCOM_MCR_DTR;
        VcomSendModemControl(DeviceObject);
        VcomApplyLineSettings(DeviceObject);
        VcomClearTxRing(DeviceObject);
    }
    // A pending query-remove holds the engines stopped; its cancel starts
    // them.
    if (extension->OpenCount != 0 && !extension->EnginesHeldForQuery) {
        VcomStartStatusPolling(DeviceObject);
        VcomStartReceive(DeviceObject);
        VcomResumeTransmit(DeviceObject);
    }
    VcomUnlockPort(DeviceObject);
}

// The port's commands need the device at D0: the request goes down first
// and the port acts once the drivers below have completed it.
NTSTATUS VcomPowerUpOpenPort(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, VcomSignalCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = PoCallDriver(VcomExtension(DeviceObject)->LowerDeviceObject, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }
    PoStartNextPowerIrp(Irp);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Also after a failed D0: the port tries to run rather than stay dead.
    VcomRestorePortAfterD0(DeviceObject);
    return status;
}

NTSTATUS VcomDevicePower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
    if (VcomIsLowPowerState(state)) {
        return VcomPowerDownPort(DeviceObject, Irp);
    }
    if (state == PowerDeviceD0 && stack->MinorFunction == IRP_MN_SET_POWER) {
        // An open under way has counted itself already; the power-up waits
        // for it on the port lock.
        if (extension->OpenCount != 0) {
            return VcomPowerUpOpenPort(DeviceObject, Irp);
        }
        extension->PowerState = VcomPowerWorking;
    }
    return VcomPassPowerRequest(DeviceObject, Irp);
}

}  // namespace

NTSTATUS VcomPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const BOOLEAN setOrQuery = stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER;
    if (setOrQuery && stack->Parameters.Power.Type == DevicePowerState) {
        return VcomDevicePower(DeviceObject, Irp);
    }
    return VcomPassPowerRequest(DeviceObject, Irp);
}
