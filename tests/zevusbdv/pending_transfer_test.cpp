// Transfers pending in the driver while Plug and Play acts: a query-remove
// waits for them and refuses new requests until the client aborts its pipe,
// a query-stop leaves them alone, a removal ends them and waits for them;
// and a cancellation racing with the segments of a pipe-transfer request.
#include "udv_application.h"

using namespace simtest;
using namespace udvtest;

namespace {

constexpr UCHAR BULK_IN = 0x81;
constexpr UCHAR INTERRUPT_IN = 0x82;

// Sends a Plug and Play request from a thread of its own; `done` is set
// when it returns.
struct BackgroundPnp {
    NTSTATUS status = STATUS_PENDING;
    bool done = false;

    BackgroundPnp(UdvBench& bench, UCHAR minor)
    {
        bench.machine.CreateThread("pnp request", [this, &bench, minor] {
            status = bench.pnp.SendRequest(bench.pdo, minor, nullptr);
            done = true;
        });
    }
};

// A started serial device; the application reads its bulk IN pipe with
// ReadFile and its interrupt pipe with IOCTL_ZEVUSB_READ_PIPE, and neither
// read finds data.
struct PendingBench {
    UdvBench bench;
    std::shared_ptr<usbdevices::ConfigurableDevice> device = MakeDevice(SerialConfiguration());
    HANDLE bulk = nullptr;
    HANDLE interrupt = nullptr;
    std::vector<UCHAR> bulkData = std::vector<UCHAR>(4096);
    std::vector<UCHAR> interruptData = std::vector<UCHAR>(64);
    Overlapped bulkRead;
    Overlapped interruptRead;

    PendingBench()
    {
        bench.Plug(device);
        bulk = OpenOverlapped("\\PIPE00");
        interrupt = OpenOverlapped("\\PIPE02");
        StartRead(bulk, bulkRead, bulkData.data(), 4096);
        StartControl(interrupt, interruptRead, IOCTL_ZEVUSB_READ_PIPE, nullptr, 0, interruptData.data(), 64);
        SleepMs(10);
        EXPECT_FALSE(bulkRead.Done());
        EXPECT_FALSE(interruptRead.Done());
        EXPECT_EQ(bench.Extension()->OutstandingIo, 3) << "the base reference and one per read";
    }

    void CloseHandles()
    {
        win32::CloseHandle(bulk);
        win32::CloseHandle(interrupt);
    }
};

}  // namespace

TEST(PendingTransfer, QueryRemoveWaitsForPendingReadsUntilTheClientAbortsItsPipes)
{
    RunOnMachine([] {
        PendingBench t;
        BackgroundPnp query(t.bench, IRP_MN_QUERY_REMOVE_DEVICE);
        ASSERT_TRUE(WaitUntil([&] { return t.bench.Extension()->QueryRemovePending != FALSE; }));
        EXPECT_FALSE(WaitUntil([&] { return query.done; }, 100)) << "the query waits for the reads";

        // New requests are refused meanwhile.
        Overlapped second;
        std::vector<UCHAR> buffer(64);
        StartRead(t.bulk, second, buffer.data(), 64);
        EXPECT_EQ(second.Wait(t.bulk).status, STATUS_DELETE_PENDING);
        EXPECT_EQ(Control(t.bulk, IOCTL_ZEVUSB_READ_PIPE, nullptr, 0, buffer.data(), 64).status,
                  STATUS_DELETE_PENDING);
        EXPECT_EQ(Control(t.bulk, IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE, nullptr, 0, buffer.data(), 4).status,
                  STATUS_DELETE_PENDING);
        EXPECT_EQ(win32::CreateFile(InterfacePath() + "\\PIPE01", win32::GENERIC_READ | win32::GENERIC_WRITE, 0,
                                    nullptr, win32::OPEN_EXISTING, win32::FILE_FLAG_OVERLAPPED, nullptr),
                  win32::INVALID_HANDLE_VALUE);
        EXPECT_FALSE(t.bulkRead.Done());

        // Aborting the pipe a read waits on ends that read; the query goes on
        // waiting for the other.
        EXPECT_EQ(Control(t.bulk, IOCTL_ZEVUSB_ABORT_PIPE).status, STATUS_SUCCESS);
        const AppOutcome bulkOutcome = t.bulkRead.Wait(t.bulk);
        EXPECT_EQ(bulkOutcome.status, STATUS_CANCELLED);
        EXPECT_EQ(bulkOutcome.bytes, 0u);
        EXPECT_FALSE(WaitUntil([&] { return query.done; }, 50)) << "the interrupt read still holds its reference";

        EXPECT_EQ(Control(t.interrupt, IOCTL_ZEVUSB_ABORT_PIPE).status, STATUS_SUCCESS);
        EXPECT_EQ(t.interruptRead.Wait(t.interrupt).status, STATUS_CANCELLED);
        ASSERT_TRUE(WaitUntil([&] { return query.done; }));
        EXPECT_EQ(query.status, STATUS_SUCCESS);
        EXPECT_EQ(t.bench.Extension()->OutstandingIo, 1);

        // Once the removal is called off the pipes move data again.
        EXPECT_EQ(t.bench.pnp.SendRequest(t.bench.pdo, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr), STATUS_SUCCESS);
        t.device->QueueIn(BULK_IN, Bytes(5));
        Overlapped again;
        StartRead(t.bulk, again, buffer.data(), 64);
        EXPECT_EQ(again.Wait(t.bulk).bytes, 5u);
        t.CloseHandles();
        t.bench.host.Unplug(1);
    });
}

