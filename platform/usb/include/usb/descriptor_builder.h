// Builders for the descriptors device models serve and tests parse:
//
//     std::vector<UCHAR> configuration = usbsim::ConfigurationBuilder()
//         .Interface(0, 0, 0xFF, 0, 0).Bulk(0x01, 64).Bulk(0x81, 64).Interrupt(0x82, 8, 1)
//         .Build();
//
// Descriptors are laid out in the order they are added. Build() fills in what
// follows from that order: each interface's bNumEndpoints (the endpoints
// added after it, up to the next interface), bNumInterfaces (distinct
// interface numbers) and wTotalLength. Misuse (an endpoint before any
// interface, a descriptor longer than 255 bytes) throws std::invalid_argument.
#pragma once

#include "kernel/basetypes.h"
#include "usb/descriptors.h"

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace usbsim {

class ConfigurationBuilder {
public:
    ConfigurationBuilder& ConfigurationValue(UCHAR value);  // 1 unless set
    ConfigurationBuilder& Attributes(UCHAR bmAttributes);   // bus-powered unless set
    ConfigurationBuilder& RemoteWakeup(bool supported = true);
    ConfigurationBuilder& MaxPower(UCHAR twoMilliampUnits);  // 50 (100 mA) unless set
    ConfigurationBuilder& StringIndex(UCHAR iConfiguration);

    ConfigurationBuilder& Interface(UCHAR number, UCHAR alternateSetting, UCHAR interfaceClass, UCHAR subClass,
                                    UCHAR protocol, UCHAR iInterface = 0);
    ConfigurationBuilder& Endpoint(UCHAR address, UCHAR attributes, USHORT maxPacketSize, UCHAR interval);
    ConfigurationBuilder& Bulk(UCHAR address, USHORT maxPacketSize);
    ConfigurationBuilder& Interrupt(UCHAR address, USHORT maxPacketSize, UCHAR interval);
    ConfigurationBuilder& Isochronous(UCHAR address, USHORT maxPacketSize, UCHAR interval = 1);

    // A class-specific or other descriptor of `descriptorType` with `body`
    // after its two header bytes; bLength is computed.
    ConfigurationBuilder& Descriptor(UCHAR descriptorType, std::span<const UCHAR> body);
    // Bytes taken verbatim, well-formed or not: for malformed sets in tests.
    ConfigurationBuilder& Raw(std::span<const UCHAR> bytes);
    // Vendor-specific filler descriptors of exactly `bytes` bytes in all, which
    // a walk steps over; 1 byte cannot be a descriptor and is refused.
    ConfigurationBuilder& Padding(std::size_t bytes);

    std::vector<UCHAR> Build() const;

private:
    enum class Kind { Interface, Endpoint, Other };
    struct Item {
        Kind kind;
        std::vector<UCHAR> bytes;
    };

    bool HasInterface() const;

    USB_CONFIGURATION_DESCRIPTOR header_{sizeof(USB_CONFIGURATION_DESCRIPTOR),
                                         USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                         0,
                                         0,
                                         1,
                                         0,
                                         USB_CONFIG_BUS_POWERED,
                                         50};
    std::vector<Item> items_;
};

// The configuration record at the start of a built block.
inline PUSB_CONFIGURATION_DESCRIPTOR AsConfiguration(std::vector<UCHAR>& block)
{
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(block.data());
}

// A device descriptor for USB 2.0 with one configuration, no device-level
// class and a 64-byte default pipe; callers change fields as their device
// needs.
USB_DEVICE_DESCRIPTOR MakeDeviceDescriptor(USHORT idVendor, USHORT idProduct, USHORT bcdDevice = 0x0100);

// A string descriptor holding `text` (at most 126 UTF-16 code units).
std::vector<UCHAR> MakeStringDescriptor(std::u16string_view text);

// String descriptor 0: the language IDs the device supports.
std::vector<UCHAR> MakeLanguageIdDescriptor(std::span<const USHORT> languageIds);

}  // namespace usbsim
