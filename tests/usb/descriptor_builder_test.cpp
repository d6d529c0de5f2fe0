// Descriptor builders for device models and tests.
#include "usb/descriptor_builder.h"
#include "usb/descriptor_walk.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using usbsim::ConfigurationBuilder;

namespace {

// Walk gathers every descriptor a walk over the block yields, the configuration descriptor first,
// so a test can index them by position; the test keeps the block alive while it reads through
// these pointers.
std::vector<const USB_COMMON_DESCRIPTOR*> Walk(std::vector<UCHAR>& block)
{
    std::vector<const USB_COMMON_DESCRIPTOR*> descriptors;
    for (const USB_COMMON_DESCRIPTOR* descriptor : usbsim::ConfigurationDescriptors(usbsim::AsConfiguration(block))) {
        descriptors.push_back(descriptor);
    }
    return descriptors;
}

TEST(ConfigurationBuilder, ComputesCountsAndTotalLengthFromWhatWasAdded)
{
    // The builder fills in bNumInterfaces, bNumEndpoints and wTotalLength itself from the calls
    // made, so none of them is passed in.
    std::vector<UCHAR> block = ConfigurationBuilder()
                                   .Interface(0, 0, 0xFF, 0, 0)
                                   .Bulk(0x01, 64)
                                   .Bulk(0x81, 64)
                                   .Interrupt(0x82, 8, 1)
                                   .Build();
    // wTotalLength is 9 + 9 + 3 × 7 = 39, stored little-endian as 39, 0. The configuration value
    // is 1, the attributes are 0x80 and MaxPower is 50. Interface's arguments land in bytes 2, 3,
    // 5, 6 and 7 of its descriptor, in the order number, alternate setting, class, subclass,
    // protocol. Endpoint attributes are 2 for bulk and 3 for interrupt, and the interval is 0 for
    // bulk and as given for interrupt.
    const std::vector<UCHAR> expected = {
        9, 2, 39, 0, 1, 1, 0, 0x80, 50,  // configuration
        9, 4, 0, 0, 3, 0xFF, 0, 0, 0,    // interface 0, three endpoints
        7, 5, 0x01, 2, 64, 0, 0,         // bulk OUT
        7, 5, 0x81, 2, 64, 0, 0,         // bulk IN
        7, 5, 0x82, 3, 8, 0, 1,          // interrupt IN
    };
    EXPECT_EQ(block, expected);
}

TEST(ConfigurationBuilder, CountsEachInterfaceOnceAndEndpointsPerAlternateSetting)
{
    const UCHAR functional[] = {0x00, 0x10, 0x01};
    // Interface 0 appears twice, as alternate settings 0 and 1, so only two distinct interface
    // numbers exist. Each alternate setting counts its own endpoints: 1, then 0, then 3 for
    // interface 1.
    std::vector<UCHAR> block = ConfigurationBuilder()
                                   .Interface(0, 0, 2, 2, 1)
                                   .Descriptor(0x24, functional)
                                   .Interrupt(0x83, 16, 10)
                                   .Interface(0, 1, 2, 2, 1)
                                   .Interface(1, 0, 0x0A, 0, 0)
                                   .Bulk(0x02, 512)
                                   .Bulk(0x82, 512)
                                   .Isochronous(0x03, 192)
                                   .Build();
    PUSB_CONFIGURATION_DESCRIPTOR configuration = usbsim::AsConfiguration(block);
    EXPECT_EQ(configuration->bNumInterfaces, 2);
    EXPECT_EQ(configuration->wTotalLength, block.size());

    std::vector<const USB_COMMON_DESCRIPTOR*> descriptors = Walk(block);
    ASSERT_EQ(descriptors.size(), 9u);
    // The expected order is the configuration, interface 0 setting 0, the class-specific
    // descriptor, its interrupt endpoint, interface 0 setting 1, interface 1, and then its two
    // bulk endpoints and the isochronous one.
    const UCHAR types[] = {2, 4, 0x24, 5, 4, 4, 5, 5, 5};
    for (std::size_t index = 0; index < descriptors.size(); ++index) {
        EXPECT_EQ(descriptors[index]->bDescriptorType, types[index]) << "descriptor " << index;
    }
    // The body is 3 bytes and the type and length header is 2, so bLength is 5.
    EXPECT_EQ(descriptors[2]->bLength, 5) << "bLength covers the header and the body";
    auto numEndpoints = [&](std::size_t index) {
        return reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(descriptors[index])->bNumEndpoints;
    };
    EXPECT_EQ(numEndpoints(1), 1) << "the class-specific descriptor is not an endpoint";
    EXPECT_EQ(numEndpoints(4), 0);
    EXPECT_EQ(numEndpoints(5), 3);
    // Isochronous was called here without an interval. Only the transfer type bits and the packet
    // size are checked.
    auto* isochronous = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(descriptors[8]);
    EXPECT_EQ(isochronous->bmAttributes & USB_ENDPOINT_TYPE_MASK, USB_ENDPOINT_TYPE_ISOCHRONOUS);
    EXPECT_EQ(isochronous->wMaxPacketSize, 192);
}

TEST(ConfigurationBuilder, PaddingAddsExactlyTheBytesAsDescriptorsAWalkStepsOver)
{
    // The sizes straddle the 255-byte limit of one descriptor. A lone byte cannot be a descriptor
    // (Padding(1) throws below), so 256 cannot be split as 255 + 1 and needs a different split,
    // while 257 can be 255 + 2.
    for (std::size_t padding : {2, 3, 255, 256, 257, 510, 600}) {
        SCOPED_TRACE(padding);
        std::vector<UCHAR> block =
            ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).Padding(padding).Bulk(0x81, 64).Build();
        // The block is the configuration header, the interface and the bulk endpoint, with exactly
        // the padding size added between them and nothing more.
        EXPECT_EQ(block.size(), 9 + 9 + padding + 7);
        EXPECT_EQ(usbsim::AsConfiguration(block)->wTotalLength, block.size());

        std::vector<const USB_COMMON_DESCRIPTOR*> descriptors = Walk(block);
        ASSERT_FALSE(descriptors.empty());
        std::size_t walked = 0;
        for (const USB_COMMON_DESCRIPTOR* descriptor : descriptors) {
            walked += descriptor->bLength;
        }
        EXPECT_EQ(walked, block.size()) << "the walk reaches the endpoint after the padding";
        EXPECT_EQ(descriptors.back()->bDescriptorType, USB_ENDPOINT_DESCRIPTOR_TYPE);
        // Offset 9 is the interface just after the configuration header. Its endpoint count stays
        // 1 because padding descriptors are not endpoints.
        EXPECT_EQ(reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(block.data() + 9)->bNumEndpoints, 1);
    }
}

