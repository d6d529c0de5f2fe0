// Device power requests. D is the requested state, P the present one
// (DevicePowerState); a larger number is a lower-power state. Leaving D0
// closes IoState and drains pipe traffic first (power_down.cpp); a power-up
// is recorded once the lower drivers have done it, and reopens IoState when
// it reaches D0.
#include "udv_routines.h"

namespace {

DEVICE_POWER_STATE UdvRequestedState(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;
}

// Sends a device request down with UdvDevicePowerComplete, which records a
// set and releases the reference.
void UdvSendDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, UdvDevicePowerComplete, UdvExtension(DeviceObject), TRUE, TRUE, TRUE);
    PoCallDriver(UdvExtension(DeviceObject)->LowerDeviceObject, Irp);
}

// Ends a device request here with `Status`, or, when it is a success, lets
// the lower drivers have it as it is.
void UdvEndOrPassDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status)
{
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    if (NT_SUCCESS(Status)) {
        IoCopyCurrentIrpStackLocationToNext(Irp);
        PoCallDriver(UdvExtension(DeviceObject)->LowerDeviceObject, Irp);
    } else {
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    UdvIoDecrement(DeviceObject);
}

void UdvRecordDeviceState(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State)
{
    UdvExtension(DeviceObject)->DevicePowerState = State;
    POWER_STATE reported;
    reported.DeviceState = State;
    PoSetPowerState(DeviceObject, DevicePowerState, reported);
}

// The lower drivers have powered the device up: record the state, reopen
// pipe traffic at D0, and complete the request again.
void UdvFinishPowerUp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const DEVICE_POWER_STATE state = UdvRequestedState(Irp);
    UdvRecordDeviceState(DeviceObject, state);
    if (state == PowerDeviceD0) {
        UdvSetIoState(UdvExtension(DeviceObject), UDV_IO_READY);
    }
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    UdvIoDecrement(DeviceObject);
}

NTSTATUS UdvPowerUpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        PoStartNextPowerIrp(Irp);
        UdvIoDecrement(DeviceObject);
        return STATUS_SUCCESS;
    }
    UdvFinishPowerUp(DeviceObject, Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

void UdvQueryDevicePower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    const DEVICE_POWER_STATE requested = UdvRequestedState(Irp);
    if (extension->WaitWakeEnabled && requested > extension->DeviceCapabilities.DeviceWake) {
        // The device could not wake from there.
        UdvDisarmWaitWake(extension);
        UdvAbortOpenPipes(DeviceObject);
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Only a query for less power than the device has now announces a
    // power-down; a query for the present state or more changes nothing.
    if (requested > extension->DevicePowerState) {
        status = UdvBeginPowerDown(DeviceObject, Irp);
        if (status == STATUS_PENDING) {
            return;  // the worker passes the request on
        }
    }
    UdvEndOrPassDeviceRequest(DeviceObject, Irp, status);
}

void UdvSetDevicePower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    const DEVICE_POWER_STATE requested = UdvRequestedState(Irp);
    const DEVICE_POWER_STATE present = extension->DevicePowerState;
    if (requested < present) {
        // Powering up: the lower drivers first.
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, UdvPowerUpComplete, extension, TRUE, TRUE, TRUE);
        PoCallDriver(extension->LowerDeviceObject, Irp);
        return;
    }
    if (present == PowerDeviceD0 && requested > PowerDeviceD0) {
        const NTSTATUS status = UdvBeginPowerDown(DeviceObject, Irp);
        if (status != STATUS_PENDING) {
            UdvEndOrPassDeviceRequest(DeviceObject, Irp, status);
        }
        return;
    }
    if (present == PowerDeviceD0) {
        // D0 again: whatever closed pipe traffic (a query for a lower state
        // that was not followed) is over.
        UdvSetIoState(extension, UDV_IO_READY);
    }
    UdvSendDeviceRequest(DeviceObject, Irp);
}

NTSTATUS UdvDevicePowerComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
    if (NT_SUCCESS(Irp->IoStatus.Status) && IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_SET_POWER) {
        UdvRecordDeviceState(DeviceObject, UdvRequestedState(Irp));
    }
    PoStartNextPowerIrp(Irp);
    UdvIoDecrement(DeviceObject);
    return STATUS_SUCCESS;
}
