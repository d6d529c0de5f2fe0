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

}  // namespace

TEST(AllocationFailure, EachOfTheDriversOwnAllocationsMayFail)
{
    EXPECT_GT(FailEachAllocationOf(UDV_POOL_TAG, DeviceLife), 10);
}

TEST(AllocationFailure, TheUsbLibrarysSelectionRequestMayFail)
{
    EXPECT_GT(FailEachAllocationOf(USBD_POOL_TAG, DeviceLife), 0);
}
