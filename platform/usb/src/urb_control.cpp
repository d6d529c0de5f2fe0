// The control request behind each URB of the default pipe: the setup packet
// the host controller sends for it (USB 2.0, 9.3) and the direction of its
// data stage.
#include "hc_state.h"

#include <algorithm>

namespace usbsim::detail {

namespace {

USB_DEFAULT_PIPE_SETUP_PACKET Setup(UCHAR bmRequestType, UCHAR request, USHORT value, USHORT index, USHORT length)
{
    return USB_DEFAULT_PIPE_SETUP_PACKET{bmRequestType, request, value, index, length};
}

// The recipient of the function codes that come in groups of device,
// interface, endpoint (and other), from the group's first code.
UCHAR RecipientFrom(USHORT function, USHORT first)
{
    return static_cast<UCHAR>(function - first);
}

USHORT LengthOf(PURB urb)
{
    return static_cast<USHORT>(urb->UrbControlTransfer.TransferBufferLength);
}

bool Descriptor(PURB urb, USB_DEFAULT_PIPE_SETUP_PACKET* setup, UCHAR bmRequestType, UCHAR request)
{
    const _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
    *setup = Setup(bmRequestType, request, USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(r.DescriptorType, r.Index), r.LanguageId,
                   LengthOf(urb));
    return true;
}

bool Feature(PURB urb, USB_DEFAULT_PIPE_SETUP_PACKET* setup, UCHAR recipient, UCHAR request)
{
    const _URB_CONTROL_FEATURE_REQUEST& r = urb->UrbControlFeatureRequest;
    *setup = Setup(recipient, request, r.FeatureSelector, r.Index, 0);
    return true;
}

// Class and vendor requests: bmRequestType is the direction from the
// transfer flags, the type and recipient from the function, and the bits the
// driver asked for.
bool VendorOrClass(PURB urb, USB_DEFAULT_PIPE_SETUP_PACKET* setup, UCHAR type, UCHAR recipient, bool in)
{
    const _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb->UrbControlVendorClassRequest;
    const UCHAR bmRequestType = static_cast<UCHAR>(
        MakeBmRequestType(in ? BMREQUEST_DEVICE_TO_HOST : BMREQUEST_HOST_TO_DEVICE, type, recipient) |
        r.RequestTypeReservedBits);
    *setup = Setup(bmRequestType, r.Request, r.Value, r.Index, LengthOf(urb));
    return true;
}

}  // namespace

bool SetupPacketOf(PURB urb, USB_DEFAULT_PIPE_SETUP_PACKET* setup, bool* in)
{
    const USHORT function = urb->UrbHeader.Function;
    const bool flaggedIn = USBD_TRANSFER_DIRECTION(urb->UrbControlTransfer.TransferFlags);
    switch (function) {
    case URB_FUNCTION_CONTROL_TRANSFER:
        *in = flaggedIn;
        *setup = *reinterpret_cast<const USB_DEFAULT_PIPE_SETUP_PACKET*>(urb->UrbControlTransfer.SetupPacket);
        return true;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        *in = true;
        return Descriptor(urb, setup, 0x80, USB_REQUEST_GET_DESCRIPTOR);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        *in = true;
        return Descriptor(urb, setup, 0x81, USB_REQUEST_GET_DESCRIPTOR);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        *in = true;
        return Descriptor(urb, setup, 0x82, USB_REQUEST_GET_DESCRIPTOR);
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
        *in = false;
        return Descriptor(urb, setup, 0x00, USB_REQUEST_SET_DESCRIPTOR);
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
        *in = false;
        return Descriptor(urb, setup, 0x01, USB_REQUEST_SET_DESCRIPTOR);
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
        *in = false;
        return Descriptor(urb, setup, 0x02, USB_REQUEST_SET_DESCRIPTOR);
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
        *in = true;
        *setup = Setup(static_cast<UCHAR>(0x80 | RecipientFrom(function, URB_FUNCTION_GET_STATUS_FROM_DEVICE)),
                       USB_REQUEST_GET_STATUS, 0, urb->UrbControlGetStatusRequest.Index, LengthOf(urb));
        return true;
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        *in = true;
        *setup = Setup(0x83, USB_REQUEST_GET_STATUS, 0, urb->UrbControlGetStatusRequest.Index, LengthOf(urb));
        return true;
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
        *in = false;
        return Feature(urb, setup, RecipientFrom(function, URB_FUNCTION_SET_FEATURE_TO_DEVICE),
                       USB_REQUEST_SET_FEATURE);
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
        *in = false;
        return Feature(urb, setup, BMREQUEST_TO_OTHER, USB_REQUEST_SET_FEATURE);
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
        *in = false;
        return Feature(urb, setup, RecipientFrom(function, URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE),
                       USB_REQUEST_CLEAR_FEATURE);
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
        *in = false;
        return Feature(urb, setup, BMREQUEST_TO_OTHER, USB_REQUEST_CLEAR_FEATURE);
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
        *in = flaggedIn;
        return VendorOrClass(urb, setup, BMREQUEST_VENDOR, RecipientFrom(function, URB_FUNCTION_VENDOR_DEVICE), *in);
    case URB_FUNCTION_VENDOR_OTHER:
        *in = flaggedIn;
        return VendorOrClass(urb, setup, BMREQUEST_VENDOR, BMREQUEST_TO_OTHER, *in);
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
        *in = flaggedIn;
        return VendorOrClass(urb, setup, BMREQUEST_CLASS, RecipientFrom(function, URB_FUNCTION_CLASS_DEVICE), *in);
    case URB_FUNCTION_CLASS_OTHER:
        *in = flaggedIn;
        return VendorOrClass(urb, setup, BMREQUEST_CLASS, BMREQUEST_TO_OTHER, *in);
    case URB_FUNCTION_GET_CONFIGURATION:
        *in = true;
        *setup = Setup(0x80, USB_REQUEST_GET_CONFIGURATION, 0, 0, LengthOf(urb));
        return true;
    case URB_FUNCTION_GET_INTERFACE:
        *in = true;
        *setup = Setup(0x81, USB_REQUEST_GET_INTERFACE, 0, urb->UrbControlGetInterfaceRequest.Interface,
                       LengthOf(urb));
        return true;
    default:
        return false;
    }
}

// The device sends its data stage in packets of its bMaxPacketSize0, the
// host expects packets of the pipe's size: a packet shorter than that ends
// the stage (USB 2.0, 5.5.3), so a device whose packets are smaller than
// the pipe's gets only its first one through. Until the hub has learnt the
// device's packet size, that is all it gets.
ControlReply ControlAt(AttachedDevice& device, UCHAR address, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                       std::span<const UCHAR> outData, USHORT pipePacket)
{
    DeviceModel& model = *device.model;
    if (!model.Answers(address)) {
        return ControlReply{Handshake::NoResponse, {}};
    }
    ControlReply reply = model.Control(setup, outData);
    std::size_t taken = std::min<std::size_t>(reply.data.size(), setup.wLength);
    const USHORT devicePacket = model.DeviceDescriptor().bMaxPacketSize0;
    if (devicePacket != 0 && devicePacket < pipePacket) {
        taken = std::min<std::size_t>(taken, devicePacket);
    }
    reply.data.resize(taken);
    return reply;
}

ControlReply HubControlRequest(AttachedDevice& device, UCHAR bmRequestType, UCHAR request, USHORT value,
                               USHORT index, USHORT length)
{
    return ControlAt(device, device.address, Setup(bmRequestType, request, value, index, length), {},
                     device.defaultPipe.MaxPacket());
}

}  // namespace usbsim::detail
