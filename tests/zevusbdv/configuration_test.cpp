// Start and configuration selection: the descriptor reads, the interfaces
// the registry asks for, the copy of the first interface and its pipe table,
// and the starts that fail.
#include "udv_test_bench.h"

#include "sim/object_names.h"

using namespace simtest;
using namespace udvtest;

namespace {

// Interface 0 of class 2 with bulk IN 0x81; interface 1 of the vendor class
// with bulk IN 0x82 and bulk OUT 0x02.
std::vector<UCHAR> TwoInterfaceConfiguration()
{
    // Interface takes number, alternate setting, class, subclass and protocol; Bulk takes endpoint
    // address and maximum packet size.
    return usbsim::ConfigurationBuilder()
        .Interface(0, 0, 0x02, 0, 0)
        .Bulk(0x81, 64)
        .Interface(1, 0, 0xFF, 0, 0)
        .Bulk(0x82, 64)
        .Bulk(0x02, 64)
        .Build();
}

// A configuration set of exactly `totalLength` bytes: one interface with a
// bulk pair, then vendor-specific filler.
std::vector<UCHAR> ConfigurationOfLength(std::size_t totalLength)
{
    // One interface with two bulk endpoints makes a base of 9 + 9 + 7 + 7 = 32 bytes.
    usbsim::ConfigurationBuilder builder;
    builder.Interface(0, 0, 0xFF, 0, 0).Bulk(0x81, 64).Bulk(0x01, 64);
    // The base length is measured from the builder's own output, so the padding amount below does
    // not depend on the builder's byte layout.
    const std::size_t base = builder.Build().size();
    // A length at or below the base adds no padding: ConfigurationOfLength(32) returns the 32-byte
    // base, and 600 adds 568 bytes of filler.
    if (totalLength > base) {
        builder.Padding(totalLength - base);
    }
    return builder.Build();
}

// Collects the endpoint addresses in pipe-table order, reading through each context's pointer to
// the selected interface's pipe record.
std::vector<UCHAR> EndpointsOf(PUDV_CONFIGURATION configuration)
{
    std::vector<UCHAR> endpoints;
    for (ULONG index = 0; index < configuration->InterfaceInformation->NumberOfPipes; ++index) {
        endpoints.push_back(configuration->PipeContexts[index].PipeInformation->EndpointAddress);
    }
    return endpoints;
}

// The lengths of the configuration-descriptor reads the driver made (the
// hub's own enumeration is left out).
std::vector<ULONG> ConfigurationReads(usbsim::HostController& host)
{
    std::vector<ULONG> lengths;
    // Only submitted descriptor reads are kept, and each is reported by the length the request
    // asked for.
    for (const usbsim::CaptureRecord& record :
         host.Capture().Select(usbsim::CaptureEvent::Submit, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)) {
        // A requestId of 0 marks the hub's own enumeration reads; the high byte of wValue is the
        // descriptor type, which keeps configuration reads and drops device descriptor reads.
        if (record.requestId != 0 && record.setup && (record.setup->wValue >> 8) == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            lengths.push_back(record.length);
        }
    }
    return lengths;
}

// True when any interface of the driver's GUID is enabled on the machine.
bool InterfaceEnabled(UdvBench& bench)
{
    return !sim::ObjectNames::Of(bench.machine).EnabledInterfaces(GUID_DEVINTERFACE_ZEVUSB).empty();
}

}  // namespace

