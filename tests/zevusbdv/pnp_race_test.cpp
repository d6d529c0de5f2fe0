// Campaigns over interleavings: a client working its pipes while the device
// is stopped and started again, started a second time, or unplugged. Under
// every seed the driver must neither touch released pipe records nor lose a
// reference.
#include "udv_test_bench.h"

using namespace simtest;
using namespace udvtest;

namespace {

// Aborts, resets, opens and closes pipes until told to stop.
struct BusyClient {
    bool stop = false;
    bool finished = false;

    BusyClient(UdvBench& bench, PFILE_OBJECT file)
    {
        bench.machine.CreateThread("client", [this, &bench, file] {
            PDEVICE_OBJECT top = Top(bench.pdo);
            while (!stop) {
                SendControl(top, IOCTL_ZEVUSB_ABORT_PIPE, file);
                SendControl(top, IOCTL_ZEVUSB_RESET_PIPE, file);
                PFILE_OBJECT other = nullptr;
                if (NT_SUCCESS(bench.Open(u"\\PIPE01", &other))) {
                    SendControl(top, IOCTL_ZEVUSB_ABORT_PIPE, other);
                    bench.Close(other);
                }
            }
            finished = true;
        });
    }

    void Finish()
    {
        stop = true;
        ASSERT_TRUE(WaitUntil([this] { return finished; }));
    }
};

void RunCampaign(const std::function<void(UdvBench&)>& disturb)
{
    for (std::uint64_t seed : CampaignSeeds()) {
        sim::Machine machine(OptionsWithSeed(seed));
        const sim::RunResult result = machine.Run([&] {
            UdvBench bench;
            bench.Plug(MakeDevice(SerialConfiguration()));
            PFILE_OBJECT file = bench.OpenPipe(u"\\PIPE00");
            BusyClient client(bench, file);
            disturb(bench);
            client.Finish();
            // The open handle keeps even a surprise-removed device's stack.
            if (!bench.Extension()->Removed) {
                EXPECT_EQ(bench.Extension()->OutstandingIo, 1) << "seed " << seed;
            }
            bench.Close(file);
            bench.host.Unplug(1);
            bench.pnp.WaitIdle();
            EXPECT_EQ(bench.LivePoolBlocks(), 0u) << "seed " << seed;
        });
        EXPECT_FALSE(result.stopped) << result.report.message;
    }
}

}  // namespace

TEST(PnpRace, PipeRequestsRacingStopAndStartNeverReachReleasedRecords)
{
    RunCampaign([](UdvBench& bench) {
        for (int round = 0; round < 10; ++round) {
            EXPECT_EQ(bench.pnp.RebalanceDevice(bench.pdo), STATUS_SUCCESS);
        }
    });
}

TEST(PnpRace, PipeRequestsRacingASecondStartNeverReachReleasedRecords)
{
    RunCampaign([](UdvBench& bench) {
        for (int round = 0; round < 10; ++round) {
            EXPECT_EQ(bench.pnp.SendRequest(bench.pdo, IRP_MN_START_DEVICE, nullptr), STATUS_SUCCESS);
        }
    });
}

TEST(PnpRace, PipeRequestsRacingASurpriseRemovalEndCleanly)
{
    RunCampaign([](UdvBench& bench) {
        SleepMs(3);
        bench.host.Unplug(1);
    });
}
