// Device power on a client's request (IOCTL_ZEVUSB_POWER_DOWN and
// IOCTL_ZEVUSB_POWER_UP): a device set request for the whole stack, asked of
// the power manager and waited for. It comes back through this driver's own
// power handler, which drains pipe traffic before a power-down.
#include "udv_routines.h"

namespace {

// Lives from the request until its callback; the callback frees it.
struct UDV_POWER_REQUEST_CONTEXT {
    PKEVENT Event;
    PUDV_DEVICE_EXTENSION Extension;
    NTSTATUS* Status;  // the waiting caller's
};
using PUDV_POWER_REQUEST_CONTEXT = UDV_POWER_REQUEST_CONTEXT*;

void UdvPowerRequestCallback(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                             PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto* context = static_cast<PUDV_POWER_REQUEST_CONTEXT>(Context);
    PKEVENT event = context->Event;
    *context->Status = IoStatus->Status;
    ExFreePoolWithTag(context, UDV_POOL_TAG);
    // Last: the caller's event and status live on its stack.
    KeSetEvent(event, 0, FALSE);
}

}  // namespace

NTSTATUS UdvRequestDevicePower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    // A device that names no wake state (or capabilities still zero) is
    // powered down to D3, never "up" to a state that does not exist.
    if (State < PowerDeviceD0 || State > PowerDeviceD3) {
        State = PowerDeviceD3;
    }
    auto* context = static_cast<PUDV_POWER_REQUEST_CONTEXT>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(UDV_POWER_REQUEST_CONTEXT), UDV_POOL_TAG));
    if (context == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    NTSTATUS outcome = STATUS_PENDING;
    context->Event = &done;
    context->Extension = extension;
    context->Status = &outcome;
    POWER_STATE state;
    state.DeviceState = State;
    // The reference this request's dispatch holds must not hold a power-down
    // that this request waits behind.
    UdvBeginDevicePowerWait(DeviceObject);
    const NTSTATUS status = PoRequestPowerIrp(extension->PhysicalDeviceObject, IRP_MN_SET_POWER, state,
                                              UdvPowerRequestCallback, context, NULL);
    if (!NT_SUCCESS(status)) {
        // The callback never runs.
        UdvEndDevicePowerWait(DeviceObject);
        ExFreePoolWithTag(context, UDV_POOL_TAG);
        return status;
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    UdvEndDevicePowerWait(DeviceObject);
    // The client learns whether the device reached the state.
    return outcome;
}
