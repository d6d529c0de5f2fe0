// Class and vendor control transfers with the data behind the request's
// MDL: the request itself carries the URB down and completes when the
// transfer does, so the caller need not wait in the driver. The direction
// is the control code's, whatever bit 7 of bmRequestType says.
#include "udv_routines.h"
#include "zevusb_ioctl.h"

#include <cstring>

namespace {

// The URB for the request, or NULL with the reason in *Status.
PURB UdvBuildDirectControlUrb(PIRP Irp, NTSTATUS* Status)
{
    const auto& parameters = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl;
    *Status = STATUS_INVALID_PARAMETER;
    if (parameters.InputBufferLength < sizeof(USB_DEFAULT_PIPE_SETUP_PACKET)) {
        return NULL;
    }
    USB_DEFAULT_PIPE_SETUP_PACKET setup;
    std::memcpy(&setup, Irp->AssociatedIrp.SystemBuffer, sizeof(setup));
    if (parameters.OutputBufferLength < setup.wLength ||
        (parameters.OutputBufferLength != 0 && Irp->MdlAddress == NULL)) {
        return NULL;
    }
    const USHORT function = UdvControlUrbFunction(setup.bmRequestType);
    if (function == 0) {
        return NULL;
    }
    *Status = STATUS_INSUFFICIENT_RESOURCES;
    auto* urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), UDV_POOL_TAG));
    if (urb == NULL) {
        return NULL;
    }
    std::memset(urb, 0, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    const ULONG flags = parameters.IoControlCode == IOCTL_ZEVUSB_CONTROL_READ_DIRECT
                            ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK
                            : USBD_TRANSFER_DIRECTION_OUT;
    UsbBuildVendorRequest(urb, function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), flags, 0, setup.bRequest,
                          setup.wValue, setup.wIndex, NULL, Irp->MdlAddress, setup.wLength, NULL);
    *Status = STATUS_SUCCESS;
    return urb;
}

}  // namespace

NTSTATUS UdvControlTransferDirect(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status = STATUS_SUCCESS;
    PURB urb = UdvBuildDirectControlUrb(Irp, &status);
    if (urb == NULL) {
        return UdvCompleteRequest(Irp, status);
    }
    // Held until the completion routine has run, so a removal waits for it.
    UdvIoIncrement(DeviceObject);
    return UdvSendUrbOnRequest(DeviceObject, Irp, urb);
}
