// USB 2.0 chapter 9 records: standard descriptors, the setup packet, request
// codes and the bit fields drivers and device models decode.
//
// These records cross between the host and the device byte for byte, so they
// are packed and their sizes pinned. Multi-byte fields are little-endian on
// the bus and are read here in host order, which is why the host must be
// little-endian.
#pragma once

#include "kernel/basetypes.h"

#include <bit>

static_assert(std::endian::native == std::endian::little, "USB records are read in host byte order");

// Descriptor types (USB 2.0, table 9-5).
constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;

// wValue of GET_DESCRIPTOR: type in the high byte, index in the low byte.
constexpr USHORT USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(UCHAR type, UCHAR index)
{
    return static_cast<USHORT>(type << 8 | index);
}

// Standard request codes (USB 2.0, table 9-4).
constexpr UCHAR USB_REQUEST_GET_STATUS = 0x00;
constexpr UCHAR USB_REQUEST_CLEAR_FEATURE = 0x01;
constexpr UCHAR USB_REQUEST_SET_FEATURE = 0x03;
constexpr UCHAR USB_REQUEST_SET_ADDRESS = 0x05;
constexpr UCHAR USB_REQUEST_GET_DESCRIPTOR = 0x06;
constexpr UCHAR USB_REQUEST_SET_DESCRIPTOR = 0x07;
constexpr UCHAR USB_REQUEST_GET_CONFIGURATION = 0x08;
constexpr UCHAR USB_REQUEST_SET_CONFIGURATION = 0x09;
constexpr UCHAR USB_REQUEST_GET_INTERFACE = 0x0A;
constexpr UCHAR USB_REQUEST_SET_INTERFACE = 0x0B;
constexpr UCHAR USB_REQUEST_SYNC_FRAME = 0x0C;

// Standard feature selectors (USB 2.0, table 9-6).
constexpr USHORT USB_FEATURE_ENDPOINT_STALL = 0x0000;
constexpr USHORT USB_FEATURE_REMOTE_WAKEUP = 0x0001;
constexpr USHORT USB_FEATURE_TEST_MODE = 0x0002;

// Bits of the device's GET_STATUS answer (USB 2.0, 9.4.5).
constexpr USHORT USB_GETSTATUS_SELF_POWERED = 0x01;
constexpr USHORT USB_GETSTATUS_REMOTE_WAKEUP_ENABLED = 0x02;

// bmAttributes of a configuration (USB 2.0, 9.6.3). Bit 7 is reserved and set.
constexpr UCHAR USB_CONFIG_POWERED_MASK = 0xC0;
constexpr UCHAR USB_CONFIG_BUS_POWERED = 0x80;
constexpr UCHAR USB_CONFIG_SELF_POWERED = 0x40;
constexpr UCHAR USB_CONFIG_REMOTE_WAKEUP = 0x20;

// bEndpointAddress and bmAttributes of an endpoint (USB 2.0, 9.6.6).
constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
constexpr UCHAR USB_ENDPOINT_ADDRESS_MASK = 0x0F;
constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0x00;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 0x02;
constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 0x03;

constexpr bool USB_ENDPOINT_DIRECTION_IN(UCHAR address)
{
    return (address & USB_ENDPOINT_DIRECTION_MASK) != 0;
}

constexpr bool USB_ENDPOINT_DIRECTION_OUT(UCHAR address)
{
    return (address & USB_ENDPOINT_DIRECTION_MASK) == 0;
}

// bmRequestType of a setup packet (USB 2.0, table 9-2): direction in bit 7,
// type in bits 5-6, recipient in bits 0-4.
constexpr UCHAR BMREQUEST_HOST_TO_DEVICE = 0;
constexpr UCHAR BMREQUEST_DEVICE_TO_HOST = 1;
constexpr UCHAR BMREQUEST_STANDARD = 0;
constexpr UCHAR BMREQUEST_CLASS = 1;
constexpr UCHAR BMREQUEST_VENDOR = 2;
constexpr UCHAR BMREQUEST_TO_DEVICE = 0;
constexpr UCHAR BMREQUEST_TO_INTERFACE = 1;
constexpr UCHAR BMREQUEST_TO_ENDPOINT = 2;
constexpr UCHAR BMREQUEST_TO_OTHER = 3;

constexpr UCHAR BmRequestDirection(UCHAR bmRequestType)
{
    return static_cast<UCHAR>(bmRequestType >> 7);
}

constexpr UCHAR BmRequestType(UCHAR bmRequestType)
{
    return static_cast<UCHAR>((bmRequestType >> 5) & 0x03);
}

constexpr UCHAR BmRequestRecipient(UCHAR bmRequestType)
{
    return static_cast<UCHAR>(bmRequestType & 0x1F);
}

constexpr UCHAR MakeBmRequestType(UCHAR direction, UCHAR type, UCHAR recipient)
{
    return static_cast<UCHAR>(direction << 7 | type << 5 | recipient);
}

#pragma pack(push, 1)

struct USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
};
using PUSB_COMMON_DESCRIPTOR = USB_COMMON_DESCRIPTOR*;
static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2);

// USB 2.0, 9.6.1.
struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};
using PUSB_DEVICE_DESCRIPTOR = USB_DEVICE_DESCRIPTOR*;
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);

// USB 2.0, 9.6.3. The interface, class-specific and endpoint descriptors
// follow it in one block of wTotalLength bytes.
struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;  // in units of 2 mA
};
using PUSB_CONFIGURATION_DESCRIPTOR = USB_CONFIGURATION_DESCRIPTOR*;
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);

// USB 2.0, 9.6.5.
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);

// USB 2.0, 9.6.6.
struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};
using PUSB_ENDPOINT_DESCRIPTOR = USB_ENDPOINT_DESCRIPTOR*;
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

// USB 2.0, 9.6.7. bString holds (bLength - 2) / 2 UTF-16 code units, not
// terminated; string index 0 holds the supported language IDs instead.
struct USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    WCHAR bString[1];
};
using PUSB_STRING_DESCRIPTOR = USB_STRING_DESCRIPTOR*;
static_assert(sizeof(USB_STRING_DESCRIPTOR) == 4);

// The eight bytes of a control transfer's setup stage (USB 2.0, 9.3).
struct USB_DEFAULT_PIPE_SETUP_PACKET {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
};
using PUSB_DEFAULT_PIPE_SETUP_PACKET = USB_DEFAULT_PIPE_SETUP_PACKET*;
static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8);

#pragma pack(pop)