TEST(Configuration, StartKeepsTheDescriptorsAndBuildsThePipeTableOfTheFirstInterface)
{
    RunOnMachine([] {
        UdvBench bench;
        const std::vector<UCHAR> descriptor = SerialConfiguration();
        bench.Plug(MakeDevice(descriptor));
        // A successful start leaves the device started, its I/O ready and wait-wake off.
        EXPECT_EQ(bench.log.Last(IRP_MN_START_DEVICE), STATUS_SUCCESS);
        PUDV_DEVICE_EXTENSION extension = bench.Extension();
        EXPECT_TRUE(extension->DeviceStarted);
        EXPECT_EQ(extension->IoState, UDV_IO_READY);
        EXPECT_EQ(extension->WaitWakeEnabled, 0u);
        PUDV_CONFIGURATION configuration = bench.Configuration();
        ASSERT_NE(configuration, nullptr);
        EXPECT_EQ(configuration->DeviceDescriptor->idVendor, 0x0547);
        EXPECT_EQ(configuration->DeviceDescriptor->idProduct, 0x1002);
        // The kept configuration set matches what the device holds byte for byte, up to its own
        // wTotalLength.
        EXPECT_EQ(std::vector<UCHAR>(reinterpret_cast<PUCHAR>(configuration->ConfigurationDescriptor),
                                     reinterpret_cast<PUCHAR>(configuration->ConfigurationDescriptor) +
                                         configuration->ConfigurationDescriptor->wTotalLength),
                  descriptor);
        EXPECT_TRUE(static_cast<bool>(configuration->ConfigurationHandle));
        PUSBD_INTERFACE_INFORMATION interface = configuration->InterfaceInformation;
        EXPECT_EQ(interface->InterfaceNumber, 0);
        EXPECT_EQ(interface->Class, 0xFF);
        ASSERT_EQ(interface->NumberOfPipes, 3u);
        EXPECT_EQ(EndpointsOf(configuration), (std::vector<UCHAR>{0x81, 0x01, 0x82}));
        // Every pipe record lives in the kept interface copy, has a handle, starts closed and
        // carries the default transfer size of 4096 when the registry names none.
        for (ULONG index = 0; index < 3; ++index) {
            const PUSBD_PIPE_INFORMATION pipe = configuration->PipeContexts[index].PipeInformation;
            EXPECT_EQ(pipe, &interface->Pipes[index]) << "the record points into the interface copy";
            EXPECT_TRUE(static_cast<bool>(pipe->PipeHandle));
            EXPECT_EQ(pipe->PipeFlags, UDV_PIPE_CLOSED);
            EXPECT_EQ(pipe->MaximumTransferSize, 4096u);
        }
        // The third endpoint of the serial configuration is an interrupt pipe; the first two are
        // the bulk pair.
        EXPECT_EQ(configuration->PipeContexts[2].PipeInformation->PipeType, UsbdPipeTypeInterrupt);
        bench.host.Unplug(1);
    });
}

TEST(Configuration, TheClassTargetSelectsTheSecondInterfaceAlone)
{
    RunOnMachine([] {
        UdvBench bench;
        // TargetInterfaceClass 0xFF skips interface 0, which is class 2, and keeps interface 1
        // with its two endpoints only.
        bench.Plug(MakeDevice(TwoInterfaceConfiguration()), {sim::InstallValue::Dword(u"TargetInterfaceClass", 0xFF)});
        PUDV_CONFIGURATION configuration = bench.Configuration();
        ASSERT_NE(configuration, nullptr);
        EXPECT_EQ(configuration->InterfaceInformation->InterfaceNumber, 1);
        EXPECT_EQ(EndpointsOf(configuration), (std::vector<UCHAR>{0x82, 0x02}));
        bench.host.Unplug(1);
    });
}

TEST(Configuration, WithoutTargetsEveryInterfaceIsSelectedAndOnlyTheFirstIsExposed)
{
    RunOnMachine([] {
        UdvBench bench;
        // Interface 1 lists alternate setting 1 first: the first setting in
        // descriptor order is the one selected, which the device then sees
        // in a SET_INTERFACE.
        auto device = MakeDevice(usbsim::ConfigurationBuilder()
                                     .Interface(0, 0, 0x02, 0, 0)
                                     .Bulk(0x81, 64)
                                     .Interface(1, 1, 0xFF, 0, 0)
                                     .Bulk(0x83, 64)
                                     .Interface(1, 0, 0xFF, 0, 0)
                                     .Bulk(0x82, 64)
                                     .Build());
        // A MaximumTransferSize value from the registry replaces the 4096 default in every pipe
        // record.
        bench.Plug(device, {sim::InstallValue::Dword(u"MaximumTransferSize", 0x20000)});
        PUDV_CONFIGURATION configuration = bench.Configuration();
        ASSERT_NE(configuration, nullptr);
        EXPECT_EQ(configuration->InterfaceInformation->InterfaceNumber, 0);
        EXPECT_EQ(EndpointsOf(configuration), (std::vector<UCHAR>{0x81}));
        EXPECT_EQ(configuration->PipeContexts[0].PipeInformation->MaximumTransferSize, 0x20000u);
        // The device was configured with configuration value 1, and interface 1 saw the setting
        // listed first in the set.
        EXPECT_EQ(device->ConfigurationValue(), 1);
        EXPECT_EQ(device->AlternateSetting(1), 1) << "interface 1 was selected with its first setting";
        bench.host.Unplug(1);
    });
}

