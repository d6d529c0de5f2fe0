// The request gate: before the first start every client request is refused
// and its reference released, the I/O manager's default refuses what the
// driver does not handle, and internal requests pass down in every state.
#include "udv_test_bench.h"

#include "sim/object_names.h"

using namespace simtest;
using namespace udvtest;

namespace {

// A client request to send before the start. `code` goes into the device-control parameters of
// every request, and it is 0 for the majors that are not device control.
struct RefusedRequest {
    const char* name;
    UCHAR major;
    ULONG code;
};

const RefusedRequest kClientRequests[] = {
    {"create", IRP_MJ_CREATE, 0},
    {"close", IRP_MJ_CLOSE, 0},
    {"read", IRP_MJ_READ, 0},
    {"write", IRP_MJ_WRITE, 0},
    {"device control", IRP_MJ_DEVICE_CONTROL, IOCTL_ZEVUSB_GET_PIPE_INFO},
    {"abort pipe", IRP_MJ_DEVICE_CONTROL, IOCTL_ZEVUSB_ABORT_PIPE},
};

// Writes `request.code` whatever the major is, which is why the rows that are not device control
// carry 0.
RequestOutcome SendClientRequest(PDEVICE_OBJECT device, const RefusedRequest& request, PFILE_OBJECT file)
{
    return SendIrp(device, request.major, file, [&](PIO_STACK_LOCATION location) {
        location->Parameters.DeviceIoControl.IoControlCode = request.code;
    });
}

// Runs `body` while the device's start is held in the observer filter, above
// the driver: AddDevice has run, the start has not reached the driver.
void WhileStartIsHeld(UdvBench& bench, const std::function<void()>& body)
{
    // The hold is set up before the plug thread exists, so the start cannot slip past the filter
    // before it is watched.
    RequestHold& start = bench.log.Hold(RequestSelector::Pnp(IRP_MN_START_DEVICE));
    bool plugged = false;
    // Plug cannot return while the start is held, so it runs on its own thread while this one
    // waits for the start to arrive.
    bench.machine.CreateThread("plug", [&] {
        bench.Plug(MakeDevice(SerialConfiguration()));
        plugged = true;
    });
    start.WaitArrival();
    body();
    // The start is released before waiting for `plugged`, because the plug thread cannot finish
    // while the start is held.
    start.Release();
    ASSERT_TRUE(WaitUntil([&] { return plugged; }));
}

}  // namespace

TEST(RequestGate, AfterAddDeviceOneReferenceIsHeldAndNeitherEventIsSignalled)
{
    RunOnMachine([] {
        UdvBench bench;
        WhileStartIsHeld(bench, [&] {
            PUDV_DEVICE_EXTENSION extension = bench.Extension();
            // Only the base reference taken at AddDevice is held, and no release has yet signalled
            // the stop event.
            EXPECT_EQ(extension->OutstandingIo, 1);
            EXPECT_EQ(KeReadStateEvent(&extension->StopEvent), 0);
            EXPECT_EQ(KeReadStateEvent(&extension->RemoveEvent), 0);
            EXPECT_EQ(extension->MaximumTransferSize, 4096u);
            EXPECT_EQ(extension->Configuration, nullptr);
            EXPECT_EQ(extension->IoState, UDV_IO_NOT_READY);
            // Masking out the other flags: direct I/O and power-pageable are set, buffered I/O is
            // not, and the initializing flag has been cleared.
            EXPECT_EQ(bench.Fdo()->Flags & (DO_DIRECT_IO | DO_BUFFERED_IO | DO_POWER_PAGABLE | DO_DEVICE_INITIALIZING),
                      DO_DIRECT_IO | DO_POWER_PAGABLE);
        });
        bench.host.Unplug(1);
    });
}

TEST(RequestGate, ClientRequestsBeforeTheStartAreRefusedWithDeletePendingAndReleaseTheirReference)
{
    RunOnMachine([] {
        UdvBench bench;
        WhileStartIsHeld(bench, [&] {
            FILE_OBJECT file{};
            for (const RefusedRequest& request : kClientRequests) {
                const RequestOutcome outcome = SendClientRequest(bench.Fdo(), request, &file);
                EXPECT_EQ(outcome.status, STATUS_DELETE_PENDING) << request.name;
                EXPECT_EQ(outcome.information, 0u) << request.name;
                // Each refusal gives its reference back at once, so the count is 1 after every
                // request, not only after the last one.
                EXPECT_EQ(bench.Extension()->OutstandingIo, 1) << request.name;
            }
            // Unlike right after AddDevice, the stop event is now signalled: a release that brings
            // the count back to the base reference sets it.
            EXPECT_NE(KeReadStateEvent(&bench.Extension()->StopEvent), 0) << "only the base reference is left";
        });
        bench.host.Unplug(1);
    });
}

