// System power requests. The lower drivers see a system request first; once
// they have agreed, this driver asks for the device request (same minor
// code) for the state the capabilities map the system state to, and the
// system request completes only when that device request has finished, with
// its status.
#include "udv_routines.h"

namespace {

// The system request waiting for the device request it caused.
struct UDV_SYSTEM_POWER_CONTEXT {
    PDEVICE_OBJECT DeviceObject;
    PIRP SystemIrp;
};
using PUDV_SYSTEM_POWER_CONTEXT = UDV_SYSTEM_POWER_CONTEXT*;

BOOLEAN UdvIsDeviceState(DEVICE_POWER_STATE State)
{
    return State >= PowerDeviceD0 && State <= PowerDeviceD3;
}

// Ends the system request with `Status` and releases its reference.
void UdvFinishSystemRequest(PDEVICE_OBJECT DeviceObject, PIRP SystemIrp, NTSTATUS Status)
{
    PoStartNextPowerIrp(SystemIrp);
    SystemIrp->IoStatus.Status = Status;
    SystemIrp->IoStatus.Information = 0;
    IoCompleteRequest(SystemIrp, IO_NO_INCREMENT);
    UdvIoDecrement(DeviceObject);
}

// The device request has finished: the system request takes its status.
void UdvDeviceIrpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                      PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto* context = static_cast<PUDV_SYSTEM_POWER_CONTEXT>(Context);
    PDEVICE_OBJECT functionDevice = context->DeviceObject;
    PIRP systemIrp = context->SystemIrp;
    ExFreePoolWithTag(context, UDV_POOL_TAG);
    UdvEndDevicePowerWait(functionDevice);
    UdvFinishSystemRequest(functionDevice, systemIrp, IoStatus->Status);
}

// Asks for the device request that the system request in SystemIrp calls
// for; the system request stays pending until its callback.
void UdvRequestDeviceIrp(PDEVICE_OBJECT DeviceObject, PIRP SystemIrp)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(SystemIrp);
    POWER_STATE state;
    state.DeviceState = UdvDeviceStateFor(extension, location->Parameters.Power.State.SystemState);
    auto* context = static_cast<PUDV_SYSTEM_POWER_CONTEXT>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(UDV_SYSTEM_POWER_CONTEXT), UDV_POOL_TAG));
    if (context == NULL) {
        UdvFinishSystemRequest(DeviceObject, SystemIrp, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    context->DeviceObject = DeviceObject;
    context->SystemIrp = SystemIrp;
    // The system request's reference must not hold a power-down that the
    // device request waits behind.
    UdvBeginDevicePowerWait(DeviceObject);
    // Once asked for, the callback owns the context and the system request,
    // and may have finished both by the time this returns.
    const NTSTATUS status = PoRequestPowerIrp(extension->PhysicalDeviceObject, location->MinorFunction, state,
                                              UdvDeviceIrpDone, context, NULL);
    if (!NT_SUCCESS(status)) {
        UdvEndDevicePowerWait(DeviceObject);
        ExFreePoolWithTag(context, UDV_POOL_TAG);
        UdvFinishSystemRequest(DeviceObject, SystemIrp, status);
    }
}

NTSTATUS UdvSystemPowerComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        // Refused below: no device request is made.
        PoStartNextPowerIrp(Irp);
        UdvIoDecrement(DeviceObject);
        return STATUS_SUCCESS;
    }
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    if (location->MinorFunction == IRP_MN_SET_POWER) {
        UdvExtension(DeviceObject)->SystemPowerState = location->Parameters.Power.State.SystemState;
    }
    UdvRequestDeviceIrp(DeviceObject, Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

DEVICE_POWER_STATE UdvDeviceStateFor(PUDV_DEVICE_EXTENSION Extension, SYSTEM_POWER_STATE SystemState)
{
    // Capabilities that name no device state for a system state (a device
    // whose capabilities are still zero) must not be read as a power-up:
    // working means D0, anything else the deepest state.
    if (SystemState == PowerSystemWorking) {
        const DEVICE_POWER_STATE working = Extension->DeviceCapabilities.DeviceState[PowerSystemWorking];
        return UdvIsDeviceState(working) ? working : PowerDeviceD0;
    }
    if (SystemState > PowerSystemWorking && SystemState < PowerSystemMaximum) {
        const DEVICE_POWER_STATE sleeping = Extension->DeviceCapabilities.DeviceState[SystemState];
        if (UdvIsDeviceState(sleeping)) {
            return sleeping;
        }
    }
    return PowerDeviceD3;
}

void UdvQuerySystemPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    const SYSTEM_POWER_STATE state = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.SystemState;
    if (extension->WaitWakeEnabled) {
        if (state > extension->DeviceCapabilities.SystemWake) {
            // The device cannot wake the system from that deep.
            UdvDisarmWaitWake(extension);
        } else if (state > extension->SystemPowerState) {
            UdvRearmWaitWake(extension);
        }
    }
    UdvSetSystemPower(DeviceObject, Irp);
}

void UdvSetSystemPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, UdvSystemPowerComplete, UdvExtension(DeviceObject), TRUE, TRUE, TRUE);
    PoCallDriver(UdvExtension(DeviceObject)->LowerDeviceObject, Irp);
}
