// A campaign over interleavings of an unplug with URBs on their way through
// the host controller: whatever point of a submission the unplug reaches,
// the request ends, either as it would have without the unplug or refused as
// the device is gone; none is left pending on a device that left.
#include "hub_test_bench.h"
#include "sim/iomanager.h"

#include <cstring>

using namespace simtest;
using namespace usbtest;

namespace {

// Submits pipe resets, writes and interface selections to the PDO, each one
// waited for, until the device is gone; records every outcome.
struct UrbClient {
    UrbClient(sim::Machine& machine, PDEVICE_OBJECT pdo, Configuration& configuration)
    {
        machine.CreateThread("client", [this, pdo, &configuration] {
            UCHAR data[10] = {};
            while (!gone) {
                const USBD_PIPE_HANDLE out = configuration.Handle(0, kBulkOut);
                URB reset = PipeUrb(URB_FUNCTION_RESET_PIPE, out);
                Note(SubmitUrb(pdo, &reset));
                URB write = BulkUrb(out, data, sizeof(data), 0);
                Note(SubmitUrb(pdo, &write));
                Note(SelectAlternateSettingZero(pdo, configuration));
            }
            finished = true;
        });
    }

    // Interface 0 again at its only setting: its pipes are built anew, so
    // the handle the loop uses is looked up again each round.
    NTSTATUS SelectAlternateSettingZero(PDEVICE_OBJECT pdo, Configuration& configuration)
    {
        const ULONG size = GET_SELECT_INTERFACE_REQUEST_SIZE(configuration.Interface(0).NumberOfPipes);
        std::vector<UCHAR> storage(size);
        auto* urb = reinterpret_cast<PURB>(storage.data());
        urb->UrbSelectInterface.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
        urb->UrbSelectInterface.Hdr.Length = static_cast<USHORT>(size);
        urb->UrbSelectInterface.ConfigurationHandle = configuration.Urb()->UrbSelectConfiguration.ConfigurationHandle;
        std::memcpy(&urb->UrbSelectInterface.Interface, &configuration.Interface(0),
                    configuration.Interface(0).Length);
        const NTSTATUS status = SubmitUrb(pdo, urb);
        if (NT_SUCCESS(status)) {
            std::memcpy(&configuration.Interface(0), &urb->UrbSelectInterface.Interface,
                        configuration.Interface(0).Length);
        }
        return status;
    }

    void Note(NTSTATUS status)
    {
        if (status == STATUS_DEVICE_NOT_CONNECTED) {
            gone = true;
        } else if (status != STATUS_SUCCESS) {
            unexpected.push_back(status);
        }
    }

    bool gone = false;
    bool finished = false;
    std::vector<NTSTATUS> unexpected;
};

}  // namespace

TEST(HubUnplugRace, UrbsRacingAnUnplugEndAsDoneOrAsTheDeviceGone)
{
    for (std::uint64_t seed : CampaignSeeds()) {
        sim::Machine machine(OptionsWithSeed(seed));
        const sim::RunResult result = machine.Run([&] {
            HubBench bench;
            auto device = MakeBulkDevice();
            PDEVICE_OBJECT pdo = bench.Plug(1, device);
            Configuration configuration(pdo, BulkConfiguration());
            ASSERT_EQ(configuration.Status(), STATUS_SUCCESS);
            // An open handle keeps the stack, and with it the PDO, after the unplug.
            sim::IoManager& io = sim::IoManager::Of(bench.machine);
            PFILE_OBJECT handle = io.CreateFileObject(IoGetAttachedDevice(pdo), u"");
            UrbClient client(machine, pdo, configuration);
            SleepMs(3);
            bench.host.Unplug(1);
            ASSERT_TRUE(WaitUntil([&] { return client.finished; })) << "seed " << seed;
            EXPECT_TRUE(client.unexpected.empty()) << "seed " << seed << ": " << std::hex << client.unexpected[0];
            io.DeleteFileObject(handle);
            bench.pnp.WaitIdle();
        });
        EXPECT_FALSE(result.stopped) << result.report.message;
    }
}
