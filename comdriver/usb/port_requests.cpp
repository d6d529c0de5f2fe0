// Requests to the hub about the device's port: its status, re-enabling it,
// resetting it and cycling it (the device leaves and comes back). Each is a
// synchronous internal request without buffers.
#include "udv_routines.h"

namespace {

NTSTATUS UdvSendPortRequest(PDEVICE_OBJECT DeviceObject, ULONG Code, PVOID Argument)
{
    return UdvSendInternalRequest(UdvExtension(DeviceObject)->LowerDeviceObject, Code, Argument);
}

}  // namespace

NTSTATUS UdvGetPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus)
{
    *PortStatus = 0;
    return UdvSendPortRequest(DeviceObject, IOCTL_INTERNAL_USB_GET_PORT_STATUS, PortStatus);
}

NTSTATUS UdvEnablePort(PDEVICE_OBJECT DeviceObject)
{
    return UdvSendPortRequest(DeviceObject, IOCTL_INTERNAL_USB_ENABLE_PORT, NULL);
}

NTSTATUS UdvResetPort(PDEVICE_OBJECT DeviceObject)
{
    return UdvSendPortRequest(DeviceObject, IOCTL_INTERNAL_USB_RESET_PORT, NULL);
}

NTSTATUS UdvCyclePort(PDEVICE_OBJECT DeviceObject)
{
    return UdvSendPortRequest(DeviceObject, IOCTL_INTERNAL_USB_CYCLE_PORT, NULL);
}

// A device that is connected but whose port the hub disabled (after an
// error, say) gets its port back: re-enabled, or failing that reset. A
// device on an enabled port, or one no longer there, is left alone.
NTSTATUS UdvResetDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    ULONG portStatus = 0;
    const NTSTATUS status = UdvGetPortStatus(DeviceObject, &portStatus);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((portStatus & USBD_PORT_ENABLED) != 0 || (portStatus & USBD_PORT_CONNECTED) == 0) {
        return status;
    }
    const NTSTATUS enabled = UdvEnablePort(DeviceObject);
    if (!NT_SUCCESS(enabled)) {
        return UdvResetPort(DeviceObject);
    }
    return enabled;
}
