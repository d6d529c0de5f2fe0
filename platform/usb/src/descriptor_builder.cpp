/*
 * Builds the byte images of USB descriptors: ConfigurationBuilder keeps the configuration header's
 * fields and an ordered list of items, and Build() joins the header and the items' bytes into one
 * configuration set. Build() also fills in the counts the items imply: each interface's
 * bNumEndpoints, bNumInterfaces, and wTotalLength. An Endpoint call must follow at least one
 * Interface call, and its endpoint counts toward the nearest interface before it. The free
 * functions make device, string and language-ID descriptors on their own.
 */
#include "usb/descriptor_builder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

namespace usbsim {

namespace {

// Any byte count above this cannot sit in a bLength.
constexpr std::size_t kLongestDescriptor = std::numeric_limits<UCHAR>::max();
constexpr UCHAR kVendorSpecificDescriptorType = 0xFF;
// Offsets into an interface descriptor's bytes, used by Build() both on an item's own bytes and on
// the interface already copied into the block.
constexpr std::size_t kNumEndpointsOffset = offsetof(USB_INTERFACE_DESCRIPTOR, bNumEndpoints);
constexpr std::size_t kInterfaceNumberOffset = offsetof(USB_INTERFACE_DESCRIPTOR, bInterfaceNumber);

template <typename Record>
std::vector<UCHAR> BytesOf(const Record& record)
{
    std::vector<UCHAR> bytes(sizeof(Record));
    std::memcpy(bytes.data(), &record, sizeof(Record));
    return bytes;
}

// The body follows the two header bytes, so it may hold at most 253 bytes. For example, a 6-byte
// body gives length 8, stored in bLength.
std::vector<UCHAR> MakeDescriptor(UCHAR descriptorType, std::span<const UCHAR> body)
{
    const std::size_t length = sizeof(USB_COMMON_DESCRIPTOR) + body.size();
    if (length > kLongestDescriptor) {
        throw std::invalid_argument("a descriptor holds at most 255 bytes, asked for " + std::to_string(length));
    }
    std::vector<UCHAR> bytes(length);
    bytes[0] = static_cast<UCHAR>(length);
    bytes[1] = descriptorType;
    std::copy(body.begin(), body.end(), bytes.begin() + sizeof(USB_COMMON_DESCRIPTOR));
    return bytes;
}

// Splits `bytes` into pieces of 2 to 255 bytes, none of them 1 byte long.
std::vector<std::size_t> FillerLengths(std::size_t bytes)
{
    std::vector<std::size_t> lengths;
    while (bytes > 0) {
        // A piece that would leave exactly 1 byte is shortened by one, so the last piece is 2
        // bytes. For example, 256 gives 254 then 2, and 510 gives 255 then 255.
        std::size_t piece = std::min(bytes, kLongestDescriptor);
        if (bytes - piece == 1) {
            --piece;
        }
        lengths.push_back(piece);
        bytes -= piece;
    }
    return lengths;
}

}  // namespace

ConfigurationBuilder& ConfigurationBuilder::ConfigurationValue(UCHAR value)
{
    header_.bConfigurationValue = value;
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Attributes(UCHAR bmAttributes)
{
    header_.bmAttributes = bmAttributes;
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::RemoteWakeup(bool supported)
{
    // Sets or clears only the remote-wakeup bit and keeps every other bit of bmAttributes.
    header_.bmAttributes = static_cast<UCHAR>(supported ? header_.bmAttributes | USB_CONFIG_REMOTE_WAKEUP
                                                        : header_.bmAttributes & ~USB_CONFIG_REMOTE_WAKEUP);
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::MaxPower(UCHAR twoMilliampUnits)
{
    header_.MaxPower = twoMilliampUnits;
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::StringIndex(UCHAR iConfiguration)
{
    header_.iConfiguration = iConfiguration;
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Interface(UCHAR number, UCHAR alternateSetting, UCHAR interfaceClass,
                                                      UCHAR subClass, UCHAR protocol, UCHAR iInterface)
{
    const USB_INTERFACE_DESCRIPTOR descriptor{sizeof(USB_INTERFACE_DESCRIPTOR),
                                              USB_INTERFACE_DESCRIPTOR_TYPE,
                                              number,
                                              alternateSetting,
                                              0,  // counted at Build()
                                              interfaceClass,
                                              subClass,
                                              protocol,
                                              iInterface};
    items_.push_back({Kind::Interface, BytesOf(descriptor)});
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Endpoint(UCHAR address, UCHAR attributes, USHORT maxPacketSize,
                                                     UCHAR interval)
{
    // Any interface earlier in the list is enough, since items keep their order and Build() counts
    // the endpoint toward the last interface before it.
    if (!HasInterface()) {
        throw std::invalid_argument("an endpoint belongs to an interface: add the interface first");
    }
    const USB_ENDPOINT_DESCRIPTOR descriptor{
        sizeof(USB_ENDPOINT_DESCRIPTOR), USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes, maxPacketSize, interval};
    items_.push_back({Kind::Endpoint, BytesOf(descriptor)});
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Bulk(UCHAR address, USHORT maxPacketSize)
{
    // Bulk endpoints are given an interval of 0.
    return Endpoint(address, USB_ENDPOINT_TYPE_BULK, maxPacketSize, 0);
}

ConfigurationBuilder& ConfigurationBuilder::Interrupt(UCHAR address, USHORT maxPacketSize, UCHAR interval)
{
    return Endpoint(address, USB_ENDPOINT_TYPE_INTERRUPT, maxPacketSize, interval);
}

ConfigurationBuilder& ConfigurationBuilder::Isochronous(UCHAR address, USHORT maxPacketSize, UCHAR interval)
{
    return Endpoint(address, USB_ENDPOINT_TYPE_ISOCHRONOUS, maxPacketSize, interval);
}

ConfigurationBuilder& ConfigurationBuilder::Descriptor(UCHAR descriptorType, std::span<const UCHAR> body)
{
    items_.push_back({Kind::Other, MakeDescriptor(descriptorType, body)});
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Raw(std::span<const UCHAR> bytes)
{
    // Raw bytes are copied as they are and counted as neither interface nor endpoint, even if they
    // hold such descriptors.
    items_.push_back({Kind::Other, std::vector<UCHAR>(bytes.begin(), bytes.end())});
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Padding(std::size_t bytes)
{
    // FillerLengths(1) would give a single 1-byte piece, too short for a descriptor header.
    // Padding(0) adds nothing.
    if (bytes == 1) {
        throw std::invalid_argument("one byte of padding cannot be a descriptor");
    }
    for (std::size_t length : FillerLengths(bytes)) {
        // Each piece becomes a vendor-specific descriptor whose body is zeros and whose bLength
        // equals the piece length.
        const std::vector<UCHAR> body(length - sizeof(USB_COMMON_DESCRIPTOR), 0);
        Descriptor(kVendorSpecificDescriptorType, body);
    }
    return *this;
}

bool ConfigurationBuilder::HasInterface() const
{
    return std::any_of(items_.begin(), items_.end(), [](const Item& item) { return item.kind == Kind::Interface; });
}

std::vector<UCHAR> ConfigurationBuilder::Build() const
{
    std::vector<UCHAR> block = BytesOf(header_);
    std::set<UCHAR> interfaceNumbers;
    std::size_t currentInterface = 0;  // offset of the interface endpoints count toward
    for (const Item& item : items_) {
        if (item.kind == Kind::Interface) {
            currentInterface = block.size();
            interfaceNumbers.insert(item.bytes[kInterfaceNumberOffset]);
        } else if (item.kind == Kind::Endpoint) {
            // The interface's bytes are already in the block at currentInterface, so its endpoint
            // count is raised in place.
            UCHAR& numEndpoints = block[currentInterface + kNumEndpointsOffset];
            if (numEndpoints == std::numeric_limits<UCHAR>::max()) {
                throw std::invalid_argument("an interface holds at most 255 endpoints");
            }
            ++numEndpoints;
        }
        block.insert(block.end(), item.bytes.begin(), item.bytes.end());
    }
    // wTotalLength is a USHORT, so a longer block cannot be described.
    if (block.size() > std::numeric_limits<USHORT>::max()) {
        throw std::invalid_argument("a configuration holds at most 65535 bytes");
    }
    PUSB_CONFIGURATION_DESCRIPTOR configuration = AsConfiguration(block);
    configuration->wTotalLength = static_cast<USHORT>(block.size());
    // Counts distinct interface numbers, so alternate settings of one interface count once. For
    // example, interface 0 settings 0 and 1 plus interface 1 give 2.
    configuration->bNumInterfaces = static_cast<UCHAR>(interfaceNumbers.size());
    return block;
}

USB_DEVICE_DESCRIPTOR MakeDeviceDescriptor(USHORT idVendor, USHORT idProduct, USHORT bcdDevice)
{
    // Value-initialized, so the class fields and string indices stay 0. The device reports USB
    // 2.0, a 64-byte default pipe and one configuration.
    USB_DEVICE_DESCRIPTOR descriptor{};
    descriptor.bLength = sizeof(USB_DEVICE_DESCRIPTOR);
    descriptor.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
    descriptor.bcdUSB = 0x0200;
    descriptor.bMaxPacketSize0 = 64;
    descriptor.idVendor = idVendor;
    descriptor.idProduct = idProduct;
    descriptor.bcdDevice = bcdDevice;
    descriptor.bNumConfigurations = 1;
    return descriptor;
}

std::vector<UCHAR> MakeStringDescriptor(std::u16string_view text)
{
    std::vector<UCHAR> body;
    // Each UTF-16 code unit is stored low byte first. Text of more than 126 units makes
    // MakeDescriptor throw: 127 units give 2 + 254 = 256 bytes.
    for (char16_t unit : text) {
        body.push_back(static_cast<UCHAR>(unit & 0xFF));
        body.push_back(static_cast<UCHAR>(unit >> 8));
    }
    return MakeDescriptor(USB_STRING_DESCRIPTOR_TYPE, body);
}

std::vector<UCHAR> MakeLanguageIdDescriptor(std::span<const USHORT> languageIds)
{
    std::vector<UCHAR> body;
    // Language IDs are stored low byte first, two bytes each, like the code units of a string
    // descriptor.
    for (USHORT id : languageIds) {
        body.push_back(static_cast<UCHAR>(id & 0xFF));
        body.push_back(static_cast<UCHAR>(id >> 8));
    }
    return MakeDescriptor(USB_STRING_DESCRIPTOR_TYPE, body);
}

}  // namespace usbsim