TEST(RequestGate, TheInterfaceIsEnabledAtAddDeviceAndAnOpenThroughItIsRefusedUntilTheStart)
{
    RunOnMachine([] {
        UdvBench bench;
        WhileStartIsHeld(bench, [&] {
            PFILE_OBJECT file = nullptr;
            // Both a pipe name and the bare interface path are refused here, and after the start
            // the same pipe opens.
            EXPECT_EQ(bench.Open(u"\\PIPE00", &file), STATUS_DELETE_PENDING);
            EXPECT_EQ(bench.Open(u"", &file), STATUS_DELETE_PENDING);
        });
        PFILE_OBJECT file = bench.OpenPipe(u"\\PIPE00");
        bench.Close(file);
        bench.host.Unplug(1);
    });
}

TEST(RequestGate, CleanupAndFlushAreLeftToTheIoManagersDefault)
{
    RunOnMachine([] {
        UdvBench bench;
        bench.Plug(MakeDevice(SerialConfiguration()));
        PFILE_OBJECT file = bench.OpenPipe(u"\\PIPE00");
        // The driver has no handler for these majors, so the I/O manager's default answers. The
        // count of 1 checked below shows no reference was taken or kept.
        for (UCHAR major : {IRP_MJ_CLEANUP, IRP_MJ_FLUSH_BUFFERS}) {
            const RequestOutcome outcome = SendIrp(bench.Fdo(), major, file);
            EXPECT_EQ(outcome.status, STATUS_INVALID_DEVICE_REQUEST) << int(major);
        }
        EXPECT_EQ(bench.Extension()->OutstandingIo, 1);
        bench.Close(file);
        bench.host.Unplug(1);
    });
}

TEST(RequestGate, InternalRequestsPassDownBeforeTheStart)
{
    RunOnMachine([] {
        UdvBench bench;
        WhileStartIsHeld(bench, [&] {
            ULONG portStatus = 0;
            const RequestOutcome outcome =
                SendIrp(bench.Fdo(), IRP_MJ_INTERNAL_DEVICE_CONTROL, nullptr, [&](PIO_STACK_LOCATION location) {
                    location->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS;
                    // Argument1 points at the ULONG that the hub fills with the port status.
                    location->Parameters.Others.Argument1 = &portStatus;
                });
            EXPECT_EQ(outcome.status, STATUS_SUCCESS);
            EXPECT_EQ(portStatus, USBD_PORT_CONNECTED | USBD_PORT_ENABLED) << "the hub answered";
            EXPECT_EQ(bench.Extension()->OutstandingIo, 1) << "a pass-through takes no reference";
        });
        bench.host.Unplug(1);
    });
}

// An application that opens the interface the moment it appears: AddDevice
// enables the interface before the device object exists, and no open may
// reach the device before its count, events and locks do.
TEST(RequestGate, OpensRacingAddDeviceNeverReachAHalfMadeDevice)
{
    // Summed over all seeds. The final check proves the schedules really produced opens before the
    // start, so the test does not pass only on opens that came after it.
    int refusedBeforeStart = 0;
    for (std::uint64_t seed : CampaignSeeds(16)) {
        sim::Machine machine(OptionsWithSeed(seed, 0.5));
        const sim::RunResult result = machine.Run([&] {
            UdvBench bench;
            bool plugged = false;
            machine.CreateThread("plug", [&] {
                bench.Plug(MakeDevice(SerialConfiguration()));
                plugged = true;
            });
            sim::ObjectNames& names = sim::ObjectNames::Of(machine);
            // Polls for the interface while the plug thread runs. SwitchPoint lets the scheduler
            // run the plug thread between polls.
            while (!plugged) {
                const std::vector<std::u16string> enabled = names.EnabledInterfaces(GUID_DEVINTERFACE_ZEVUSB);
                if (!enabled.empty()) {
                    PFILE_OBJECT file = nullptr;
                    const NTSTATUS status = sim::OpenFileObject(enabled[0], sim::OpenParameters{}, &file);
                    // Any other status, success included, is accepted here. An open that succeeded
                    // is closed at once so it holds no reference.
                    refusedBeforeStart += status == STATUS_DELETE_PENDING ? 1 : 0;
                    if (file != nullptr) {
                        sim::CloseFileObject(file);
                    }
                }
                machine.SwitchPoint();
            }
            // With every racing open closed, the device must be started and hold only its base
            // reference.
            EXPECT_EQ(bench.Extension()->OutstandingIo, 1) << "seed " << seed;
            EXPECT_TRUE(bench.Extension()->DeviceStarted) << "seed " << seed;
            bench.host.Unplug(1);
        });
        EXPECT_FALSE(result.stopped) << result.report.message;
    }
    EXPECT_GT(refusedBeforeStart, 0) << "some opens reached the driver before its start";
}
