// Class and vendor control transfers with the data behind the request's
// MDL: the request itself carries the URB down and completes when the
// transfer does, so the caller need not wait in the driver. The direction
// is the control code's, whatever bit 7 of bmRequestType says.
#include "udv_routines.h"
#include "zevusb_ioctl.h"

#include <cstring>

namespace {

NTSTATUS UdvControlTransferDirectComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    auto* urb = static_cast<PURB>(Context);
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    // The bytes the data stage moved, which may be fewer than asked for.
    Irp->IoStatus.Information = urb->UrbControlVendorClassRequest.TransferBufferLength;
    ExFreePoolWithTag(urb, UDV_POOL_TAG);
    UdvIoDecrement(DeviceObject);
    return STATUS_SUCCESS;
}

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
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(Irp, UdvControlTransferDirectComplete, urb, TRUE, TRUE, TRUE);
    IoMarkIrpPending(Irp);
    IoCallDriver(UdvExtension(DeviceObject)->LowerDeviceObject, Irp);
    return STATUS_PENDING;
}
