// Requests on the default pipe and configuration selection: descriptor reads
// into short buffers, class and vendor requests with their bmRequestType,
// stalls on the control pipe, and the interface and pipe records a
// selection fills in.
#include "hub_test_bench.h"

#include <cstring>

using namespace simtest;
using namespace usbtest;
using usbsim::ControlReply;

namespace {

// The URB reads a descriptor of the given type and index with language ID 0. The buffer must stay
// valid until the request completes.
URB DescriptorUrb(UCHAR type, UCHAR index, PVOID buffer, ULONG length)
{
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, 0, buffer, nullptr,
                                 length, nullptr);
    return urb;
}

// Two interfaces with two alternate settings each, more than 521 bytes long.
std::vector<UCHAR> LargeConfiguration()
{
    // RemoteWakeup comes before Attributes, and the Attributes value itself includes the remote
    // wake-up bit. The 600 bytes of padding alone make the set longer than 521 bytes. Interface 1
    // setting 1 carries bulk endpoint 0x02 and isochronous endpoint 0x84.
    return usbsim::ConfigurationBuilder()
        .RemoteWakeup()
        .Attributes(USB_CONFIG_BUS_POWERED | USB_CONFIG_SELF_POWERED | USB_CONFIG_REMOTE_WAKEUP)
        .Interface(0, 0, 0x02, 0x02, 0x01)
        .Interrupt(0x83, 16, 8)
        .Interface(0, 1, 0x02, 0x02, 0x00)
        .Padding(600)
        .Interface(1, 0, 0xFF, 0x00, 0x00)
        .Bulk(0x01, 64)
        .Bulk(0x81, 64)
        .Interface(1, 1, 0xFF, 0x01, 0x02)
        .Bulk(0x02, 32)
        .Isochronous(0x84, 192, 1)
        .Build();
}

struct ControlFixture {
    // Members initialise in declaration order, so bench exists before pdo is set from bench.Plug.
    // Reordering the fields would make Plug run on an unconstructed bench.
    explicit ControlFixture(std::vector<UCHAR> configuration = BulkConfiguration())
        : device(usbdevices::ConfigurableDevice::Make(usbsim::MakeDeviceDescriptor(0x0547, 0x1002), configuration)),
          pdo(bench.Plug(1, device))
    {
    }
    // The device is unplugged from port 1 before bench is destroyed.
    ~ControlFixture() { bench.host.Unplug(1); }

    HubBench bench;
    std::shared_ptr<usbdevices::ConfigurableDevice> device;
    PDEVICE_OBJECT pdo;
};

}  // namespace

TEST(HubControl, AConfigurationReadIntoAShortBufferReturnsWhatFitsSoTheCallerSeesTheTotalLength)
{
    RunOnMachine([] {
        ControlFixture fixture(LargeConfiguration());
        const std::size_t total = LargeConfiguration().size();
        ASSERT_GT(total, 521u);
        std::vector<UCHAR> header(521);
        // A 521-byte buffer is filled completely, and the wTotalLength it contains tells the
        // caller how big to make the second read.
        URB first = DescriptorUrb(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, header.data(), 521);
        EXPECT_EQ(SubmitUrb(fixture.pdo, &first), STATUS_SUCCESS);
        EXPECT_EQ(first.UrbControlDescriptorRequest.TransferBufferLength, 521u);
        EXPECT_EQ(usbsim::AsConfiguration(header)->wTotalLength, total);

        std::vector<UCHAR> whole(total);
        URB second = DescriptorUrb(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, whole.data(), static_cast<ULONG>(total));
        EXPECT_EQ(SubmitUrb(fixture.pdo, &second), STATUS_SUCCESS);
        EXPECT_EQ(second.UrbControlDescriptorRequest.TransferBufferLength, total);
        EXPECT_EQ(whole, LargeConfiguration());

        // A device descriptor read into a larger buffer is a short data stage: success.
        std::vector<UCHAR> device(64);
        URB deviceUrb = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, device.data(), 64);
        EXPECT_EQ(SubmitUrb(fixture.pdo, &deviceUrb), STATUS_SUCCESS);
        // The device has 18 bytes to give, so the request succeeds and reports 18, not 64.
        EXPECT_EQ(deviceUrb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
    });
}

