// Wake-up policy: a wait-wake request armed at start when the configuration
// announces remote wake-up, a second arm refused, disarmed by a sleep the
// device could not wake from and armed again by a shallower one, a wake in
// D2 bringing the device back to D0 and arming again, and a disarm that
// comes before the request reaches the driver.
#include "udv_power_bench.h"

using namespace simtest;
using namespace udvtest;

namespace {

// SET_FEATURE(DEVICE_REMOTE_WAKEUP) requests the device received: the hub
// sends one for each wait-wake request it holds (USB 2.0, 9.4.9).
int RemoteWakeupArmings(const usbdevices::ConfigurableDevice& device)
{
    // Each matching request adds one, so the count goes from 1 to 2 when a second arm reaches the
    // hub after the one made at start.
    int count = 0;
    for (const auto& record : device.ControlLog()) {
        // The low five bits of bmRequestType are the recipient, and 0 is the device, so a
        // SET_FEATURE with the same wValue aimed at an interface or endpoint is not counted.
        if (record.setup.bRequest == USB_REQUEST_SET_FEATURE && record.setup.wValue == USB_FEATURE_REMOTE_WAKEUP &&
            (record.setup.bmRequestType & 0x1F) == 0) {
            ++count;
        }
    }
    return count;
}

// Wake-up is idle (nothing requested, nothing running) or one request is
// held below and nothing else runs.
bool WakeSettled(PUDV_DEVICE_EXTENSION extension)
{
    // Any difference between the two counters means an arm or disarm is still running; when one
    // request is counted, the held IRP must also be set, so a request that was counted but has not
    // reached the driver yet does not pass as settled.
    return extension->WaitWakeActivity == extension->WaitWakeOutstanding &&
           (extension->WaitWakeOutstanding == 0 || extension->WaitWakeIrp != nullptr);
}

// One start-up case: which configuration is plugged, and the wait-wake state, outstanding count
// and SET_FEATURE count expected after the start.
struct ArmCase {
    const char* name;
    bool announced;
    ULONG enabled;
    LONG outstanding;
    int armings;

    // Lets the test framework name the case in failure messages instead of dumping its bytes.
    friend void PrintTo(const ArmCase& value, std::ostream* os) { *os << value.name; }
};

class ArmAtStart : public ::testing::TestWithParam<ArmCase> {};

// One sleep case: the SystemWake capability, the device state the capabilities map S3 to, and
// whether the request should survive the S3 sleep.
struct SleepCase {
    const char* name;
    SYSTEM_POWER_STATE systemWake;
    DEVICE_POWER_STATE deviceStateInS3;
    bool stillArmed;

    friend void PrintTo(const SleepCase& value, std::ostream* os) { *os << value.name; }
};

class SleepDisarms : public ::testing::TestWithParam<SleepCase> {};

}  // namespace

TEST_P(ArmAtStart, WakeIsArmedAtStartOnlyWhenTheConfigurationAnnouncesIt)
{
    const ArmCase& param = GetParam();
    RunOnMachine([&] {
        // Only the wakeable configuration announces remote wake-up.
        PowerBench t(param.announced ? WakeableSerialConfiguration() : SerialConfiguration());
        PUDV_DEVICE_EXTENSION extension = t.Extension();
        EXPECT_EQ(extension->WaitWakeEnabled, param.enabled);
        EXPECT_EQ(extension->WaitWakeOutstanding, param.outstanding);
        // The IRP pointer is set only when exactly one request is held below.
        EXPECT_EQ(extension->WaitWakeIrp != nullptr, param.outstanding == 1) << "held below";
        EXPECT_EQ(RemoteWakeupArmings(*t.device), param.armings);
        // The device's own remote-wakeup flag follows the SET_FEATURE count: one arming means it
        // is on.
        EXPECT_EQ(t.device->RemoteWakeupEnabled(), param.armings == 1);
        EXPECT_EQ(extension->OutstandingIo, 1) << "a wait-wake request holds no reference";
        t.Finish();
    });
}

