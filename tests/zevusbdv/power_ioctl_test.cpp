// The power requests of the device-control interface: IOCTL_ZEVUSB_POWER_DOWN
// takes the device to its wake state (D3 for a device that has none) and
// IOCTL_ZEVUSB_POWER_UP back to D0, each waiting until the state is reached;
// a request that cannot be made fails.
#include "udv_power_bench.h"

#include "sim/pool_control.h"
#include "win32/windows.h"

using namespace simtest;
using namespace udvtest;

namespace {

// Parameter of one power-down case: wakeable picks the device configuration, and reached is the
// device state the extension must hold once IOCTL_ZEVUSB_POWER_DOWN returns (D2 for the wakeable
// configuration, D3 otherwise).
struct PowerDownCase {
    const char* name;
    bool wakeable;
    DEVICE_POWER_STATE reached;

    friend void PrintTo(const PowerDownCase& value, std::ostream* os) { *os << value.name; }
};

class PowerIoctl : public ::testing::TestWithParam<PowerDownCase> {};

HANDLE OpenPipe(const std::string& path)
{
    // Share mode 0 with OPEN_EXISTING; on failure the caller sees INVALID_HANDLE_VALUE and stops
    // the test.
    return win32::CreateFile(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr, win32::OPEN_EXISTING, 0,
                             nullptr);
}

}  // namespace

TEST_P(PowerIoctl, AnApplicationPowersTheDeviceDownAndUpAndReadsOnlyInD0)
{
    const PowerDownCase& param = GetParam();
    RunOnMachine([&] {
        UdvBench bench;
        auto device = MakeDevice(param.wakeable ? WakeableSerialConfiguration() : SerialConfiguration());
        bench.Plug(device);
        // Exactly one device is plugged, so exactly one interface must be registered; its path
        // plus the pipe name opens that pipe.
        const std::vector<std::string> interfaces = win32::EnumerateDeviceInterfaces(GUID_DEVINTERFACE_ZEVUSB);
        ASSERT_EQ(interfaces.size(), 1u);
        HANDLE pipe = OpenPipe(interfaces[0] + "\\PIPE00");
        ASSERT_NE(pipe, win32::INVALID_HANDLE_VALUE);

        // Preset to a value the driver would not write, so the later check for 0 proves the call
        // set it.
        win32::DWORD returned = 0xFFFF;
        EXPECT_TRUE(win32::DeviceIoControl(pipe, IOCTL_ZEVUSB_POWER_DOWN, nullptr, 0, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(returned, 0u);
        // The control request is synchronous, so the state is checked right away; a request that
        // returned before the state was reached would fail here.
        EXPECT_EQ(bench.Extension()->DevicePowerState, param.reached) << "reached before the request returned";
        EXPECT_TRUE(device->IsSuspended());
        UCHAR buffer[64];
        win32::DWORD read = 0xFFFF;
        // Out of D0 pipe traffic is closed, and a read is refused with ERROR_NOT_READY.
        EXPECT_FALSE(win32::ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr));
        EXPECT_EQ(win32::GetLastError(), win32::ERROR_NOT_READY);

        EXPECT_TRUE(win32::DeviceIoControl(pipe, IOCTL_ZEVUSB_POWER_UP, nullptr, 0, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(bench.Extension()->DevicePowerState, PowerDeviceD0);
        EXPECT_FALSE(device->IsSuspended());
        // Two bytes are queued on the bulk-in endpoint, so a successful read reports 2.
        device->QueueIn(POWER_BULK_IN, {7, 8});
        EXPECT_TRUE(win32::ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr));
        EXPECT_EQ(read, 2u);

        EXPECT_TRUE(win32::CloseHandle(pipe));
        // Once the handle is closed only the base reference remains, so the count is 1.
        EXPECT_EQ(bench.Extension()->OutstandingIo, 1);
        bench.host.Unplug(1);
    });
}

INSTANTIATE_TEST_SUITE_P(PowerIoctl, PowerIoctl,
                         ::testing::Values(PowerDownCase{"WakeableDeviceSleepsInItsWakeState", true, PowerDeviceD2},
                                           PowerDownCase{"DeviceWithoutWakeSleepsInD3", false, PowerDeviceD3}),
                         [](const ::testing::TestParamInfo<PowerDownCase>& info) { return info.param.name; });

// What a query for a lower state that no set followed leaves behind: pipe
// traffic closed in D0. A set to D0 while in D0 opens it and reports D0 again.
TEST(PowerIoctlInD0, PowerUpWhileInD0OpensPipeTrafficAndReportsD0Again)
{
    RunOnMachine([] {
        PowerBench t(SerialConfiguration());
        // Closes pipe traffic and records D3 with the power manager, while the extension itself
        // still says D0: what a query leaves behind when no set follows it.
        t.Extension()->IoState = UDV_IO_NOT_READY;
        POWER_STATE stale;
        stale.DeviceState = PowerDeviceD3;
        PoSetPowerState(t.bench.Fdo(), DevicePowerState, stale);

        EXPECT_EQ(t.PowerUp(), STATUS_SUCCESS);
        EXPECT_EQ(t.Extension()->IoState, UDV_IO_READY);
        EXPECT_EQ(t.Extension()->DevicePowerState, PowerDeviceD0);
        // The state the power manager holds for the device object, not the extension's copy.
        EXPECT_EQ(t.power.DeviceState(t.bench.Fdo()), PowerDeviceD0) << "the set went down and was recorded";
        EXPECT_EQ(t.ReadAnswered().status, STATUS_SUCCESS);
        EXPECT_EQ(t.Extension()->OutstandingIo, 1);
        t.Finish();
    });
}

TEST(PowerIoctlFailure, APowerRequestThatCannotBeMadeFailsTheRequest)
{
    RunOnMachine([] {
        PowerBench t(SerialConfiguration());
        // The first allocation is the client's own request, the second the
        // device power request.
        sim::IoManager::Of(t.bench.machine).FailIrpAllocation(2);
        EXPECT_EQ(t.PowerDown(), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(t.Extension()->DevicePowerState, PowerDeviceD0);
        EXPECT_EQ(t.Extension()->IoState, UDV_IO_READY);

        const sim::PoolTagUsage used = sim::PoolUsageOf(t.bench.machine, UDV_POOL_TAG);
        sim::PoolFaultPlan plan;
        plan.failTag = UDV_POOL_TAG;
        // Counts both successful and failed tagged allocations, so the fault lands on the very
        // next one: with 5 allocations and 1 failure, number 7 fails.
        plan.failTagAllocationNumber = used.allocations + used.failures + 1;
        sim::SetPoolFaults(t.bench.machine, plan);
        EXPECT_EQ(t.PowerDown(), STATUS_INSUFFICIENT_RESOURCES) << "no memory for the request's context";
        // Faults are cleared before the read and Finish, so their allocations succeed.
        sim::SetPoolFaults(t.bench.machine, {});
        EXPECT_EQ(t.Extension()->DevicePowerState, PowerDeviceD0);
        // A successful read shows both failed power-downs left pipe traffic open.
        EXPECT_EQ(t.ReadAnswered().status, STATUS_SUCCESS);
        EXPECT_EQ(t.Extension()->OutstandingIo, 1);
        t.Finish();
    });
}