TEST(HubControl, ATruncatedDescriptorComesBackShortWithSuccess)
{
    RunOnMachine([] {
        ControlFixture fixture;
        // From now on the device sends only 20 bytes of its configuration descriptor, whatever
        // length is asked for.
        fixture.device->TruncateDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 20);
        std::vector<UCHAR> buffer(255);
        URB urb = DescriptorUrb(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, buffer.data(), 255);
        EXPECT_EQ(SubmitUrb(fixture.pdo, &urb), STATUS_SUCCESS);
        EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 20u);
    });
}

// Each case gives the URB function, the transfer flags and the reserved bits, and the
// bmRequestType expected from them.
struct VendorCase {
    USHORT function;
    ULONG flags;
    UCHAR reservedBits;
    UCHAR bmRequestType;
};

TEST(HubControl, ClassAndVendorRequestsBuildBmRequestTypeFromFunctionDirectionAndReservedBits)
{
    // bmRequestType is the direction bit 0x80 for IN, the type in bits 6 to 5 (0x40 vendor, 0x20
    // class) and the recipient in bits 4 to 0 (0 device, 1 interface, 2 endpoint, 3 other). The
    // reserved bits are ORed in: 0x80 | 0x20 | 0x03 | 0x04 = 0xA7.
    const VendorCase cases[] = {
        {URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x40},
        {URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0, 0xC0},
        {URB_FUNCTION_VENDOR_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0, 0xC1},
        {URB_FUNCTION_VENDOR_ENDPOINT, 0, 0, 0x42},
        {URB_FUNCTION_VENDOR_OTHER, USBD_TRANSFER_DIRECTION_IN, 0, 0xC3},
        {URB_FUNCTION_CLASS_DEVICE, 0, 0, 0x20},
        {URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0, 0xA1},
        {URB_FUNCTION_CLASS_ENDPOINT, 0, 0, 0x22},
        {URB_FUNCTION_CLASS_OTHER, USBD_TRANSFER_DIRECTION_IN, 0x04, 0xA7},
    };
    RunOnMachine([&cases] {
        ControlFixture fixture;
        // The reply is two bytes, 0xAA and the request code, so an IN request asking for four
        // bytes gets a short data stage.
        fixture.device->SetControlResponder([](const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR>) {
            return std::optional<ControlReply>(ControlReply::Ack({0xAA, static_cast<UCHAR>(setup.bRequest)}));
        });
        for (const VendorCase& c : cases) {
            UCHAR data[4] = {1, 2, 3, 4};
            URB urb{};
            UsbBuildVendorRequest(&urb, c.function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), c.flags,
                                  c.reservedBits, 0x0B, 0x1234, 0x0056, data, nullptr, sizeof(data), nullptr);
            EXPECT_EQ(SubmitUrb(fixture.pdo, &urb), STATUS_SUCCESS) << "function " << c.function;
            // The last control log entry is the setup of the request just submitted.
            const auto& setup = fixture.device->ControlLog().back().setup;
            EXPECT_EQ(setup.bmRequestType, c.bmRequestType) << "function " << c.function;
            EXPECT_EQ(setup.bRequest, 0x0B);
            EXPECT_EQ(setup.wValue, 0x1234);
            EXPECT_EQ(setup.wIndex, 0x0056);
            EXPECT_EQ(setup.wLength, 4);
            const bool in = (c.flags & USBD_TRANSFER_DIRECTION_IN) != 0;
            if (in) {
                // The device answered two of the four bytes asked for: a short
                // data stage, which succeeds with the bytes received.
                EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 2u);
                EXPECT_EQ(data[0], 0xAA);
                EXPECT_EQ(data[1], 0x0B);
            } else {
                EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 4u);
                EXPECT_EQ(fixture.device->ControlLog().back().data, (std::vector<UCHAR>{1, 2, 3, 4}));
            }
        }
    });
}

