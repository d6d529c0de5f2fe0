// Every allocation the driver makes through a device's power life (sleep
// and wake, the power requests of the control interface, a wake signalled
// in D2), failed in turn: the life ends cleanly, with no request stuck and
// nothing of the driver left in the pool, whichever allocation failed.
#include "udv_power_bench.h"

#include "sim/pool_control.h"

using namespace simtest;
using namespace udvtest;

namespace {

void PowerLife()
{
    UdvBench bench;
    auto device = MakeDevice(WakeableSerialConfiguration());
    PDEVICE_OBJECT pdo = bench.Plug(device);
    ASSERT_NE(pdo, nullptr);
    if (bench.pnp.Find(pdo)->state == sim::DeviceNodeState::Started) {
        sim::PowerManager& power = sim::PowerManager::Of(bench.machine);
        power.Sleep(PowerSystemSleeping3);
        device->SignalRemoteWakeup();
        SleepMs(5);
        power.Wake();
        PFILE_OBJECT file = nullptr;
        if (NT_SUCCESS(bench.Open(u"\\PIPE00", &file))) {
            SendControl(Top(pdo), IOCTL_ZEVUSB_POWER_DOWN, file);
            SendControl(Top(pdo), IOCTL_ZEVUSB_POWER_UP, file);
            bench.Close(file);
        }
    }
    bench.host.Unplug(1);
    bench.pnp.WaitIdle();
    EXPECT_EQ(bench.LivePoolBlocks(), 0u);
}

}  // namespace

TEST(PowerAllocationFailure, EachOfTheDriversAllocationsThroughAPowerLifeMayFail)
{
    EXPECT_GT(FailEachAllocationOf(UDV_POOL_TAG, PowerLife), 10);
}
