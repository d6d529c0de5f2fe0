// Enumeration as a hub and host do it, in virtual time: the connection
// settles, the port is reset, the default pipe's packet size is read at
// address 0, the port is reset again, the device gets its address and the
// descriptors are read there. Each step takes its time on the bus and shows
// in the capture; a device answers only where its state says it may, and a
// port reset restores the address and configuration through the same bus.
#include "hub_test_bench.h"

#include <algorithm>
#include <map>

using namespace simtest;
using namespace usbtest;
using usbsim::CaptureEvent;
using usbsim::CaptureRecord;
using usbsim::DeviceState;

namespace {

// The hub's own control requests in the capture (they carry no IRP).
std::vector<CaptureRecord> HubRequests(const usbsim::BusCapture& capture, int port = 0)
{
    std::vector<CaptureRecord> requests;
    for (const CaptureRecord& record : capture.Records()) {
        if (record.requestId == 0 && record.setup && (port == 0 || record.port == port)) {
            requests.push_back(record);
        }
    }
    return requests;
}

struct ExpectedRequest {
    double ms;  // since boot
    CaptureEvent event;
    USHORT address;
    UCHAR request;
    USHORT value;
    USHORT length;  // wLength at submission, bytes taken in at completion
};

void ExpectRequests(const std::vector<CaptureRecord>& records, const std::vector<ExpectedRequest>& expected)
{
    ASSERT_GE(records.size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const ExpectedRequest& want = expected[index];
        const CaptureRecord& record = records[index];
        SCOPED_TRACE("hub request record " + std::to_string(index) + ": " + usbsim::BusCapture::Format(record));
        EXPECT_EQ(record.time, static_cast<sim::Time>(want.ms * sim::kMillisecond));
        EXPECT_EQ(record.event, want.event);
        EXPECT_EQ(record.device, want.address);
        const UCHAR request = record.setup->bRequest;
        const USHORT value = record.setup->wValue;
        EXPECT_EQ(request, want.request);
        EXPECT_EQ(value, want.value);
        EXPECT_EQ(record.event == CaptureEvent::Submit ? record.setup->wLength : record.length, want.length);
        if (record.event == CaptureEvent::Complete) {
            EXPECT_EQ(record.usbdStatus, USBD_STATUS_SUCCESS);
        }
    }
}

constexpr UCHAR kGet = USB_REQUEST_GET_DESCRIPTOR;
constexpr UCHAR kSetAddress = USB_REQUEST_SET_ADDRESS;
constexpr USHORT kDevice = USB_DEVICE_DESCRIPTOR_TYPE << 8;
constexpr USHORT kConfiguration = USB_CONFIGURATION_DESCRIPTOR_TYPE << 8;
constexpr auto kSubmit = CaptureEvent::Submit;
constexpr auto kComplete = CaptureEvent::Complete;

std::shared_ptr<usbdevices::ConfigurableDevice> DeviceWithPacketSize(UCHAR maxPacketSize0)
{
    USB_DEVICE_DESCRIPTOR descriptor = usbsim::MakeDeviceDescriptor(0x0547, 0x1002);
    descriptor.bMaxPacketSize0 = maxPacketSize0;
    return usbdevices::ConfigurableDevice::Make(descriptor, BulkConfiguration());
}

bool IsDeviceDescriptorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup)
{
    return setup.bRequest == USB_REQUEST_GET_DESCRIPTOR && (setup.wValue >> 8) == USB_DEVICE_DESCRIPTOR_TYPE;
}

std::vector<std::u16string> HardwareIdsOf(HubBench& bench, PDEVICE_OBJECT pdo)
{
    sim::DeviceNode* node = bench.pnp.Find(pdo);
    return node != nullptr ? node->hardwareIds : std::vector<std::u16string>{};
}

// A host link that only says the device is plugged in.
class IdleHostLink : public usbsim::HostLink {
public:
    void EndpointReady(UCHAR) override {}
    bool SignalRemoteWakeup() override { return false; }
    usbsim::BusSpeed Speed() const override { return usbsim::BusSpeed::Full; }
};

}  // namespace