TEST(HubControl, AStalledRequestFailsWithoutHaltingTheDefaultPipe)
{
    RunOnMachine([] {
        // The STALL fails this one request with STATUS_UNSUCCESSFUL. The next request on the same
        // pipe still goes through.
        ControlFixture fixture;  // no responder: vendor requests stall
        URB stalled = VendorUrb(URB_FUNCTION_VENDOR_DEVICE, 0, 0x0B, 0, 0, nullptr, 0);
        EXPECT_EQ(SubmitUrb(fixture.pdo, &stalled), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(stalled.UrbHeader.Status, USBD_STATUS_STALL_PID);

        // The buffer is prefilled with 0xFF, so the zero read back proves the device wrote it. Bit
        // 0 of the device status is self powered, and bit 1 is remote wake-up.
        UCHAR status[2] = {0xFF, 0xFF};
        URB getStatus{};
        UsbBuildGetStatusRequest(&getStatus, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, status, nullptr, nullptr);
        EXPECT_EQ(SubmitUrb(fixture.pdo, &getStatus), STATUS_SUCCESS);
        EXPECT_EQ(getStatus.UrbControlGetStatusRequest.TransferBufferLength, 2u);
        EXPECT_EQ(status[0], 0) << "bus-powered, remote wake-up off";
    });
}

TEST(HubControl, ControlTransferOnTheDefaultPipeCarriesTheDriversSetupPacket)
{
    RunOnMachine([] {
        ControlFixture fixture;
        fixture.device->SetControlResponder([](const USB_DEFAULT_PIPE_SETUP_PACKET&, std::span<const UCHAR>) {
            return std::optional<ControlReply>(ControlReply::Ack({7, 8, 9}));
        });
        UCHAR data[3] = {};
        URB urb{};
        _URB_CONTROL_TRANSFER& control = urb.UrbControlTransfer;
        control.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER;
        control.Hdr.Length = sizeof(_URB_CONTROL_TRANSFER);
        control.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_DEFAULT_PIPE_TRANSFER;
        control.TransferBuffer = data;
        control.TransferBufferLength = sizeof(data);
        // The setup packet is bmRequestType 0xC0, bRequest 0x21, wValue 1, wIndex 2 and wLength 3,
        // each word little-endian.
        const UCHAR setup[8] = {0xC0, 0x21, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00};
        std::copy(std::begin(setup), std::end(setup), control.SetupPacket);
        EXPECT_EQ(SubmitUrb(fixture.pdo, &urb), STATUS_SUCCESS);
        EXPECT_EQ(control.TransferBufferLength, 3u);
        EXPECT_EQ(data[2], 9);
        const auto& logged = fixture.device->ControlLog().back().setup;
        EXPECT_EQ(logged.bmRequestType, 0xC0);
        EXPECT_EQ(logged.bRequest, 0x21);
        EXPECT_EQ(logged.wIndex, 2);
    });
}

TEST(HubControl, SelectConfigurationFillsEachInterfaceAndPipeAndKeepsTheDriversFields)
{
    RunOnMachine([] {
        ControlFixture fixture(LargeConfiguration());
        // The selection asks for alternate setting 0 of interface 0 and setting 1 of interface 1,
        // as the pipes checked below show. 0x8000 is the maximum transfer size the driver puts in
        // the request.
        Configuration configuration(fixture.pdo, LargeConfiguration(), 0x8000, {0, 1});
        ASSERT_EQ(configuration.Status(), STATUS_SUCCESS);
        EXPECT_TRUE(configuration.Urb()->UrbSelectConfiguration.ConfigurationHandle);

        const USBD_INTERFACE_INFORMATION& communication = configuration.Interface(0);
        EXPECT_EQ(communication.Class, 0x02);
        EXPECT_EQ(communication.Protocol, 0x01);
        ASSERT_EQ(communication.NumberOfPipes, 1u);
        EXPECT_EQ(communication.Pipes[0].EndpointAddress, 0x83);
        EXPECT_EQ(communication.Pipes[0].PipeType, UsbdPipeTypeInterrupt);
        EXPECT_EQ(communication.Pipes[0].Interval, 8);
        EXPECT_EQ(communication.Pipes[0].MaximumPacketSize, 16);

        const USBD_INTERFACE_INFORMATION& data = configuration.Interface(1);
        EXPECT_EQ(data.AlternateSetting, 1);
        EXPECT_EQ(data.SubClass, 0x01);
        ASSERT_EQ(data.NumberOfPipes, 2u);
        EXPECT_EQ(data.Pipes[0].EndpointAddress, 0x02);
        EXPECT_EQ(data.Pipes[0].PipeType, UsbdPipeTypeBulk);
        EXPECT_EQ(data.Pipes[0].MaximumPacketSize, 32);
        EXPECT_EQ(data.Pipes[1].PipeType, UsbdPipeTypeIsochronous);
        EXPECT_EQ(data.Pipes[1].MaximumPacketSize, 192);
        // The hub fills in each pipe's address, type, packet size and handle, but it leaves
        // MaximumTransferSize and PipeFlags as the driver set them.
        EXPECT_EQ(data.Pipes[1].MaximumTransferSize, 0x8000u) << "as the driver set it";
        EXPECT_EQ(data.Pipes[1].PipeFlags, 0u);
        EXPECT_NE(data.Pipes[0].PipeHandle, data.Pipes[1].PipeHandle);
        EXPECT_NE(communication.InterfaceHandle, data.InterfaceHandle);
        EXPECT_TRUE(data.Pipes[0].PipeHandle);

        EXPECT_EQ(fixture.device->ConfigurationValue(), 1);
        EXPECT_EQ(fixture.device->AlternateSetting(1), 1) << "the hub sent SET_INTERFACE";
    });
}

TEST(HubControl, ASelectionTheDescriptorCannotSatisfyFailsAndKeepsTheCurrentConfiguration)
{
    RunOnMachine([] {
        ControlFixture fixture;
        Configuration good(fixture.pdo, BulkConfiguration());
        ASSERT_EQ(good.Status(), STATUS_SUCCESS);

        std::vector<UCHAR> descriptor = BulkConfiguration();
        USB_INTERFACE_DESCRIPTOR* interface = reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(descriptor.data() + 9);
        // The interface list ends with an all-null entry. The create call points each entry's
        // Interface at the interface record inside the new URB, which is edited next.
        USBD_INTERFACE_LIST_ENTRY list[] = {{interface, nullptr}, {nullptr, nullptr}};
        PURB urb = USBD_CreateConfigurationRequestEx(usbsim::AsConfiguration(descriptor), list);
        // The interface descriptor has only alternate setting 0, so no descriptor can match
        // setting 3.
        list[0].Interface->AlternateSetting = 3;  // no such setting
        EXPECT_EQ(SubmitUrb(fixture.pdo, urb), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INTERFACE_NOT_FOUND);
        // The URB was allocated by USBD_CreateConfigurationRequestEx, and the test frees it.
        ExFreePool(urb);

        // A read on a pipe handle from the earlier selection shows the failed selection left that
        // configuration in place.
        fixture.device->QueueIn(0x81, {1});
        std::vector<UCHAR> buffer(64);
        URB read = BulkUrb(good.Handle(0, kBulkIn), buffer.data(), 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        EXPECT_EQ(SubmitUrb(fixture.pdo, &read), STATUS_SUCCESS) << "the earlier handles still work";
    });
}

TEST(HubControl, TheCurrentFrameNumberIsAnsweredAtOnceAndFollowsVirtualTime)
{
    RunOnMachine([] {
        ControlFixture fixture;
        URB urb{};
        urb.UrbGetCurrentFrameNumber.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
        urb.UrbGetCurrentFrameNumber.Hdr.Length = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
        // The field is prefilled with 0xFFFFFFFF, so a value left unwritten would not match the
        // current time.
        urb.UrbGetCurrentFrameNumber.FrameNumber = 0xFFFFFFFF;
        InternalRequest request(fixture.pdo);
        // SendUrb returns STATUS_SUCCESS straight away rather than pending: the frame number is
        // answered at once.
        EXPECT_EQ(request.SendUrb(&urb), STATUS_SUCCESS);
        const ULONG first = urb.UrbGetCurrentFrameNumber.FrameNumber;
        // The frame number equals the virtual time in milliseconds, one frame per millisecond, so
        // 25 ms of sleep adds 25.
        EXPECT_EQ(first, static_cast<ULONG>(NowMs()));
        SleepMs(25);
        EXPECT_EQ(SubmitUrb(fixture.pdo, &urb), STATUS_SUCCESS);
        EXPECT_EQ(urb.UrbGetCurrentFrameNumber.FrameNumber, first + 25);
        EXPECT_EQ(fixture.bench.host.FrameNumber(), first + 25);
    });
}

TEST(HubControl, SelectInterfaceGivesTheInterfaceNewPipesAndAbortsTheOldOnesTransfers)
{
    RunOnMachine([] {
        ControlFixture fixture(LargeConfiguration());
        Configuration configuration(fixture.pdo, LargeConfiguration());
        ASSERT_EQ(configuration.Status(), STATUS_SUCCESS);
        // Handle(1, 1) is the second pipe of interface 1 in its first selection, bulk IN 0x81.
        // Nothing is queued on it, so the read below stays pending.
        const USBD_PIPE_HANDLE oldIn = configuration.Handle(1, 1);
        std::vector<UCHAR> buffer(64);
        URB pending = BulkUrb(oldIn, buffer.data(), 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        InternalRequest reading(fixture.pdo);
        reading.SendUrb(&pending);

        // The URB is sized for two pipe records and zeroed before it is built, since only some
        // fields are set afterwards.
        const std::size_t size = GET_SELECT_INTERFACE_REQUEST_SIZE(2);
        auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, PoolTag("UTst")));
        std::memset(urb, 0, size);
        UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(size),
                                       configuration.Urb()->UrbSelectConfiguration.ConfigurationHandle, 1, 1);
        urb->UrbSelectInterface.Interface.Pipes[0].MaximumTransferSize = 4096;
        urb->UrbSelectInterface.Interface.Pipes[1].MaximumTransferSize = 0x8000;
        EXPECT_EQ(SubmitUrb(fixture.pdo, urb), STATUS_SUCCESS);
        const USBD_INTERFACE_INFORMATION& interface = urb->UrbSelectInterface.Interface;
        EXPECT_EQ(interface.NumberOfPipes, 2u);
        EXPECT_EQ(interface.Pipes[0].EndpointAddress, 0x02);
        EXPECT_EQ(interface.Pipes[1].PipeType, UsbdPipeTypeIsochronous);
        EXPECT_EQ(fixture.device->AlternateSetting(1), 1);
        // Switching the interface to another alternate setting aborts transfers on the old pipes,
        // so the pending read completes as cancelled.
        EXPECT_EQ(reading.Wait(), STATUS_CANCELLED);

        URB stale = BulkUrb(oldIn, buffer.data(), 64, USBD_TRANSFER_DIRECTION_IN);
        // After the switch the old handle no longer names a pipe and is refused.
        EXPECT_EQ(SubmitUrb(fixture.pdo, &stale), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(stale.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
        ExFreePool(urb);
    });
}

TEST(HubControl, ARequestTheDeviceNeverAnswersStaysPendingUntilCancelled)
{
    RunOnMachine([] {
        ControlFixture fixture;
        // The device NAKs every vendor request, so the request neither completes nor fails by
        // itself. Standard requests such as GET_STATUS do not match the predicate.
        fixture.device->FailControl(
            [](const USB_DEFAULT_PIPE_SETUP_PACKET& setup) { return BmRequestType(setup.bmRequestType) == BMREQUEST_VENDOR; },
            usbsim::Handshake::Nak);
        UCHAR data[2];
        URB urb = VendorUrb(URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 1, 0, 0, data, 2);
        InternalRequest request(fixture.pdo);
        request.SendUrb(&urb);
        // A full second of virtual time passes with no answer, and the request is still pending.
        SleepMs(1000);
        EXPECT_FALSE(request.Done());
        request.Cancel();
        EXPECT_EQ(request.Wait(), STATUS_CANCELLED);
        // A cancelled request reports zero bytes transferred.
        EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 0u);

        // The default pipe goes on with the next request.
        UCHAR status[2];
        URB getStatus{};
        UsbBuildGetStatusRequest(&getStatus, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, status, nullptr, nullptr);
        EXPECT_EQ(SubmitUrb(fixture.pdo, &getStatus), STATUS_SUCCESS);
    });
}
