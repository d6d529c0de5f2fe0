// Class and vendor control transfers on the device's default pipe, as one
// synchronous URB each: the vendor write with its fixed request, and the
// general transfer whose setup packet the client writes.
#include "udv_routines.h"

#include <cstring>

namespace {

// The request the vendor write sends: vendor, host to device, to the device.
constexpr UCHAR UDV_VENDOR_WRITE_REQUEST = 0x0B;

// bmRequestType (USB 2.0, 9.3.1).
constexpr UCHAR UDV_REQUEST_TO_HOST = 0x80;
constexpr UCHAR UDV_REQUEST_TYPE_SHIFT = 5;
constexpr UCHAR UDV_REQUEST_TYPE_MASK = 0x03;
constexpr UCHAR UDV_REQUEST_RECIPIENT_MASK = 0x1F;
constexpr UCHAR UDV_REQUEST_TYPE_CLASS = 1;
constexpr UCHAR UDV_REQUEST_TYPE_VENDOR = 2;
constexpr UCHAR UDV_RECIPIENTS = 4;  // device, interface, endpoint, other

// Indexed by recipient.
constexpr USHORT UDV_CLASS_FUNCTIONS[UDV_RECIPIENTS] = {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                                        URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER};
constexpr USHORT UDV_VENDOR_FUNCTIONS[UDV_RECIPIENTS] = {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                                         URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER};

PURB UdvAllocateControlUrb()
{
    auto* urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), UDV_POOL_TAG));
    if (urb != NULL) {
        std::memset(urb, 0, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    }
    return urb;
}

}  // namespace

USHORT UdvControlUrbFunction(UCHAR RequestType)
{
    const UCHAR type = (RequestType >> UDV_REQUEST_TYPE_SHIFT) & UDV_REQUEST_TYPE_MASK;
    const UCHAR recipient = RequestType & UDV_REQUEST_RECIPIENT_MASK;
    if (recipient >= UDV_RECIPIENTS) {
        return 0;
    }
    if (type == UDV_REQUEST_TYPE_CLASS) {
        return UDV_CLASS_FUNCTIONS[recipient];
    }
    if (type == UDV_REQUEST_TYPE_VENDOR) {
        return UDV_VENDOR_FUNCTIONS[recipient];
    }
    return 0;
}

NTSTATUS UdvSendControlRequest(PDEVICE_OBJECT TargetDevice, UCHAR RequestType, UCHAR Request, USHORT Value,
                               USHORT Index, USHORT Length, PVOID Data)
{
    const USHORT function = UdvControlUrbFunction(RequestType);
    if (function == 0 || (Length != 0 && Data == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    PURB urb = UdvAllocateControlUrb();
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The direction is bit 7 of bmRequestType; a short answer is not
    // accepted as success by the flags, the USB stack decides.
    const BOOLEAN toHost = (RequestType & UDV_REQUEST_TO_HOST) != 0;
    UsbBuildVendorRequest(urb, function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          toHost ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, 0, Request, Value, Index,
                          Data, NULL, Length, NULL);
    const NTSTATUS status = UdvSendInternalRequest(TargetDevice, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
    const ULONG returned = urb->UrbControlVendorClassRequest.TransferBufferLength;
    ExFreePoolWithTag(urb, UDV_POOL_TAG);
    // The caller hands all Length bytes on, however few the device sent:
    // the rest must not show what the buffer held before.
    if (NT_SUCCESS(status) && toHost && returned < Length) {
        std::memset(static_cast<PUCHAR>(Data) + returned, 0, Length - returned);
    }
    return status;
}

NTSTATUS UdvVendorWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength;
    // The data stage of a control transfer is at most 0xFFFF bytes (its
    // wLength is 16 bits); a longer input cannot be sent as one.
    if (length > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    PURB urb = UdvAllocateControlUrb();
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PVOID data = Irp->AssociatedIrp.SystemBuffer;
    UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_OUT, 0, UDV_VENDOR_WRITE_REQUEST, 0, 0, data, NULL,
                          data == NULL ? 0 : length, NULL);
    const NTSTATUS status = UdvSubmitUrbSync(DeviceObject, urb);
    ExFreePoolWithTag(urb, UDV_POOL_TAG);
    return status;
}

// Input: the setup packet, then the data of a request to the device. Output:
// the data of a request to the host, written over the setup packet.
NTSTATUS UdvControlTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const auto& parameters = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl;
    if (parameters.InputBufferLength < sizeof(USB_DEFAULT_PIPE_SETUP_PACKET)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    USB_DEFAULT_PIPE_SETUP_PACKET setup;
    std::memcpy(&setup, buffer, sizeof(setup));
    Irp->IoStatus.Information = setup.wLength;
    PUCHAR data = NULL;
    if ((setup.bmRequestType & UDV_REQUEST_TO_HOST) != 0) {
        data = parameters.OutputBufferLength >= setup.wLength ? buffer : NULL;
    } else {
        data = parameters.InputBufferLength >= sizeof(setup) + setup.wLength ? buffer + sizeof(setup) : NULL;
    }
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (data != NULL) {
        status = UdvSendControlRequest(UdvExtension(DeviceObject)->LowerDeviceObject, setup.bmRequestType,
                                       setup.bRequest, setup.wValue, setup.wIndex, setup.wLength, data);
    }
    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Information = 0;
    }
    return status;
}
