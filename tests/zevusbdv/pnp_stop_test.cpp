// Plug and Play: query-stop and query-remove with their cancels, stop with
// its deconfiguration, start again, and handles that outlive their
// configuration.
#include "udv_test_bench.h"

using namespace simtest;
using namespace udvtest;

namespace {

// The minor code goes to the PDO through the Plug and Play manager, and the status that comes back
// is the one the tests check.
NTSTATUS SendPnp(UdvBench& bench, UCHAR minor)
{
    return bench.pnp.SendRequest(bench.pdo, minor, nullptr);
}

// query is the minor that sets the extension flag that pending points to, and cancel is the minor
// that must clear it again.
struct QueryCase {
    const char* name;
    UCHAR query;
    UCHAR cancel;
    // A pointer to a member, so a single test body can check QueryStopPending or
    // QueryRemovePending.
    BOOLEAN UDV_DEVICE_EXTENSION::*pending;

    friend void PrintTo(const QueryCase& value, std::ostream* os) { *os << value.name; }
};

class PendingQuery : public ::testing::TestWithParam<QueryCase> {};

}  // namespace

TEST_P(PendingQuery, NewRequestsAreRefusedWhileClientsMayStillLetGoOfTheirPipes)
{
    const QueryCase& param = GetParam();
    RunOnMachine([&] {
        UdvBench bench;
        bench.Plug(MakeDevice(SerialConfiguration()));
        // kept stays open through the query and is refused; released shows that a client may still
        // take its pipe down while the query is pending.
        PFILE_OBJECT kept = bench.OpenPipe(u"\\PIPE00");
        PFILE_OBJECT released = bench.OpenPipe(u"\\PIPE01");
        PDEVICE_OBJECT top = Top(bench.pdo);

        EXPECT_EQ(SendPnp(bench, param.query), STATUS_SUCCESS);
        EXPECT_TRUE(bench.Extension()->*param.pending);
        PFILE_OBJECT refused = nullptr;
        // New opens are refused with STATUS_DELETE_PENDING while the query is pending, both for a
        // named pipe and for an unbound handle.
        EXPECT_EQ(bench.Open(u"\\PIPE02", &refused), STATUS_DELETE_PENDING);
        EXPECT_EQ(bench.Open(u"", &refused), STATUS_DELETE_PENDING);
        // Reads, writes and pipe-info requests are refused even on a handle that was already open.
        EXPECT_EQ(SendIrp(top, IRP_MJ_READ, kept).status, STATUS_DELETE_PENDING);
        EXPECT_EQ(SendIrp(top, IRP_MJ_WRITE, kept).status, STATUS_DELETE_PENDING);
        EXPECT_EQ(SendControl(top, IOCTL_ZEVUSB_GET_PIPE_INFO, kept).status, STATUS_DELETE_PENDING);
        // What a client closing its pipe sends: abort, reset, close.
        EXPECT_EQ(SendControl(top, IOCTL_ZEVUSB_ABORT_PIPE, released).status, STATUS_SUCCESS);
        EXPECT_EQ(SendControl(top, IOCTL_ZEVUSB_RESET_PIPE, released).status, STATUS_SUCCESS);
        EXPECT_EQ(SendIrp(top, IRP_MJ_CLOSE, released).status, STATUS_SUCCESS);
        // The close marks the pipe closed in the configuration's record, although the query is
        // still pending.
        EXPECT_EQ(bench.Pipe(1)->PipeInformation->PipeFlags, UDV_PIPE_CLOSED);
        // Only the base reference remains: none of the refused or admitted requests kept a
        // reference of its own.
        EXPECT_EQ(bench.Extension()->OutstandingIo, 1);

        EXPECT_EQ(SendPnp(bench, param.cancel), STATUS_SUCCESS);
        EXPECT_FALSE(bench.Extension()->*param.pending);
        // The cancel both clears the flag and makes I/O ready again, so the following open and
        // request are admitted.
        EXPECT_EQ(bench.Extension()->IoState, UDV_IO_READY);
        PFILE_OBJECT accepted = bench.OpenPipe(u"\\PIPE02");
        // The request carries no output buffer. STATUS_INVALID_BUFFER_SIZE shows that it passed
        // the admission check that refused it before the cancel.
        EXPECT_EQ(SendControl(top, IOCTL_ZEVUSB_GET_PIPE_INFO, kept).status, STATUS_INVALID_BUFFER_SIZE)
            << "admitted again, and refused only for its missing output buffer";
        bench.Close(accepted);
        bench.Close(released);
        bench.Close(kept);
        bench.host.Unplug(1);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Pnp, PendingQuery,
    ::testing::Values(QueryCase{"QueryStop", IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE,
                                &UDV_DEVICE_EXTENSION::QueryStopPending},
                      QueryCase{"QueryRemove", IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE,
                                &UDV_DEVICE_EXTENSION::QueryRemovePending}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return info.param.name; });

TEST(PnpStop, QueriesAndCancelsOnAStoppedDeviceChangeNoFlag)
{
    RunOnMachine([] {
        UdvBench bench;
        bench.Plug(MakeDevice(SerialConfiguration()));
        EXPECT_EQ(SendPnp(bench, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(SendPnp(bench, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
        PUDV_DEVICE_EXTENSION extension = bench.Extension();
        // On a stopped device none of these minors may set a pending flag or start the device.
        // Each one is still completed with success.
        for (UCHAR minor : {IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, IRP_MN_QUERY_STOP_DEVICE,
                            IRP_MN_QUERY_REMOVE_DEVICE}) {
            EXPECT_EQ(SendPnp(bench, minor), STATUS_SUCCESS) << int(minor);
            EXPECT_FALSE(extension->QueryStopPending);
            EXPECT_FALSE(extension->QueryRemovePending);
            EXPECT_FALSE(extension->DeviceStarted);
        }
        // A start is sent before the unplug, so the removal runs on a device that is started
        // again.
        EXPECT_EQ(SendPnp(bench, IRP_MN_START_DEVICE), STATUS_SUCCESS);
        bench.host.Unplug(1);
    });
}

TEST(PnpStop, StopDeconfiguresTheDeviceAndReleasesTheConfiguration)
{
    RunOnMachine([] {
        UdvBench bench;
        auto device = MakeDevice(SerialConfiguration());
        bench.Plug(device);
        PFILE_OBJECT file = bench.OpenPipe(u"\\PIPE01");
        // The count is taken with the device started and a pipe open. After the restart it must
        // match again, so the new configuration allocates what the old one did.
        const ULONG blocksStarted = bench.LivePoolBlocks();
        bench.host.Capture().Clear();

        EXPECT_EQ(SendPnp(bench, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(SendPnp(bench, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(bench.log.Last(IRP_MN_STOP_DEVICE), STATUS_SUCCESS) << "the stop went down";
        PUDV_DEVICE_EXTENSION extension = bench.Extension();
        EXPECT_FALSE(extension->DeviceStarted);
        EXPECT_FALSE(extension->QueryStopPending);
        // The stop frees the whole configuration. The pool count falling to 0 shows that no block
        // outlives it.
        EXPECT_EQ(extension->Configuration, nullptr);
        EXPECT_EQ(bench.LivePoolBlocks(), 0u);
        EXPECT_EQ(device->ConfigurationValue(), 0) << "the device is unconfigured";
        const auto aborts = bench.host.Capture().Select(usbsim::CaptureEvent::Submit, URB_FUNCTION_ABORT_PIPE);
        // Only \PIPE01 was open, so only endpoint 0x01 is aborted, and that happens before its
        // record is freed.
        ASSERT_EQ(aborts.size(), 1u) << "the open pipe is aborted before its record goes";
        EXPECT_EQ(aborts[0].endpoint, 0x01);

        PDEVICE_OBJECT top = Top(bench.pdo);
        PFILE_OBJECT refused = nullptr;
        EXPECT_EQ(bench.Open(u"\\PIPE00", &refused), STATUS_DELETE_PENDING);
        // Opens and pipe requests on the stopped device are refused with STATUS_DELETE_PENDING,
        // even on a handle from before the stop.
        EXPECT_EQ(SendControl(top, IOCTL_ZEVUSB_ABORT_PIPE, file).status, STATUS_DELETE_PENDING);

        EXPECT_EQ(SendPnp(bench, IRP_MN_START_DEVICE), STATUS_SUCCESS);
        EXPECT_TRUE(extension->DeviceStarted);
        EXPECT_EQ(bench.LivePoolBlocks(), blocksStarted);
        // The start selects configuration 1 again, after the stop left the device unconfigured
        // (0).
        EXPECT_EQ(device->ConfigurationValue(), 1);
        bench.Close(file);
        bench.host.Unplug(1);
    });
}

// A handle keeps its pipe only while the configuration it was opened under
// exists; the records of a released configuration are never looked at again.
struct RestartCase {
    const char* name;
    // When true, the device is stopped and started by a rebalance. When false, a second START
    // arrives on a device that is already started.
    bool viaRebalance;

    friend void PrintTo(const RestartCase& value, std::ostream* os) { *os << value.name; }
};

class Restart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(Restart, HandlesFromBeforeAreStaleAndThePipesOpenAfresh)
{
    const RestartCase& param = GetParam();
    RunOnMachine([&] {
        UdvBench bench;
        bench.Plug(MakeDevice(SerialConfiguration()));
        PFILE_OBJECT old = bench.OpenPipe(u"\\PIPE00");
        PFILE_OBJECT unbound = bench.OpenPipe(u"");
        const ULONG blocksStarted = bench.LivePoolBlocks();
        // The generation is recorded so that a later increase shows that a new configuration
        // replaced this one.
        const ULONG generation = bench.Configuration()->Generation;

        if (param.viaRebalance) {
            EXPECT_EQ(bench.pnp.RebalanceDevice(bench.pdo), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(SendPnp(bench, IRP_MN_START_DEVICE), STATUS_SUCCESS);
        }
        ASSERT_NE(bench.Configuration(), nullptr);
        EXPECT_GT(bench.Configuration()->Generation, generation);
        // Equal counts before and after mean that the old configuration's blocks were freed as the
        // new ones were allocated.
        EXPECT_EQ(bench.LivePoolBlocks(), blocksStarted) << "the earlier configuration was freed";
        // The new configuration starts with every pipe closed, although a handle opened on \PIPE00
        // under the old one is still open.
        EXPECT_EQ(bench.Pipe(0)->PipeInformation->PipeFlags, UDV_PIPE_CLOSED);

        PDEVICE_OBJECT top = Top(bench.pdo);
        // A handle from the earlier generation is refused with STATUS_INVALID_PARAMETER rather
        // than reaching the released pipe records.
        EXPECT_EQ(SendControl(top, IOCTL_ZEVUSB_ABORT_PIPE, old).status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(SendControl(top, IOCTL_ZEVUSB_RESET_PIPE, old).status, STATUS_INVALID_PARAMETER);
        PFILE_OBJECT fresh = bench.OpenPipe(u"\\PIPE00");
        // The stale close fails with STATUS_INVALID_HANDLE and must leave the OPEN flag set by the
        // fresh handle on the same pipe name.
        EXPECT_EQ(SendIrp(top, IRP_MJ_CLOSE, old).status, STATUS_INVALID_HANDLE);
        EXPECT_EQ(bench.Pipe(0)->PipeInformation->PipeFlags, UDV_PIPE_OPEN) << "the stale close left the new handle";
        EXPECT_EQ(SendControl(top, IOCTL_ZEVUSB_ABORT_PIPE, fresh).status, STATUS_SUCCESS);
        bench.Close(fresh);
        // The unbound handle names no pipe, so it has nothing tied to a configuration and closes
        // normally.
        bench.Close(unbound);
        bench.Close(old);
        // After all three closes, only the base reference is left.
        EXPECT_EQ(bench.Extension()->OutstandingIo, 1);
        bench.host.Unplug(1);
    });
}

INSTANTIATE_TEST_SUITE_P(Pnp, Restart,
                         ::testing::Values(RestartCase{"StopAndStart", true}, RestartCase{"SecondStart", false}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

TEST(PnpStop, AFailedDeconfigurationFailsTheStopAndLeavesADeviceWithoutPipes)
{
    RunOnMachine([] {
        UdvBench bench;
        bench.Plug(MakeDevice(SerialConfiguration()));
        PFILE_OBJECT old = bench.OpenPipe(u"\\PIPE00");
        EXPECT_EQ(SendPnp(bench, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
        // The stop request itself, the abort of the open pipe, then the
        // deconfiguration's own request, which cannot be built.
        sim::IoManager::Of(bench.machine).FailIrpAllocation(3);
        EXPECT_EQ(SendPnp(bench, IRP_MN_STOP_DEVICE), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(bench.log.Last(IRP_MN_STOP_DEVICE), STATUS_INSUFFICIENT_RESOURCES);

        PUDV_DEVICE_EXTENSION extension = bench.Extension();
        // The failed stop leaves DeviceStarted set, but the configuration is already freed and the
        // pool is empty, so the device is started without any pipes.
        EXPECT_TRUE(extension->DeviceStarted);
        EXPECT_FALSE(extension->QueryStopPending);
        EXPECT_EQ(extension->Configuration, nullptr);
        EXPECT_EQ(bench.LivePoolBlocks(), 0u);

        PDEVICE_OBJECT top = Top(bench.pdo);
        PFILE_OBJECT file = nullptr;
        // Opening a named pipe fails with STATUS_INVALID_HANDLE because there is no pipe table,
        // while an unbound handle can still be opened.
        EXPECT_EQ(bench.Open(u"\\PIPE00", &file), STATUS_INVALID_HANDLE) << "there is no pipe table";
        PFILE_OBJECT unbound = bench.OpenPipe(u"");
        // The handle from before the failed stop is treated as stale, just as after a restart.
        EXPECT_EQ(SendControl(top, IOCTL_ZEVUSB_ABORT_PIPE, old).status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(SendIrp(top, IRP_MJ_CLOSE, old).status, STATUS_INVALID_HANDLE);
        bench.Close(unbound);
        bench.Close(old);

        // A later start builds a new configuration, and pipes can be opened again.
        EXPECT_EQ(SendPnp(bench, IRP_MN_START_DEVICE), STATUS_SUCCESS);
        bench.Close(bench.OpenPipe(u"\\PIPE00"));
        bench.host.Unplug(1);
    });
}
