// Every allocation the driver makes, failed in turn: the device's life
// (start, a pipe opened and closed, stop and start, removal) ends cleanly
// with nothing of the driver left in the pool, whichever allocation failed.
#include "udv_test_bench.h"

using namespace simtest;
using namespace udvtest;

namespace {

void DeviceLife()
{
    UdvBench bench;
    PDEVICE_OBJECT pdo = bench.Plug(MakeDevice(SerialConfiguration()));
    ASSERT_NE(pdo, nullptr);
    if (bench.pnp.Find(pdo)->state == sim::DeviceNodeState::Started) {
        PFILE_OBJECT file = nullptr;
        if (NT_SUCCESS(bench.Open(u"\\PIPE01", &file))) {
            SendControl(Top(pdo), IOCTL_ZEVUSB_ABORT_PIPE, file);
            bench.Close(file);
        }
        bench.pnp.RebalanceDevice(pdo);
    }
    bench.host.Unplug(1);
    bench.pnp.WaitIdle();
    EXPECT_EQ(bench.LivePoolBlocks(), 0u);
}

// Fails the n-th allocation with `tag`, for n = 1, 2, ... until a run makes
// fewer than n such allocations; returns how many runs failed one.
int FailEachAllocationOf(ULONG tag)
{
    int failed = 0;
    for (std::uint64_t nth = 1; nth < 200; ++nth) {
        sim::Machine machine(sim::MachineOptions::ForTest());
        sim::PoolFaultPlan plan;
        plan.failTag = tag;
        plan.failTagAllocationNumber = nth;
        sim::SetPoolFaults(machine, plan);
        const sim::RunResult result = machine.Run(DeviceLife);
        EXPECT_FALSE(result.stopped) << sim::PoolTagName(tag) << " allocation " << nth << ": "
                                     << result.report.message;
        if (sim::PoolInjectedFailures(machine) == 0) {
            break;
        }
        ++failed;
    }
    return failed;
}

}  // namespace

TEST(AllocationFailure, EachOfTheDriversOwnAllocationsMayFail)
{
    EXPECT_GT(FailEachAllocationOf(UDV_POOL_TAG), 10);
}

TEST(AllocationFailure, TheUsbLibrarysSelectionRequestMayFail)
{
    EXPECT_GT(FailEachAllocationOf(USBD_POOL_TAG), 0);
}
