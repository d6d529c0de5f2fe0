// Plug and Play removal: query-remove waiting for requests in flight,
// surprise removal with a handle open, orderly removal, and the drain that
// does not let a late transfer hold the removal.
#include "udv_test_bench.h"

#include "sim/object_names.h"

using namespace simtest;
using namespace udvtest;

namespace {

bool InterfaceEnabled(UdvBench& bench)
{
    return !sim::ObjectNames::Of(bench.machine).EnabledInterfaces(GUID_DEVINTERFACE_ZEVUSB).empty();
}

// Runs `send` on a thread of its own; `done` is set when it returns.
struct Background {
    NTSTATUS status = STATUS_PENDING;
    bool done = false;

    Background(sim::Machine& machine, std::function<NTSTATUS()> send)
    {
        machine.CreateThread("background", [this, send = std::move(send)] {
            status = send();
            done = true;
        });
    }
};

}  // namespace

TEST(PnpRemove, QueryRemoveWaitsUntilTheLastRequestInFlightEnds)
{
    RunOnMachine([] {
        UdvBench bench;
        bench.Plug(MakeDevice(SerialConfiguration()));
        PFILE_OBJECT file = bench.OpenPipe(u"\\PIPE01");
        PDEVICE_OBJECT top = Top(bench.pdo);
        // A request admitted before the query and still in flight (a read
        // waiting for data holds its reference the same way).
        UdvIoIncrement(bench.Fdo());

        Background query(bench.machine,
                         [&] { return bench.pnp.SendRequest(bench.pdo, IRP_MN_QUERY_REMOVE_DEVICE, nullptr); });
        ASSERT_TRUE(WaitUntil([&] { return bench.Extension()->QueryRemovePending != FALSE; }));
        EXPECT_FALSE(WaitUntil([&] { return query.done; }, 100)) << "the query waits";
        EXPECT_EQ(bench.log.Last(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_NOT_FOUND) << "nothing went down yet";

        // Meanwhile the client may end its transfer and let go of its pipe.
        PFILE_OBJECT refused = nullptr;
        EXPECT_EQ(bench.Open(u"\\PIPE00", &refused), STATUS_DELETE_PENDING);
        EXPECT_EQ(SendControl(top, IOCTL_ZEVUSB_ABORT_PIPE, file).status, STATUS_SUCCESS);
        EXPECT_EQ(SendIrp(top, IRP_MJ_CLOSE, file).status, STATUS_SUCCESS);
        EXPECT_FALSE(query.done);

        UdvIoDecrement(bench.Fdo());
        ASSERT_TRUE(WaitUntil([&] { return query.done; }));
        EXPECT_EQ(query.status, STATUS_SUCCESS);
        EXPECT_EQ(bench.Extension()->OutstandingIo, 1) << "the query released its own reference";
        EXPECT_NE(KeReadStateEvent(&bench.Extension()->StopEvent), 0);

        EXPECT_EQ(bench.pnp.SendRequest(bench.pdo, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr), STATUS_SUCCESS);
        bench.Close(bench.OpenPipe(u"\\PIPE00"));
        bench.Close(file);
        bench.host.Unplug(1);
    });
}

TEST(PnpRemove, OrderlyRemovalDisablesTheInterfaceReleasesEverythingAndDeletesTheDevice)
{
    RunOnMachine([] {
        UdvBench bench;
        bench.Plug(MakeDevice(SerialConfiguration()));
        bench.Close(bench.OpenPipe(u"\\PIPE00"));
        EXPECT_TRUE(InterfaceEnabled(bench));
        EXPECT_EQ(bench.pnp.RemoveDevice(bench.pdo), STATUS_SUCCESS);
        EXPECT_EQ(bench.log.Last(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(bench.log.Last(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS) << "the bus driver saw the removal";
        EXPECT_FALSE(InterfaceEnabled(bench));
        EXPECT_EQ(bench.LivePoolBlocks(), 0u);
        EXPECT_EQ(bench.pdo->AttachedDevice, nullptr) << "detached and deleted";
        bench.host.Unplug(1);
    });
}

TEST(PnpRemove, SurpriseRemovalLetsAnOpenHandleCloseAndTheRemovalFollows)
{
    RunOnMachine([] {
        UdvBench bench;
        bench.Plug(MakeDevice(SerialConfiguration()));
        PFILE_OBJECT file = bench.OpenPipe(u"\\PIPE01");
        PDEVICE_OBJECT fdo = bench.Fdo();
        PUDV_DEVICE_EXTENSION extension = bench.Extension();

        bench.host.Capture().Clear();
        bench.host.Unplug(1);
        EXPECT_EQ(bench.log.Last(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
        const auto aborts = bench.host.Capture().Select(usbsim::CaptureEvent::Submit, URB_FUNCTION_ABORT_PIPE);
        EXPECT_EQ(aborts.size(), 1u) << "the open pipe is aborted, and only that one";
        EXPECT_EQ(bench.log.Last(IRP_MN_REMOVE_DEVICE), STATUS_NOT_FOUND) << "the handle is still open";
        EXPECT_TRUE(extension->Removed);
        EXPECT_TRUE(extension->SurpriseRemoved);
        EXPECT_FALSE(InterfaceEnabled(bench));
        EXPECT_NE(extension->Configuration, nullptr) << "released only at the removal";

        EXPECT_EQ(SendIrp(fdo, IRP_MJ_READ, file).status, STATUS_DELETE_PENDING);
        EXPECT_EQ(SendControl(fdo, IOCTL_ZEVUSB_ABORT_PIPE, file).status, STATUS_DELETE_PENDING);
        EXPECT_EQ(extension->Configuration->PipeContexts[1].PipeInformation->PipeFlags, UDV_PIPE_OPEN);
        EXPECT_EQ(sim::CloseFileObject(file), STATUS_SUCCESS) << "close runs after a surprise removal";
        bench.pnp.WaitIdle();
        EXPECT_EQ(bench.log.Last(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(bench.LivePoolBlocks(), 0u);
    });
}

// A request admitted before the removal that reaches the bus only after the
// removal aborted the pipes: nothing would end it, so the drain aborts again.
// Here the test holds the request's reference and sends its transfer itself,
// on a pipe no handle has open.
TEST(PnpRemove, TheRemovalDrainAbortsATransferSentDownAfterTheFirstAbort)
{
    RunOnMachine([] {
        UdvBench bench;
        bench.Plug(MakeDevice(SerialConfiguration()));
        PDEVICE_OBJECT fdo = bench.Fdo();
        PUDV_DEVICE_EXTENSION extension = bench.Extension();
        const USBD_PIPE_HANDLE bulkIn = bench.Pipe(0)->PipeInformation->PipeHandle;
        PDEVICE_OBJECT lower = extension->LowerDeviceObject;
        UdvIoIncrement(fdo);

        Background removal(bench.machine,
                           [&] { return bench.pnp.SendRequest(bench.pdo, IRP_MN_REMOVE_DEVICE, nullptr); });
        ASSERT_TRUE(WaitUntil([&] { return extension->Removed && extension->OutstandingIo == 1; }));

        const RequestOutcome late = SendTransferBelow(lower, bulkIn);
        EXPECT_EQ(late.status, STATUS_CANCELLED) << "the drain aborted the late transfer";
        EXPECT_FALSE(removal.done) << "the removal waits for the request's reference";
        UdvIoDecrement(fdo);
        ASSERT_TRUE(WaitUntil([&] { return removal.done; }));
        EXPECT_EQ(removal.status, STATUS_SUCCESS);
        EXPECT_EQ(bench.LivePoolBlocks(), 0u);
        EXPECT_EQ(bench.pdo->AttachedDevice, nullptr);
        bench.host.Unplug(1);
    });
}