TEST(Configuration, TheAlternateSettingTargetSelectsThatSetting)
{
    RunOnMachine([] {
        UdvBench bench;
        auto device = MakeDevice(usbsim::ConfigurationBuilder()
                                     .Interface(0, 0, 0xFF, 0, 0)
                                     .Bulk(0x81, 64)
                                     .Interface(0, 1, 0xFF, 0, 0)
                                     .Bulk(0x81, 512)
                                     .Bulk(0x01, 512)
                                     .Build());
        // TargetAlternateSetting picks the second setting of interface 0, with 512-byte packets
        // and two endpoints instead of one.
        bench.Plug(device, {sim::InstallValue::Dword(u"TargetAlternateSetting", 1)});
        PUDV_CONFIGURATION configuration = bench.Configuration();
        ASSERT_NE(configuration, nullptr);
        EXPECT_EQ(configuration->InterfaceInformation->AlternateSetting, 1);
        EXPECT_EQ(EndpointsOf(configuration), (std::vector<UCHAR>{0x81, 0x01}));
        // The device itself was switched to alternate setting 1, not only the driver's record.
        EXPECT_EQ(device->AlternateSetting(0), 1);
        bench.host.Unplug(1);
    });
}

// reads lists, in order, the lengths of the configuration-descriptor reads the driver is expected
// to make.
struct ConfigurationReadCase {
    std::size_t totalLength;
    std::vector<ULONG> reads;

    friend void PrintTo(const ConfigurationReadCase& value, std::ostream* os) { *os << value.totalLength << " bytes"; }
};

class ConfigurationRead : public ::testing::TestWithParam<ConfigurationReadCase> {};

TEST_P(ConfigurationRead, ASetLongerThanTheFirstBufferIsReadAgainWithItsWholeLength)
{
    const ConfigurationReadCase& param = GetParam();
    RunOnMachine([&] {
        UdvBench bench;
        // Each set is read first into a 521-byte buffer; only a set longer than that is read a
        // second time.
        bench.Plug(MakeDevice(ConfigurationOfLength(param.totalLength)));
        EXPECT_EQ(ConfigurationReads(bench.host), param.reads);
        ASSERT_NE(bench.Configuration(), nullptr);
        // Whichever path was taken, the kept copy holds the whole set as wTotalLength gives it.
        EXPECT_EQ(bench.Configuration()->ConfigurationDescriptor->wTotalLength, param.totalLength);
        bench.host.Unplug(1);
    });
}

// With a first buffer of 521 bytes: 32 and 521 fit in one read, 522 is one byte over and is read
// again with 522, and 600 is read again with 600.
INSTANTIATE_TEST_SUITE_P(Configuration, ConfigurationRead,
                         ::testing::Values(ConfigurationReadCase{32, {521}}, ConfigurationReadCase{521, {521}},
                                           ConfigurationReadCase{522, {521, 522}},
                                           ConfigurationReadCase{600, {521, 600}}));

// status is the result the start must report; values are the registry entries installed with the
// device.
struct FailedStartCase {
    const char* name;
    std::vector<UCHAR> configuration;
    Values values;
    NTSTATUS status;
    friend void PrintTo(const FailedStartCase& value, std::ostream* os) { *os << value.name; }
};

class FailedStart : public ::testing::TestWithParam<FailedStartCase> {};

TEST_P(FailedStart, TheStartFailsAndNothingOfTheDriverIsLeft)
{
    const FailedStartCase& param = GetParam();
    RunOnMachine([&] {
        UdvBench bench;
        // The plug returns the PDO even when the start fails, so the node and its state can still
        // be checked.
        PDEVICE_OBJECT pdo = bench.Plug(MakeDevice(param.configuration), param.values);
        ASSERT_NE(pdo, nullptr);
        EXPECT_EQ(bench.log.Last(IRP_MN_START_DEVICE), param.status);
        EXPECT_EQ(bench.pnp.Find(pdo)->state, sim::DeviceNodeState::Failed);
        // A failed start frees every pool block of the driver and leaves no interface enabled.
        EXPECT_EQ(bench.LivePoolBlocks(), 0u);
        EXPECT_FALSE(InterfaceEnabled(bench));
        bench.host.Unplug(1);
    });
}

// Class 0x42 matches neither interface; bulk and interrupt endpoints with a packet size of 0 are
// data errors; a transfer size of 0 from the registry is an invalid parameter.
INSTANTIATE_TEST_SUITE_P(
    Configuration, FailedStart,
    ::testing::Values(
        FailedStartCase{"NoInterfaceMatchesTheClassTarget", TwoInterfaceConfiguration(),
                        {sim::InstallValue::Dword(u"TargetInterfaceClass", 0x42)}, STATUS_UNSUCCESSFUL},
        FailedStartCase{"ABulkEndpointWithoutPacketSize",
                        usbsim::ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).Bulk(0x81, 0).Build(),
                        {},
                        STATUS_DEVICE_DATA_ERROR},
        FailedStartCase{"AnInterruptEndpointWithoutPacketSize",
                        usbsim::ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).Interrupt(0x81, 0, 1).Build(),
                        {},
                        STATUS_DEVICE_DATA_ERROR},
        FailedStartCase{"AMaximumTransferSizeOfZero", SerialConfiguration(),
                        {sim::InstallValue::Dword(u"MaximumTransferSize", 0)}, STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<FailedStartCase>& info) { return info.param.name; });