TEST(ConfigurationBuilder, ConfigurationLongerThanAFirstReadBufferCanBeBuilt)
{
    // 9 + 9 + 7 + 575 = 600, more than one descriptor's 255 bytes, so wTotalLength needs both of
    // its bytes.
    std::vector<UCHAR> block = ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).Bulk(0x01, 64).Padding(575).Build();
    EXPECT_EQ(usbsim::AsConfiguration(block)->wTotalLength, 600);
}

TEST(ConfigurationBuilder, AttributesDefaultToBusPoweredAndCanAnnounceRemoteWakeup)
{
    std::vector<UCHAR> plain = ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).Build();
    std::vector<UCHAR> waking =
        ConfigurationBuilder().Attributes(USB_CONFIG_BUS_POWERED | USB_CONFIG_SELF_POWERED).RemoteWakeup().MaxPower(0).Interface(0, 0, 0xFF, 0, 0).Build();
    EXPECT_EQ(usbsim::AsConfiguration(plain)->bmAttributes, USB_CONFIG_BUS_POWERED);
    EXPECT_EQ(usbsim::AsConfiguration(waking)->bmAttributes, 0xE0);
    EXPECT_EQ(usbsim::AsConfiguration(waking)->MaxPower, 0);
    // A later RemoteWakeup(false) clears the bit an earlier call set. A configuration with no
    // interface still builds.
    std::vector<UCHAR> cleared = ConfigurationBuilder().RemoteWakeup().RemoteWakeup(false).Build();
    EXPECT_EQ(usbsim::AsConfiguration(cleared)->bmAttributes, USB_CONFIG_BUS_POWERED);
}

TEST(ConfigurationBuilder, RefusesWhatCannotBeADescriptor)
{
    // A 254-byte body plus the 2-byte header would be 256, which bLength cannot hold. The 253-byte
    // body accepted below makes exactly 255.
    const std::vector<UCHAR> tooLong(254, 0);
    EXPECT_THROW(ConfigurationBuilder().Bulk(0x01, 64), std::invalid_argument) << "endpoint before any interface";
    EXPECT_THROW(ConfigurationBuilder().Padding(1), std::invalid_argument);
    EXPECT_THROW(ConfigurationBuilder().Descriptor(0x24, tooLong), std::invalid_argument);
    EXPECT_NO_THROW(ConfigurationBuilder().Descriptor(0x24, std::span(tooLong).first(253)));
}

TEST(DescriptorBuilders, StringAndLanguageDescriptorsAreLittleEndianUtf16)
{
    // The length is 2 + 2 per UTF-16 unit. U+00E9 is written low byte first, as E9 00.
    EXPECT_EQ(usbsim::MakeStringDescriptor(u"A\u00e9"), (std::vector<UCHAR>{6, 3, 'A', 0, 0xE9, 0}));
    const USHORT english[] = {0x0409};
    EXPECT_EQ(usbsim::MakeLanguageIdDescriptor(english), (std::vector<UCHAR>{4, 3, 0x09, 0x04}));
    // 127 units need 2 + 254 = 256 bytes, over the one-byte bLength. 126 units give exactly 254.
    EXPECT_THROW(usbsim::MakeStringDescriptor(std::u16string(127, u'x')), std::invalid_argument);
    EXPECT_EQ(usbsim::MakeStringDescriptor(std::u16string(126, u'x')).size(), 254u);
}

TEST(DescriptorBuilders, DeviceDescriptorIsACompleteUsb2Record)
{
    // The third argument becomes bcdDevice. bcdUSB stays 0x0200 whatever is passed, with a 64-byte
    // packet size on endpoint 0 and one configuration.
    const USB_DEVICE_DESCRIPTOR device = usbsim::MakeDeviceDescriptor(0x1234, 0x5678, 0x0210);
    EXPECT_EQ(device.bLength, 18);
    EXPECT_EQ(device.bDescriptorType, USB_DEVICE_DESCRIPTOR_TYPE);
    EXPECT_EQ(device.bcdUSB, 0x0200);
    EXPECT_EQ(device.idVendor, 0x1234);
    EXPECT_EQ(device.idProduct, 0x5678);
    EXPECT_EQ(device.bcdDevice, 0x0210);
    EXPECT_EQ(device.bMaxPacketSize0, 64);
    EXPECT_EQ(device.bNumConfigurations, 1);
}

}  // namespace