TEST(HubEnumeration, ReadsThePacketSizeAtAddressZeroThenAddressesTheDeviceAndReadsItThereEachStepInItsTime)
{
    RunOnMachine([] {
        HubBench bench;
        auto device = MakeBulkDevice();
        const USHORT total = static_cast<USHORT>(BulkConfiguration().size());
        ASSERT_NE(bench.Plug(1, device), nullptr);
        // Debounce 100 ms, reset 10 ms and recovery 10 ms; the first read
        // (64 bytes asked, 18 given) in the frame of 120 ms; reset and
        // recovery again; SET_ADDRESS; 2 ms of recovery; then one frame for
        // each descriptor read at the new address.
        ExpectRequests(HubRequests(bench.host.Capture()),
                       {{120, kSubmit, 0, kGet, kDevice, 64},
                        {121, kComplete, 0, kGet, kDevice, 18},
                        {141, kSubmit, 0, kSetAddress, 1, 0},
                        {142, kComplete, 0, kSetAddress, 1, 0},
                        {144, kSubmit, 1, kGet, kDevice, 18},
                        {145, kComplete, 1, kGet, kDevice, 18},
                        {145, kSubmit, 1, kGet, kConfiguration, 9},
                        {146, kComplete, 1, kGet, kConfiguration, 9},
                        {146, kSubmit, 1, kGet, kConfiguration, total},
                        {147, kComplete, 1, kGet, kConfiguration, total}});
        EXPECT_EQ(HubRequests(bench.host.Capture()).size(), 10u);
        EXPECT_EQ(device->BusResets(), 2);
        EXPECT_EQ(device->State(), DeviceState::Address);
        EXPECT_EQ(device->Address(), 1);
        EXPECT_EQ(NowMs(), 147) << "the stack starts without bus traffic of its own";
        EXPECT_EQ(bench.host.Capture().Records().front().function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)
            << "the capture begins with the enumeration";
        bench.host.Unplug(1);
    });
}

// The first read asks 64 bytes with a 64-byte pipe: a device with smaller
// packets gets only its first packet through, which holds bMaxPacketSize0.
// From then on the pipe uses the device's packet size, so a whole device
// descriptor comes through in one request. A packet size the bus does not
// allow leaves the device unidentified, without an address.
TEST(HubEnumeration, TheFirstPacketGivesTheDefaultPipesPacketSizeAndABadOneLeavesTheDeviceUnknown)
{
    struct Case {
        UCHAR maxPacketSize0;
        usbsim::BusSpeed speed;
        std::size_t firstRead;
        bool identified;
    };
    const Case cases[] = {
        {8, usbsim::BusSpeed::Full, 8, true},     {16, usbsim::BusSpeed::Full, 16, true},
        {32, usbsim::BusSpeed::Full, 18, true},   {64, usbsim::BusSpeed::Full, 18, true},
        {64, usbsim::BusSpeed::High, 18, true},   {8, usbsim::BusSpeed::High, 8, false},
        {7, usbsim::BusSpeed::Full, 7, false},    {0, usbsim::BusSpeed::Full, 18, false},
        {128, usbsim::BusSpeed::Full, 18, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE("bMaxPacketSize0 " + std::to_string(item.maxPacketSize0) +
                     (item.speed == usbsim::BusSpeed::High ? " at high speed" : " at full speed"));
        RunOnMachine([&] {
            HubBench bench(usbsim::HostControllerOptions{4, item.speed, false});
            PDEVICE_OBJECT pdo = bench.Plug(1, DeviceWithPacketSize(item.maxPacketSize0));
            ASSERT_NE(pdo, nullptr);
            const std::vector<CaptureRecord> requests = HubRequests(bench.host.Capture());
            ASSERT_GE(requests.size(), 2u);
            EXPECT_EQ(requests[1].data.size(), item.firstRead);
            const bool addressed = std::any_of(requests.begin(), requests.end(), [](const CaptureRecord& r) {
                return r.setup->bRequest == USB_REQUEST_SET_ADDRESS;
            });
            EXPECT_EQ(addressed, item.identified);
            if (item.identified) {
                EXPECT_EQ(HardwareIdsOf(bench, pdo).back(), u"USB\\VID_0547&PID_1002");
                USB_DEVICE_DESCRIPTOR read{};
                URB urb{};
                UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                             0, &read, nullptr, sizeof(read), nullptr);
                EXPECT_EQ(SubmitUrb(pdo, &urb), STATUS_SUCCESS);
                EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, sizeof(read));
                EXPECT_EQ(read.bMaxPacketSize0, item.maxPacketSize0);
            } else {
                EXPECT_EQ(HardwareIdsOf(bench, pdo), (std::vector<std::u16string>{u"USB\\UNKNOWN"}));
                EXPECT_EQ(requests.size(), 2u) << "the hub stops after the first read";
            }
            bench.host.Unplug(1);
        });
    }
}

