// Class and vendor control requests on the device's default pipe, carried by
// zevusbdv's control-transfer code: an 8-byte setup packet, then the data of
// a host-to-device request, as the input buffer; the data of a device-to-host
// request comes back in the output buffer.
#include "vcom_routines.h"
#include "zevusb_ioctl.h"

#include <cstring>

namespace {

constexpr UCHAR VCOM_SETUP_PACKET_SIZE = 8;
constexpr UCHAR VCOM_REQUEST_DEVICE_TO_HOST = 0x80;
constexpr UCHAR VCOM_REQUEST_TYPE_MASK = 0x60;
constexpr UCHAR VCOM_REQUEST_TYPE_CLASS = 0x20;
constexpr UCHAR VCOM_REQUEST_TYPE_VENDOR = 0x40;
constexpr UCHAR VCOM_REQUEST_RECIPIENT_MASK = 0x1F;
constexpr UCHAR VCOM_REQUEST_RECIPIENT_OTHER = 3;  // the highest recipient there is

// Class or vendor, to the device, an interface, an endpoint or other;
// standard and reserved types are not the port's to send.
BOOLEAN VcomIsClassOrVendorRequest(UCHAR RequestType)
{
    const UCHAR type = RequestType & VCOM_REQUEST_TYPE_MASK;
    const UCHAR recipient = RequestType & VCOM_REQUEST_RECIPIENT_MASK;
    return (type == VCOM_REQUEST_TYPE_CLASS || type == VCOM_REQUEST_TYPE_VENDOR) &&
           recipient <= VCOM_REQUEST_RECIPIENT_OTHER;
}

void VcomPutWord(PUCHAR Where, USHORT Value)
{
    Where[0] = static_cast<UCHAR>(Value & 0xFF);
    Where[1] = static_cast<UCHAR>(Value >> 8);
}

// The setup packet, little-endian, and behind it the data to send.
void VcomWriteSetupPacket(PUCHAR Buffer, UCHAR RequestType, UCHAR Request, USHORT Value, USHORT Index, USHORT Length,
                          const void* OutData)
{
    Buffer[0] = RequestType;
    Buffer[1] = Request;
    VcomPutWord(Buffer + 2, Value);
    VcomPutWord(Buffer + 4, Index);
    VcomPutWord(Buffer + 6, Length);
    if (OutData != NULL) {
        std::memcpy(Buffer + VCOM_SETUP_PACKET_SIZE, OutData, Length);
    }
}

}  // namespace

NTSTATUS VcomControlRequest(PDEVICE_OBJECT LowerDeviceObject, UCHAR bmRequestType, UCHAR bRequest, USHORT wValue,
                            USHORT wIndex, USHORT wLength, PVOID Data)
{
    if (LowerDeviceObject == NULL) {
        return STATUS_DELETE_PENDING;
    }
    if (!VcomIsClassOrVendorRequest(bmRequestType) || (wLength != 0 && Data == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    const BOOLEAN toHost = (bmRequestType & VCOM_REQUEST_DEVICE_TO_HOST) != 0;
    const PVOID outData = !toHost && wLength != 0 ? Data : NULL;
    const ULONG inputLength = VCOM_SETUP_PACKET_SIZE + (outData != NULL ? wLength : 0);
    auto* input = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, inputLength, VCOM_TAG_DRIVER));
    if (input == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    VcomWriteSetupPacket(input, bmRequestType, bRequest, wValue, wIndex, wLength, outData);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_ZEVUSB_CONTROL_TRANSFER, LowerDeviceObject, input, inputLength,
                                             toHost ? Data : NULL, toHost ? wLength : 0, FALSE, &event, &ioStatus);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp != NULL) {
        status = VcomCallAndWait(LowerDeviceObject, irp, &event, &ioStatus);
    }
    ExFreePoolWithTag(input, VCOM_TAG_DRIVER);
    return status;
}