TEST(PendingTransfer, QueryStopLeavesPendingReadsToFinishWhenDataComes)
{
    RunOnMachine([] {
        PendingBench t;
        EXPECT_EQ(t.bench.pnp.SendRequest(t.bench.pdo, IRP_MN_QUERY_STOP_DEVICE, nullptr), STATUS_SUCCESS);
        SleepMs(50);
        EXPECT_FALSE(t.bulkRead.Done());
        EXPECT_FALSE(t.interruptRead.Done());

        // The data the device sends while the stop is being considered still
        // reaches the reads in flight.
        t.device->QueueIn(BULK_IN, Bytes(100));
        t.device->QueueIn(INTERRUPT_IN, Bytes(3));
        const AppOutcome bulkOutcome = t.bulkRead.Wait(t.bulk);
        EXPECT_EQ(bulkOutcome.status, STATUS_SUCCESS);
        EXPECT_EQ(bulkOutcome.bytes, 100u);
        EXPECT_EQ(std::vector<UCHAR>(t.bulkData.begin(), t.bulkData.begin() + 100), Bytes(100));
        const AppOutcome interruptOutcome = t.interruptRead.Wait(t.interrupt);
        EXPECT_EQ(interruptOutcome.status, STATUS_SUCCESS);
        EXPECT_EQ(interruptOutcome.bytes, 3u);
        EXPECT_EQ(t.bench.Extension()->OutstandingIo, 1);

        EXPECT_EQ(t.bench.pnp.SendRequest(t.bench.pdo, IRP_MN_CANCEL_STOP_DEVICE, nullptr), STATUS_SUCCESS);
        t.CloseHandles();
        t.bench.host.Unplug(1);
    });
}