// A device answers nothing before its first reset, only address 0 in the
// default state, and only its own address once it has one (USB 2.0, 9.1.1).
TEST(HubEnumeration, ADeviceAnswersOnlyAtTheAddressItsStateGivesIt)
{
    RunOnMachine([] {
        auto device = MakeBulkDevice();
        IdleHostLink link;
        auto setAddress = [&](USHORT address) {
            device->Control({0x00, USB_REQUEST_SET_ADDRESS, address, 0, 0}, {});
        };
        auto setConfiguration = [&](USHORT value) {
            device->Control({0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0}, {});
        };
        struct Step {
            const char* what;
            std::function<void()> action;
            DeviceState state;
            int answersAt;  // -1: nowhere
        };
        const Step steps[] = {
            {"not plugged in", [] {}, DeviceState::Attached, -1},
            {"plugged in", [&] { device->Attached(link); }, DeviceState::Powered, -1},
            {"reset", [&] { device->BusReset(); }, DeviceState::Default, 0},
            {"SET_ADDRESS 5", [&] { setAddress(5); }, DeviceState::Address, 5},
            {"SET_CONFIGURATION 1", [&] { setConfiguration(1); }, DeviceState::Configured, 5},
            {"SET_CONFIGURATION 0", [&] { setConfiguration(0); }, DeviceState::Address, 5},
            {"SET_ADDRESS 0", [&] { setAddress(0); }, DeviceState::Default, 0},
            {"SET_ADDRESS 9 then reset",
             [&] {
                 setAddress(9);
                 device->BusReset();
             },
             DeviceState::Default, 0},
            {"unplugged", [&] { device->Detached(); }, DeviceState::Attached, -1},
            {"plugged in again", [&] { device->Attached(link); }, DeviceState::Powered, -1},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            step.action();
            EXPECT_EQ(device->State(), step.state) << usbsim::DeviceStateName(device->State());
            for (int address : {0, 5, 9}) {
                EXPECT_EQ(device->Answers(static_cast<UCHAR>(address)), address == step.answersAt) << address;
            }
        }
        device->Detached();
    });
}

