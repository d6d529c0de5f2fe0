// Campaigns over interleavings of URBs on their way through the host
// controller with an unplug or a new interface setting: whatever point of a
// submission the change reaches, the request ends, either as it would have
// without the change or refused for it (the device gone, the pipe handle
// stale, the transfer aborted); none is left pending on a device that left
// or on a pipe that no longer exists.
#include "hub_test_bench.h"
#include "sim/iomanager.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

using namespace simtest;
using namespace usbtest;

namespace {

// Interface 0 again at its only setting: its pipes are built anew with new
// handles, which `configuration` takes over when the selection succeeds.
NTSTATUS SelectInterfaceAgain(PDEVICE_OBJECT pdo, Configuration& configuration)
{
    USBD_INTERFACE_INFORMATION& interface = configuration.Interface(0);
    const ULONG size = GET_SELECT_INTERFACE_REQUEST_SIZE(interface.NumberOfPipes);
    std::vector<UCHAR> storage(size);
    auto* urb = reinterpret_cast<PURB>(storage.data());
    urb->UrbSelectInterface.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.Hdr.Length = static_cast<USHORT>(size);
    urb->UrbSelectInterface.ConfigurationHandle = configuration.Urb()->UrbSelectConfiguration.ConfigurationHandle;
    std::memcpy(&urb->UrbSelectInterface.Interface, &interface, interface.Length);
    const NTSTATUS status = SubmitUrb(pdo, urb);
    if (NT_SUCCESS(status)) {
        std::memcpy(&interface, &urb->UrbSelectInterface.Interface, interface.Length);
    }
    return status;
}

// Submits pipe resets, writes and interface selections to the PDO, each one
// waited for, until the device is gone.
struct UnplugClient {
    UnplugClient(sim::Machine& machine, PDEVICE_OBJECT pdo, Configuration& configuration)
    {
        machine.CreateThread("client", [this, pdo, &configuration] {
            UCHAR data[10] = {};
            while (!gone) {
                const USBD_PIPE_HANDLE out = configuration.Handle(0, kBulkOut);
                URB reset = PipeUrb(URB_FUNCTION_RESET_PIPE, out);
                Note(SubmitUrb(pdo, &reset));
                URB write = BulkUrb(out, data, sizeof(data), 0);
                Note(SubmitUrb(pdo, &write));
                Note(SelectInterfaceAgain(pdo, configuration));
            }
            finished = true;
        });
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

// Writes and pipe resets on the bulk OUT pipe, each one waited for, until
// told to stop; keeps every URB status none of the expected ones.
struct WriteClient {
    WriteClient(sim::Machine& machine, PDEVICE_OBJECT pdo, const Configuration& configuration)
    {
        machine.CreateThread("writer", [this, pdo, &configuration] {
            UCHAR data[10] = {};
            while (!stop) {
                const USBD_PIPE_HANDLE out = configuration.Handle(0, kBulkOut);
                URB write = BulkUrb(out, data, sizeof(data), 0);
                SubmitUrb(pdo, &write);
                Expect(write.UrbHeader.Status,
                       {USBD_STATUS_SUCCESS, USBD_STATUS_CANCELED, USBD_STATUS_INVALID_PIPE_HANDLE});
                URB reset = PipeUrb(URB_FUNCTION_RESET_PIPE, out);
                SubmitUrb(pdo, &reset);
                Expect(reset.UrbHeader.Status, {USBD_STATUS_SUCCESS, USBD_STATUS_INVALID_PIPE_HANDLE});
            }
            finished = true;
        });
    }

    void Expect(USBD_STATUS status, std::initializer_list<USBD_STATUS> expected)
    {
        if (std::find(expected.begin(), expected.end(), status) == expected.end()) {
            unexpected.push_back(status);
        }
    }

    bool stop = false;
    bool finished = false;
    std::vector<USBD_STATUS> unexpected;
};

// The campaign's seeds, then seeds whose interleavings once caught a fault
// the campaign's own seeds may miss.
}  // namespace

TEST(HubRace, UrbsRacingAnUnplugEndAsDoneOrAsTheDeviceGone)
{
    for (std::uint64_t seed : CampaignSeeds()) {
        sim::Machine machine(OptionsWithSeed(seed));
        const sim::RunResult result = machine.Run([&] {
            HubBench bench;
            PDEVICE_OBJECT pdo = bench.Plug(1, MakeBulkDevice());
            Configuration configuration(pdo, BulkConfiguration());
            ASSERT_EQ(configuration.Status(), STATUS_SUCCESS);
            // An open handle keeps the stack, and with it the PDO, after the unplug.
            sim::IoManager& io = sim::IoManager::Of(bench.machine);
            PFILE_OBJECT handle = io.CreateFileObject(IoGetAttachedDevice(pdo), u"");
            UnplugClient client(machine, pdo, configuration);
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

TEST(HubRace, TransfersRacingANewInterfaceSettingEndDoneAbortedOrRefusedForTheirStaleHandle)
{
    // 16, 22 and 34 once queued a write on a pipe the new setting had dropped.
    for (std::uint64_t seed : CampaignSeedsWith({16, 22, 34})) {
        sim::Machine machine(OptionsWithSeed(seed));
        const sim::RunResult result = machine.Run([&] {
            HubBench bench;
            PDEVICE_OBJECT pdo = bench.Plug(1, MakeBulkDevice());
            Configuration configuration(pdo, BulkConfiguration());
            ASSERT_EQ(configuration.Status(), STATUS_SUCCESS);
            WriteClient client(machine, pdo, configuration);
            for (int round = 0; round < 20; ++round) {
                EXPECT_EQ(SelectInterfaceAgain(pdo, configuration), STATUS_SUCCESS) << "seed " << seed;
            }
            client.stop = true;
            ASSERT_TRUE(WaitUntil([&] { return client.finished; })) << "seed " << seed;
            EXPECT_TRUE(client.unexpected.empty()) << "seed " << seed << ": " << std::hex << client.unexpected[0];
            bench.host.Unplug(1);
        });
        EXPECT_FALSE(result.stopped) << result.report.message;
    }
}
