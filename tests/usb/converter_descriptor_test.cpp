// The converter's descriptors: one vendor-specific interface whose
// endpoints come in pipe order (transmit, receive, status), in the variants
// its options select.
#include "converter_test_bench.h"

#include "usb/descriptor_walk.h"

using namespace simtest;
using namespace usbtest;
using namespace usbdevices;

namespace {

// Walks every descriptor in the configuration block in order and copies out each endpoint
// descriptor. The result therefore keeps descriptor order, which the tests read as pipe order.
std::vector<USB_ENDPOINT_DESCRIPTOR> Endpoints(const std::vector<UCHAR>& configuration)
{
    std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
    for (const USB_COMMON_DESCRIPTOR* descriptor : usbsim::DescriptorRange(configuration.data(), configuration.size())) {
        if (descriptor->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            endpoints.push_back(*reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(descriptor));
        }
    }
    return endpoints;
}

// One option set for the converter and the endpoint values it should yield. statusInterval is
// compared only when statusEndpoint is set.
struct VariantCase {
    const char* name;
    usbsim::BusSpeed speed;
    bool statusEndpoint;
    bool remoteWakeup;
    USHORT bulkPacket;
    UCHAR statusInterval;
};

}  // namespace

// Each case builds its own device and reads its descriptors directly, with no machine. Transmit
// must be OUT endpoint 0x01 and receive IN endpoint 0x82, both bulk with 64-byte packets at full
// speed and 512 at high speed. Status, when present, is interrupt IN 0x83. Remote wake-up must
// agree in two places: the configuration's attribute bit and the device's capabilities.
TEST(ConverterDescriptors, OptionsSelectPipesPacketSizesAndRemoteWakeup)
{
    const VariantCase cases[] = {
        {"full speed, three pipes", usbsim::BusSpeed::Full, true, false, 64, 1},
        {"high speed, three pipes", usbsim::BusSpeed::High, true, false, 512, 4},
        {"full speed, two pipes", usbsim::BusSpeed::Full, false, false, 64, 0},
        {"high speed, remote wake-up", usbsim::BusSpeed::High, true, true, 512, 4},
    };
    for (const VariantCase& c : cases) {
        ConverterOptions options;
        options.speed = c.speed;
        options.statusEndpoint = c.statusEndpoint;
        options.remoteWakeup = c.remoteWakeup;
        auto device = ConverterDevice::Make(options);
        std::vector<UCHAR> configuration = device->ConfigurationDescriptor(0).value();
        const std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints = Endpoints(configuration);
        ASSERT_EQ(endpoints.size(), c.statusEndpoint ? 3u : 2u) << c.name;
        EXPECT_EQ(endpoints[0].bEndpointAddress, 0x01) << c.name;
        EXPECT_EQ(endpoints[0].bmAttributes, USB_ENDPOINT_TYPE_BULK) << c.name;
        EXPECT_EQ(endpoints[0].wMaxPacketSize, c.bulkPacket) << c.name;
        EXPECT_EQ(endpoints[1].bEndpointAddress, 0x82) << c.name;
        EXPECT_EQ(endpoints[1].bmAttributes, USB_ENDPOINT_TYPE_BULK) << c.name;
        EXPECT_EQ(endpoints[1].wMaxPacketSize, c.bulkPacket) << c.name;
        if (c.statusEndpoint) {
            EXPECT_EQ(endpoints[2].bEndpointAddress, 0x83) << c.name;
            EXPECT_EQ(endpoints[2].bmAttributes, USB_ENDPOINT_TYPE_INTERRUPT) << c.name;
            EXPECT_EQ(endpoints[2].bInterval, c.statusInterval) << c.name;
        }
        const bool wakeAnnounced = (usbsim::AsConfiguration(configuration)->bmAttributes & USB_CONFIG_REMOTE_WAKEUP) != 0;
        EXPECT_EQ(wakeAnnounced, c.remoteWakeup) << c.name;
        EXPECT_EQ(device->Capabilities().remoteWakeup, c.remoteWakeup) << c.name;
    }
}

// The interface is read from directly after the configuration descriptor's header, so this expects
// the interface descriptor to come first in the block.
TEST(ConverterDescriptors, TheDeviceCarriesTheOpenTestIdsAndAVendorSpecificInterface)
{
    auto device = ConverterDevice::Make();
    EXPECT_EQ(usbsim::HostController::HardwareIdOf(device->DeviceDescriptor()), u"USB\\VID_1209&PID_0001");
    const std::vector<UCHAR> configuration = device->ConfigurationDescriptor(0).value();
    const auto* interface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(configuration.data() +
                                                                            sizeof(USB_CONFIGURATION_DESCRIPTOR));
    EXPECT_EQ(interface->bInterfaceClass, 0xFF);
}

// Runs on a machine because the bench enumerates the device through the host. Pipe indices on
// interface 0 must map to the endpoints in descriptor order, with status as the interrupt pipe.
TEST(ConverterDescriptors, TheHostNumbersThePipesInDescriptorOrder)
{
    RunOnMachine([] {
        ConverterBench bench;
        EXPECT_EQ(bench.configuration.Pipe(0, kTransmitPipe).EndpointAddress, ConverterDevice::kTransmitEndpoint);
        EXPECT_EQ(bench.configuration.Pipe(0, kReceivePipe).EndpointAddress, ConverterDevice::kReceiveEndpoint);
        EXPECT_EQ(bench.configuration.Pipe(0, kStatusPipe).EndpointAddress, ConverterDevice::kStatusEndpoint);
        EXPECT_EQ(bench.configuration.Pipe(0, kStatusPipe).PipeType, UsbdPipeTypeInterrupt);
    });
}