// A device that answers Nak is asked again each frame, up to the 500 ms a
// standard request may take; one that stalls fails at once. Either way a
// device without its descriptor is reported unknown.
TEST(HubEnumeration, ADeviceThatHoldsOffTheFirstReadIsAskedEachFrameUntilTheTimeLimit)
{
    struct Case {
        const char* what;
        usbsim::Handshake handshake;
        int times;
        double completedAtMs;
        USBD_STATUS status;
        bool identified;
    };
    const Case cases[] = {
        {"three Naks", usbsim::Handshake::Nak, 3, 124, USBD_STATUS_SUCCESS, true},
        {"Nak for ever", usbsim::Handshake::Nak, -1, 620, USBD_STATUS_TIMEOUT, false},
        {"a stall", usbsim::Handshake::Stall, 1, 121, USBD_STATUS_STALL_PID, false},
        {"no response", usbsim::Handshake::NoResponse, 1, 121, USBD_STATUS_DEV_NOT_RESPONDING, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        RunOnMachine([&] {
            HubBench bench;
            auto device = MakeBulkDevice();
            device->FailControl(IsDeviceDescriptorRequest, item.handshake, item.times);
            PDEVICE_OBJECT pdo = bench.Plug(1, device);
            ASSERT_NE(pdo, nullptr);
            const std::vector<CaptureRecord> requests = HubRequests(bench.host.Capture());
            ASSERT_GE(requests.size(), 2u);
            EXPECT_EQ(requests[1].time, static_cast<sim::Time>(item.completedAtMs * sim::kMillisecond));
            EXPECT_EQ(requests[1].usbdStatus, item.status);
            EXPECT_EQ(HardwareIdsOf(bench, pdo).back(),
                      item.identified ? u"USB\\VID_0547&PID_1002" : u"USB\\UNKNOWN");
            bench.host.Unplug(1);
        });
    }
}

// Only one device may answer at address 0: two devices plugged at once
// take turns from their first reset to their address.
TEST(HubEnumeration, TwoDevicesPluggedAtOnceTakeTurnsAtAddressZero)
{
    RunOnMachine([] {
        HubBench bench;
        sim::Machine& machine = bench.machine;
        PDEVICE_OBJECT second = nullptr;
        bool secondDone = false;
        machine.CreateThread("second plug", [&] {
            second = bench.Plug(2, MakeBulkDevice(64, 0x1003));
            secondDone = true;
        });
        PDEVICE_OBJECT first = bench.Plug(1, MakeBulkDevice());
        ASSERT_TRUE(WaitUntil([&] { return secondDone; }));
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(HubRequests(bench.host.Capture()).back().time, (147 + 44) * sim::kMillisecond)
            << "the second waited for the first's reset, first read, reset and address";

        std::map<int, USHORT> addressOf;
        int portAtZero = 0;
        for (const CaptureRecord& record : HubRequests(bench.host.Capture())) {
            if (record.device == 0) {
                EXPECT_TRUE(portAtZero == 0 || portAtZero == record.port) << usbsim::BusCapture::Format(record);
                portAtZero = record.port;
                if (record.setup->bRequest == USB_REQUEST_SET_ADDRESS && record.event == kComplete) {
                    addressOf[record.port] = record.setup->wValue;
                    portAtZero = 0;  // the next device's turn
                }
            }
        }
        EXPECT_EQ(addressOf.size(), 2u);
        EXPECT_NE(addressOf[1], addressOf[2]);
        EXPECT_EQ(HardwareIdsOf(bench, second).back(), u"USB\\VID_0547&PID_1003");
        bench.host.Unplug(1);
        bench.host.Unplug(2);
    });
}

// A device that leaves its port at any step of its enumeration is never
// reported: Plug finds nothing, the port is free again, and nothing leaks.
TEST(HubEnumeration, ADeviceUnpluggedDuringItsEnumerationIsNeverReported)
{
    const double unplugAtMs[] = {50, 105, 115, 120.5, 135, 141.5, 143, 145.5, 146.5};
    for (double at : unplugAtMs) {
        SCOPED_TRACE("unplugged at " + std::to_string(at) + " ms");
        RunOnMachine([&] {
            HubBench bench;
            bool unplugged = false;
            bench.machine.CreateThread("unplug", [&] {
                LARGE_INTEGER due;
                due.QuadPart = -static_cast<LONGLONG>(at * sim::kMillisecond);
                KeDelayExecutionThread(KernelMode, FALSE, &due);
                bench.host.Unplug(1);
                unplugged = true;
            });
            EXPECT_EQ(bench.Plug(1, MakeBulkDevice()), nullptr);
            ASSERT_TRUE(WaitUntil([&] { return unplugged; }));
            EXPECT_EQ(bench.host.PortPdo(1), nullptr);
            EXPECT_FALSE(bench.host.Port(1).connected);
            PDEVICE_OBJECT again = bench.Plug(1, MakeBulkDevice());
            ASSERT_NE(again, nullptr) << "the port takes a device again";
            EXPECT_EQ(bench.pnp.Find(again)->state, sim::DeviceNodeState::Started);
            bench.host.Unplug(1);
        });
    }
}

// IOCTL_INTERNAL_USB_RESET_PORT takes the reset and its recovery, then the
// hub gives the device back its address and configuration through the bus;
// a transfer waiting on the device meanwhile goes on once it is back.
TEST(HubEnumeration, APortResetTakesItsTimeAndRestoresTheAddressAndSettingsOnTheBus)
{
    RunOnMachine([] {
        HubBench bench;
        AlternateSettingDevice plugged(bench);
        auto& [descriptor, device, pdo, configuration] = plugged;
        const std::size_t before = HubRequests(bench.host.Capture()).size();
        const double start = static_cast<double>(NowTicks()) / sim::kMillisecond;

        Transfer read(pdo, configuration.Handle(0, 0), 64, kReadFlags);
        EXPECT_EQ(read.Send(), STATUS_PENDING);
        device->QueueInLater(5 * sim::kMillisecond, 0x81, {7, 8, 9});
        EXPECT_EQ(SendPortRequest(pdo, IOCTL_INTERNAL_USB_RESET_PORT), STATUS_SUCCESS);
        EXPECT_EQ(NowTicks() - static_cast<sim::Time>(start * sim::kMillisecond), 25 * sim::kMillisecond);
        EXPECT_EQ(device->State(), DeviceState::Configured);
        EXPECT_EQ(device->Address(), 1);
        EXPECT_EQ(device->AlternateSetting(0), 1);

        std::vector<CaptureRecord> requests = HubRequests(bench.host.Capture());
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
        ExpectRequests(requests, {{start + 20, kSubmit, 0, kSetAddress, 1, 0},
                                  {start + 21, kComplete, 0, kSetAddress, 1, 0},
                                  {start + 23, kSubmit, 1, USB_REQUEST_SET_CONFIGURATION, 1, 0},
                                  {start + 24, kComplete, 1, USB_REQUEST_SET_CONFIGURATION, 1, 0},
                                  {start + 24, kSubmit, 1, USB_REQUEST_SET_INTERFACE, 1, 0},
                                  {start + 25, kComplete, 1, USB_REQUEST_SET_INTERFACE, 1, 0}});
        EXPECT_EQ(requests.size(), 6u);

        EXPECT_EQ(read.request.Wait(), STATUS_SUCCESS) << "held through the reset, not failed";
        EXPECT_EQ(read.Data(), (std::vector<UCHAR>{7, 8, 9}));
        bench.host.Unplug(1);
    });
}