TEST(PendingTransfer, RemovalEndsPendingReadsAndWaitsForThemBeforeReleasingTheDevice)
{
    RunOnMachine([] {
        PendingBench t;
        t.bench.host.Unplug(1);
        const AppOutcome bulkOutcome = t.bulkRead.Wait(t.bulk);
        const AppOutcome interruptOutcome = t.interruptRead.Wait(t.interrupt);
        EXPECT_FALSE(NT_SUCCESS(bulkOutcome.status));
        EXPECT_EQ(bulkOutcome.bytes, 0u);
        EXPECT_FALSE(NT_SUCCESS(interruptOutcome.status));
        EXPECT_EQ(interruptOutcome.bytes, 0u);
        EXPECT_EQ(t.bench.log.Last(IRP_MN_REMOVE_DEVICE), STATUS_NOT_FOUND) << "the handles hold the stack";

        t.CloseHandles();
        t.bench.pnp.WaitIdle();
        EXPECT_EQ(t.bench.log.Last(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(t.bench.LivePoolBlocks(), 0u) << "every transfer's records are gone with the device";
        EXPECT_EQ(sim::LiveMdlCount(t.bench.machine), 0u);
    });
}

TEST(PendingTransfer, OrderlyRemovalAfterTheClientAbortedItsPipesReleasesEverything)
{
    RunOnMachine([] {
        PendingBench t;
        // What a client does when told the device is going: abort, close.
        EXPECT_EQ(Control(t.bulk, IOCTL_ZEVUSB_ABORT_PIPE).status, STATUS_SUCCESS);
        EXPECT_EQ(Control(t.interrupt, IOCTL_ZEVUSB_ABORT_PIPE).status, STATUS_SUCCESS);
        EXPECT_EQ(t.bulkRead.Wait(t.bulk).status, STATUS_CANCELLED);
        EXPECT_EQ(t.interruptRead.Wait(t.interrupt).status, STATUS_CANCELLED);
        t.CloseHandles();
        EXPECT_EQ(t.bench.pnp.RemoveDevice(t.bench.pdo), STATUS_SUCCESS);
        EXPECT_EQ(t.bench.log.Last(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(t.bench.LivePoolBlocks(), 0u);
        EXPECT_EQ(sim::LiveMdlCount(t.bench.machine), 0u);
        t.bench.host.Unplug(1);
    });
}

namespace {

// A pipe-transfer request sent the way a kernel client sends one, with the
// completions it saw counted: its buffer is the system buffer of a buffered
// code and behind an MDL otherwise.
struct CountedControl : RequestBuffer, ClientIrp {
    CountedControl(PDEVICE_OBJECT target, PFILE_OBJECT file, ULONG code, ULONG length)
        : RequestBuffer{std::vector<UCHAR>(length)},
          ClientIrp(target, IRP_MJ_DEVICE_CONTROL, file,
                    METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED ? IrpBuffers{buffer.data()} : MdlOver(buffer),
                    [code, length](PIRP, PIO_STACK_LOCATION next) {
                        next->Parameters.DeviceIoControl.IoControlCode = code;
                        next->Parameters.DeviceIoControl.OutputBufferLength = length;
                    })
    {
    }
};

class CancellationRace : public ::testing::TestWithParam<ULONG> {};

}  // namespace

// The second segment's data arrives about when the cancellation does: the
// cancel may find the first, second or third segment in the USB stack.
TEST_P(CancellationRace, EndsOnceWithTheBytesMovedAndReleasesEverything)
{
    const ULONG code = GetParam();
    for (std::uint64_t seed : CampaignSeeds()) {
        sim::Machine machine(OptionsWithSeed(seed, 0.5));
        const sim::RunResult result = machine.Run([&] {
            UdvBench bench;
            auto device = MakeDevice(SerialConfiguration());
            bench.Plug(device);
            PFILE_OBJECT in = bench.OpenPipe(u"\\PIPE00");
            const ULONG idlePool = bench.LivePoolBlocks();
            device->QueueIn(BULK_IN, Bytes(64));
            device->QueueInLater(10000, BULK_IN, Bytes(64));  // 1 ms
            auto read = std::make_unique<CountedControl>(Top(bench.pdo), in, code, 4096);
            SleepMs(1);
            IoCancelIrp(read->irp);
            ExpectCancelledWithTheBytesSent(bench, *device, *read, read->buffer, seed);
            read.reset();
            EXPECT_EQ(bench.LivePoolBlocks(), idlePool) << "seed " << seed;
            EXPECT_EQ(sim::LiveMdlCount(machine), 0u) << "seed " << seed;
            bench.Close(in);
            bench.host.Unplug(1);
        });
        EXPECT_FALSE(result.stopped) << result.report.message;
    }
}

INSTANTIATE_TEST_SUITE_P(PendingTransfer, CancellationRace,
                         ::testing::Values(IOCTL_ZEVUSB_READ_PIPE, IOCTL_ZEVUSB_READ_PIPE_DIRECT),
                         [](const ::testing::TestParamInfo<ULONG>& info) {
                             return info.param == IOCTL_ZEVUSB_READ_PIPE ? "Buffered" : "Direct";
                         });