// An isochronous endpoint with packet size 0 is accepted, unlike bulk and interrupt ones, as long
// as the interface also has a usable bulk endpoint.
TEST(Configuration, AnIsochronousEndpointWithoutPacketSizeDoesNotPreventTheStart)
{
    RunOnMachine([] {
        UdvBench bench;
        bench.Plug(MakeDevice(
            usbsim::ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).Bulk(0x81, 64).Isochronous(0x82, 0).Build()));
        EXPECT_EQ(bench.log.Last(IRP_MN_START_DEVICE), STATUS_SUCCESS);
        bench.host.Unplug(1);
    });
}

// returned is how many bytes of the configuration set the device sends once truncated.
struct ShortDescriptorCase {
    const char* name;
    std::size_t totalLength;
    USHORT returned;
    friend void PrintTo(const ShortDescriptorCase& value, std::ostream* os) { *os << value.name; }
};

class ShortDescriptor : public ::testing::TestWithParam<ShortDescriptorCase> {};

// The truncation begins once the hub has enumerated the device, while its
// start is held above the driver.
TEST_P(ShortDescriptor, AConfigurationSetShorterThanItsTotalLengthFailsTheStart)
{
    // The truncation must come after the hub has enumerated the device with the whole set, so only
    // the driver's reads see the short answer.
    const ShortDescriptorCase& param = GetParam();
    RunOnMachine([&] {
        UdvBench bench;
        auto device = MakeDevice(ConfigurationOfLength(param.totalLength));
        RequestHold& start = bench.log.Hold(RequestSelector::Pnp(IRP_MN_START_DEVICE));
        bool plugged = false;
        bench.machine.CreateThread("plug", [&] {
            bench.Plug(device);
            plugged = true;
        });
        start.WaitArrival();
        // Applied while the start is held, so every configuration read the driver makes during
        // start gets at most `returned` bytes.
        device->TruncateDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, param.returned);
        start.Release();
        ASSERT_TRUE(WaitUntil([&] { return plugged; }));
        // Each short answer fails the start with a data error, and the pool holds nothing of the
        // driver afterwards.
        EXPECT_EQ(bench.log.Last(IRP_MN_START_DEVICE), STATUS_DEVICE_DATA_ERROR);
        EXPECT_EQ(bench.LivePoolBlocks(), 0u);
        bench.host.Unplug(1);
    });
}

// 5 bytes are less than the 9-byte header, 0 is nothing, 20 has the header but not the 32-byte
// set, and with 600 bytes the first 521-byte read succeeds but the second read of 600 gets only
// 550.
INSTANTIATE_TEST_SUITE_P(Configuration, ShortDescriptor,
                         ::testing::Values(ShortDescriptorCase{"NoWholeHeader", 32, 5},
                                           ShortDescriptorCase{"NothingAtAll", 32, 0},
                                           ShortDescriptorCase{"HeaderButNotTheSet", 32, 20},
                                           ShortDescriptorCase{"SecondReadShort", 600, 550}),
                         [](const ::testing::TestParamInfo<ShortDescriptorCase>& info) { return info.param.name; });

// The device descriptor cut to 8 bytes still starts the device: the driver's copy holds those 8
// bytes and zeros after them.
TEST(Configuration, AShortDeviceDescriptorReadsAsZerosPastWhatTheDeviceSent)
{
    RunOnMachine([] {
        UdvBench bench;
        auto device = MakeDevice(SerialConfiguration());
        RequestHold& start = bench.log.Hold(RequestSelector::Pnp(IRP_MN_START_DEVICE));
        bool plugged = false;
        bench.machine.CreateThread("plug", [&] {
            bench.Plug(device);
            plugged = true;
        });
        start.WaitArrival();
        device->TruncateDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 8);
        start.Release();
        ASSERT_TRUE(WaitUntil([&] { return plugged; }));
        ASSERT_NE(bench.Configuration(), nullptr);
        const PUSB_DEVICE_DESCRIPTOR descriptor = bench.Configuration()->DeviceDescriptor;
        // bLength lies in the first 8 bytes the device sent, so it still reads 18, while idVendor
        // at offset 8 and bNumConfigurations at offset 17 read 0.
        EXPECT_EQ(descriptor->bLength, 18);
        EXPECT_EQ(descriptor->idVendor, 0) << "offset 8 is past what the device sent";
        EXPECT_EQ(descriptor->bNumConfigurations, 0);
        bench.host.Unplug(1);
    });
}
