// Device power on a port's PDO: a suspended device (below D0) fails
// transfers and keeps its configuration; wait-wake is held until the
// suspended device signals remote wake-up, or until it is cancelled.
#include "hub_test_bench.h"

using namespace simtest;
using namespace usbtest;

namespace {

// Builds a device whose configuration declares remote wake-up, with interface 0 holding bulk OUT
// 0x01 and bulk IN 0x81, so pipe index 1 is the IN pipe.
std::shared_ptr<usbdevices::ConfigurableDevice> WakeableDevice()
{
    return usbdevices::ConfigurableDevice::Make(
        usbsim::MakeDeviceDescriptor(0x0547, 0x1010),
        usbsim::ConfigurationBuilder().RemoteWakeup().Interface(0, 0, 0xFF, 0, 0).Bulk(0x01, 64).Bulk(0x81, 64).Build());
}

// Unlike the port tests' version, `usbd` is required here and written on every call.
NTSTATUS ReadOne(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, USBD_STATUS* usbd)
{
    UCHAR buffer[64];
    URB urb = BulkUrb(pipe, buffer, sizeof(buffer), USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    const NTSTATUS status = SubmitUrb(pdo, &urb);
    *usbd = urb.UrbHeader.Status;
    return status;
}

}  // namespace

TEST(HubPower, WaitWakeIsHeldUntilTheSuspendedDeviceSignalsRemoteWakeup)
{
    RunOnMachine([] {
        HubBench bench;
        auto device = WakeableDevice();
        PDEVICE_OBJECT pdo = bench.Plug(1, device);
        Configuration configuration(pdo, device->ConfigurationDescriptor(0).value());
        PowerResult wake;
        // The wait-wake request stays pending; the checks below show it is held rather than
        // completed at once.
        RequestWaitWake(pdo, wake);
        SleepMs(5);
        EXPECT_FALSE(wake.Done());
        // Receiving the wait-wake request is what makes the hub enable remote wake-up on the
        // device.
        EXPECT_TRUE(device->RemoteWakeupEnabled()) << "the hub armed the device";
        // Signalling fails while the device is in D0, and the held request stays pending.
        EXPECT_FALSE(device->SignalRemoteWakeup()) << "a device in D0 has nothing to wake";
        SleepMs(5);
        EXPECT_FALSE(wake.Done());

        // Requesting D2 suspends the device, and the held request still waits.
        EXPECT_EQ(SetDevicePower(pdo, PowerDeviceD2), STATUS_SUCCESS);
        EXPECT_TRUE(device->IsSuspended());
        USBD_STATUS usbd = 0;
        // While suspended, a transfer is refused with STATUS_POWER_STATE_INVALID and a failed URB
        // status.
        EXPECT_EQ(ReadOne(pdo, configuration.Handle(0, 1), &usbd), STATUS_POWER_STATE_INVALID);
        EXPECT_EQ(usbd, USBD_STATUS_REQUEST_FAILED);

        // Signalling now succeeds because the device is suspended and remote wake-up is enabled,
        // and it completes the held request.
        EXPECT_TRUE(device->SignalRemoteWakeup());
        EXPECT_EQ(wake.Wait(), STATUS_SUCCESS);

        // The completed wait-wake does not bring the device back by itself; the test requests D0
        // before reading again.
        EXPECT_EQ(SetDevicePower(pdo, PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_FALSE(device->IsSuspended());
        device->QueueIn(0x81, {9});
        // The pipe handle from before the suspend still reads data, so the configuration survived.
        EXPECT_EQ(ReadOne(pdo, configuration.Handle(0, 1), &usbd), STATUS_SUCCESS) << "the configuration survived";
        bench.host.Unplug(1);
    });
}

namespace {

// Describes one variant of the remote wake-up test; `name` gives both the test's name suffix and
// its printed form.
struct FeatureCase {
    const char* name;
    bool ignoresFeature;  // a faulty device that signals wake-up all the same
    // `wakes` is what both SignalRemoteWakeup and the held request's completion are expected to
    // show.
    bool wakes;

    // Lets gtest print a case by its name instead of dumping its bytes.
    friend void PrintTo(const FeatureCase& value, std::ostream* os) { *os << value.name; }
};

class RemoteWakeupFeature : public ::testing::TestWithParam<FeatureCase> {};

}  // namespace

// The host took remote wake-up back (CLEAR_FEATURE(DEVICE_REMOTE_WAKEUP))
// while a wait-wake request is still held: a suspended device then stays
// silent and the request stays held; only a faulty device signals anyway.
TEST_P(RemoteWakeupFeature, ASuspendedDeviceSignalsWakeOnlyWhileTheHostEnablesIt)
{
    const FeatureCase& param = GetParam();
    RunOnMachine([&] {
        HubBench bench;
        auto device = WakeableDevice();
        device->IgnoreRemoteWakeupFeature(param.ignoresFeature);
        PDEVICE_OBJECT pdo = bench.Plug(1, device);
        Configuration configuration(pdo, device->ConfigurationDescriptor(0).value());
        PowerResult wake;
        RequestWaitWake(pdo, wake);
        // Gives the hub time to arm remote wake-up before the test clears the feature again.
        SleepMs(1);
        ASSERT_TRUE(device->RemoteWakeupEnabled());
        URB clear{};
        // CLEAR_FEATURE(DEVICE_REMOTE_WAKEUP) is sent to the device, with no buffer.
        UsbBuildFeatureRequest(&clear, URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, USB_FEATURE_REMOTE_WAKEUP, 0, nullptr);
        EXPECT_EQ(SubmitUrb(pdo, &clear), STATUS_SUCCESS);
        // Both variants report the feature as disabled; only the faulty device still signals
        // wake-up afterwards.
        EXPECT_FALSE(device->RemoteWakeupEnabled());
        EXPECT_EQ(SetDevicePower(pdo, PowerDeviceD2), STATUS_SUCCESS);

        // The honoured case signals nothing (false); the faulty device signals (true) and
        // completes the held request.
        EXPECT_EQ(device->SignalRemoteWakeup(), param.wakes);
        SleepMs(5);
        EXPECT_EQ(wake.Done(), param.wakes);
        EXPECT_EQ(SetDevicePower(pdo, PowerDeviceD0), STATUS_SUCCESS);
        bench.host.Unplug(1);
        // If the device never woke, the unplug ends the held request with STATUS_NO_SUCH_DEVICE.
        EXPECT_EQ(wake.Wait(), param.wakes ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE);
    });
}

// The name generator uses each case's name, which is why those names contain only letters.
INSTANTIATE_TEST_SUITE_P(HubPower, RemoteWakeupFeature,
                         ::testing::Values(FeatureCase{"Honoured", false, false},
                                           FeatureCase{"IgnoredByAFaultyDevice", true, true}),
                         [](const ::testing::TestParamInfo<FeatureCase>& info) { return info.param.name; });

TEST(HubPower, ACancelledWaitWakeCompletesAsCancelled)
{
    RunOnMachine([] {
        HubBench bench;
        PDEVICE_OBJECT pdo = bench.Plug(1, WakeableDevice());
        PowerResult wake;
        PIRP irp = RequestWaitWake(pdo, wake);
        SleepMs(1);
        ASSERT_FALSE(wake.Done());
        // Cancelling the held IRP completes it through the power callback with STATUS_CANCELLED.
        IoCancelIrp(irp);
        EXPECT_EQ(wake.Wait(), STATUS_CANCELLED);
        bench.host.Unplug(1);
    });
}

TEST(HubPower, WaitWakeIsRefusedWithoutRemoteWakeupOrWhileOneIsPending)
{
    RunOnMachine([] {
        HubBench bench;
        PDEVICE_OBJECT plain = bench.Plug(1, MakeBulkDevice());
        PowerResult refused;
        // A device whose configuration lacks remote wake-up refuses the request, and the refusal
        // still arrives through the completion callback.
        RequestWaitWake(plain, refused);
        EXPECT_EQ(refused.Wait(), STATUS_NOT_SUPPORTED);

        PDEVICE_OBJECT wakeable = bench.Plug(2, WakeableDevice());
        PowerResult first;
        PowerResult second;
        PIRP pending = RequestWaitWake(wakeable, first);
        // A second wait-wake while the first is held is refused with STATUS_DEVICE_BUSY, and the
        // first stays pending.
        RequestWaitWake(wakeable, second);
        EXPECT_EQ(second.Wait(), STATUS_DEVICE_BUSY);
        // The pending request is cancelled before unplugging, so both results are checked before
        // the devices leave.
        IoCancelIrp(pending);
        EXPECT_EQ(first.Wait(), STATUS_CANCELLED);
        bench.host.Unplug(1);
        bench.host.Unplug(2);
    });
}

TEST(HubPower, UnplugCompletesAPendingWaitWake)
{
    RunOnMachine([] {
        HubBench bench;
        PDEVICE_OBJECT pdo = bench.Plug(1, WakeableDevice());
        PowerResult wake;
        RequestWaitWake(pdo, wake);
        // Unplugging completes the held wait-wake with STATUS_NO_SUCH_DEVICE, without any cancel.
        bench.host.Unplug(1);
        EXPECT_EQ(wake.Wait(), STATUS_NO_SUCH_DEVICE);
    });
}