// Announced expects the flag on, one request held and one SET_FEATURE; NotAnnounced expects zero
// for all three.
INSTANTIATE_TEST_SUITE_P(WaitWake, ArmAtStart,
                         ::testing::Values(ArmCase{"Announced", true, 1, 1, 1},
                                           ArmCase{"NotAnnounced", false, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<ArmCase>& info) { return info.param.name; });

TEST(WaitWake, ASecondArmWhileOneIsOutstandingIsRefusedWithDeviceBusy)
{
    RunOnMachine([] {
        PowerBench t(WakeableSerialConfiguration());
        PUDV_DEVICE_EXTENSION extension = t.Extension();
        // Kept so the check after the refused arm can show that the held request was not replaced.
        PIRP held = extension->WaitWakeIrp;
        EXPECT_EQ(UdvArmWaitWake(extension), STATUS_DEVICE_BUSY);
        // Gives any work the refused call might have started time to run before the counters are
        // read.
        SleepMs(1);
        EXPECT_EQ(extension->WaitWakeIrp, held);
        EXPECT_EQ(extension->WaitWakeOutstanding, 1);
        EXPECT_EQ(extension->WaitWakeActivity, 1);
        EXPECT_EQ(RemoteWakeupArmings(*t.device), 1) << "nothing was sent";
        t.Finish();
    });
}

TEST_P(SleepDisarms, ASleepTheDeviceCouldNotWakeFromDisarmsWake)
{
    const SleepCase& param = GetParam();
    RunOnMachine([&] {
        // Start from remote-wakeup capabilities, then override only the system wake bound and the
        // device state used in S3.
        usbsim::PowerCapabilities capabilities = usbsim::PowerCapabilities::ForRemoteWakeup(true);
        capabilities.systemWake = param.systemWake;
        capabilities.deviceState[PowerSystemSleeping3] = param.deviceStateInS3;
        PowerBench t(WakeableSerialConfiguration(), capabilities);
        // The case means nothing unless the start armed a request.
        ASSERT_EQ(t.Extension()->WaitWakeOutstanding, 1);

        EXPECT_EQ(t.power.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(t.Extension()->DevicePowerState, param.deviceStateInS3);
        // A disarm completes asynchronously, so the outstanding count is read only once the
        // counters agree.
        ASSERT_TRUE(WaitUntil([&] { return WakeSettled(t.Extension()); }));
        EXPECT_EQ(t.Extension()->WaitWakeOutstanding, param.stillArmed ? 1 : 0);
        // A signal reaches the host only while a request is held.
        EXPECT_EQ(t.device->SignalRemoteWakeup(), param.stillArmed) << "whether a wake reaches the host";
        if (param.stillArmed) {
            // An armed wake brings the device back to D0 before the system itself resumes.
            ASSERT_TRUE(WaitUntil([&] { return t.Extension()->DevicePowerState == PowerDeviceD0; }));
        }
        EXPECT_EQ(t.power.Wake(), STATUS_SUCCESS);
        EXPECT_EQ(t.Extension()->IoState, UDV_IO_READY);
        t.Finish();
    });
}

// In the first case SystemWake is S1, so an S3 sleep disarms even though the device stays in D2;
// in the second, S3 maps to D3; only the third stays within both bounds and keeps its request.
INSTANTIATE_TEST_SUITE_P(
    WaitWake, SleepDisarms,
    ::testing::Values(SleepCase{"SystemStateDeeperThanSystemWake", PowerSystemSleeping1, PowerDeviceD2, false},
                      SleepCase{"DeviceStateDeeperThanDeviceWake", PowerSystemSleeping3, PowerDeviceD3, false},
                      SleepCase{"WithinBothWakeStates", PowerSystemSleeping3, PowerDeviceD2, true}),
    [](const ::testing::TestParamInfo<SleepCase>& info) { return info.param.name; });

// With SystemWake S1: a query for S3 disarms, a later query for S1 from the
// working state arms again, and the device can then wake the system.
TEST(WaitWake, AShallowSleepAfterADeepOneArmsWakeAgain)
{
    RunOnMachine([] {
        usbsim::PowerCapabilities capabilities = usbsim::PowerCapabilities::ForRemoteWakeup(true);
        capabilities.systemWake = PowerSystemSleeping1;
        PowerBench t(WakeableSerialConfiguration(), capabilities);

        // S3 is deeper than the S1 system wake bound, so this sleep disarms.
        EXPECT_EQ(t.power.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
        ASSERT_TRUE(WaitUntil([&] { return WakeSettled(t.Extension()); }));
        EXPECT_EQ(t.Extension()->WaitWakeOutstanding, 0);
        EXPECT_EQ(t.power.Wake(), STATUS_SUCCESS);
        EXPECT_EQ(t.Extension()->WaitWakeOutstanding, 0) << "waking does not arm";

        // S1 is within the bound; the count of 2 is the start's arming plus this one.
        EXPECT_EQ(t.power.Sleep(PowerSystemSleeping1), STATUS_SUCCESS);
        ASSERT_TRUE(WaitUntil([&] { return WakeSettled(t.Extension()); }));
        EXPECT_EQ(t.Extension()->WaitWakeOutstanding, 1);
        EXPECT_EQ(RemoteWakeupArmings(*t.device), 2);
        EXPECT_EQ(t.Extension()->DevicePowerState, PowerDeviceD2);
        EXPECT_TRUE(t.device->SignalRemoteWakeup());
        ASSERT_TRUE(WaitUntil([&] { return t.Extension()->DevicePowerState == PowerDeviceD0; }));
        EXPECT_EQ(t.power.Wake(), STATUS_SUCCESS);
        t.Finish();
    });
}

TEST(WaitWake, AWakeSignalledInD2BringsTheDeviceToD0AndArmsAgain)
{
    RunOnMachine([] {
        PowerBench t(WakeableSerialConfiguration());
        EXPECT_EQ(t.power.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
        // With the default capabilities, S3 puts the device in D2 and keeps the request.
        ASSERT_EQ(t.Extension()->DevicePowerState, PowerDeviceD2);
        ASSERT_EQ(t.Extension()->WaitWakeOutstanding, 1);
        // I/O is refused while the device is out of D0.
        EXPECT_EQ(t.Read()->Wait().status, STATUS_POWER_STATE_INVALID);

        EXPECT_TRUE(t.device->SignalRemoteWakeup());
        // The return to D0, the second arming and the settling happen asynchronously in no fixed
        // order, so all three are awaited together.
        ASSERT_TRUE(WaitUntil([&] {
            return t.Extension()->DevicePowerState == PowerDeviceD0 && RemoteWakeupArmings(*t.device) == 2 &&
                   WakeSettled(t.Extension());
        }));
        EXPECT_EQ(t.Extension()->WaitWakeOutstanding, 1) << "armed again";
        EXPECT_EQ(t.power.DeviceState(t.bench.Fdo()), PowerDeviceD0);
        EXPECT_FALSE(t.device->IsSuspended());
        EXPECT_EQ(t.Extension()->IoState, UDV_IO_READY);
        EXPECT_EQ(t.ReadAnswered().status, STATUS_SUCCESS);
        // Back to 1, so the wake and the new arming keep no I/O reference.
        EXPECT_EQ(t.Extension()->OutstandingIo, 1);

        EXPECT_EQ(t.power.Wake(), STATUS_SUCCESS);
        t.Finish();
    });
}

// The request is asked for at DISPATCH_LEVEL, so it reaches this pagable
// driver only later, from a worker thread; the disarm comes in between.
TEST(WaitWake, ADisarmBeforeTheRequestArrivesCompletesItCancelledWithoutPassingItDown)
{
    RunOnMachine([] {
        PowerBench t(WakeableSerialConfiguration());
        PUDV_DEVICE_EXTENSION extension = t.Extension();
        // Drops the request armed at start so the test begins with both counters at zero.
        UdvDisarmWaitWake(extension);
        ASSERT_TRUE(WaitUntil([&] { return extension->WaitWakeActivity == 0; }));
        ASSERT_EQ(extension->WaitWakeOutstanding, 0);

        KIRQL oldIrql;
        // At DISPATCH_LEVEL the arm cannot reach this pagable driver directly and has to go
        // through a worker thread.
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        EXPECT_EQ(UdvArmWaitWake(extension), STATUS_PENDING);
        EXPECT_EQ(extension->WaitWakeIrp, nullptr) << "not arrived yet";
        // Issued while the IRQL is still raised, so the disarm comes before the deferred request
        // arrives.
        UdvDisarmWaitWake(extension);
        KeLowerIrql(oldIrql);

        // Activity back at zero means the deferred request was completed cancelled instead of
        // being held.
        ASSERT_TRUE(WaitUntil([&] { return extension->WaitWakeActivity == 0; }));
        EXPECT_EQ(extension->WaitWakeOutstanding, 0);
        EXPECT_EQ(extension->WaitWakeIrp, nullptr);
        EXPECT_EQ(RemoteWakeupArmings(*t.device), 1) << "only the request of the start reached the hub";

        // At PASSIVE_LEVEL again, nothing holds the request back, and it reaches the hub.
        EXPECT_EQ(UdvArmWaitWake(extension), STATUS_PENDING) << "a later arm goes down again";
        ASSERT_TRUE(WaitUntil([&] { return RemoteWakeupArmings(*t.device) == 2; }));
        EXPECT_EQ(extension->WaitWakeOutstanding, 1);
        t.Finish();
    });
}
