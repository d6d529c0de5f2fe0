// A whole life of a device (plug and start, pipes opened, a write and a read,
// a rebalance, a system sleep and wake, a surprise removal with a handle
// open, the close, the removal and the driver's unload), run once failing
// each of the driver's fallible kernel calls in turn: whichever call fails,
// the life ends cleanly, with nothing left behind.
#include "fault_sweep.h"
#include "udv_kernel_client.h"
#include "udv_power_bench.h"

#include "sim/fault_injection.h"

using namespace simtest;
using namespace udvtest;

namespace {

constexpr UCHAR kBulkIn = 0x81;
constexpr UCHAR kIsochronousIn = 0x83;

// The serial configuration with remote wake-up, and an isochronous IN
// endpoint ("\PIPE03") for the driver's isochronous reads.
std::vector<UCHAR> LifeConfiguration()
{
    return WakeableSerialConfiguration(
        [](usbsim::ConfigurationBuilder& builder) { builder.Isochronous(kIsochronousIn, 192); });
}
const std::u16string kDriver = u"\\Driver\\zevusbdv";

// A read or write of all of `buffer` on `file`, with an MDL over it, waited for.
RequestOutcome Transfer(PDEVICE_OBJECT target, UCHAR major, PFILE_OBJECT file, std::vector<UCHAR>& buffer)
{
    const ULONG length = static_cast<ULONG>(buffer.size());
    return ClientIrp(target, major, file, MdlOver(buffer), [major, length](PIRP, PIO_STACK_LOCATION next) {
               if (major == IRP_MJ_READ) {
                   next->Parameters.Read.Length = length;
               } else {
                   next->Parameters.Write.Length = length;
               }
           })
        .Finish();
}

bool Started(UdvBench& bench)
{
    const sim::DeviceNode* node = bench.pnp.Find(bench.pdo);
    return node != nullptr && node->state == sim::DeviceNodeState::Started;
}

// Opens a pipe; NULL when the open fails. Without a planned failure every
// open must succeed.
PFILE_OBJECT OpenPipe(UdvBench& bench, const std::u16string& name, bool faulted)
{
    PFILE_OBJECT file = nullptr;
    const NTSTATUS status = bench.Open(name, &file);
    EXPECT_TRUE(faulted || status == STATUS_SUCCESS) << sim::ToUtf8(name) << " " << std::hex << status;
    return NT_SUCCESS(status) ? file : nullptr;
}

// A write of 300 bytes (segments and a short one) and a read of what the
// device queued: 100 bytes, ending at its short packet.
void Stream(UdvBench& bench, usbdevices::ConfigurableDevice& device, PFILE_OBJECT in, PFILE_OBJECT out,
            bool faulted)
{
    std::vector<UCHAR> written = Bytes(300);
    const RequestOutcome write = Transfer(Top(bench.pdo), IRP_MJ_WRITE, out, written);
    device.QueueIn(kBulkIn, Bytes(100));
    std::vector<UCHAR> read(100);
    const RequestOutcome readBack = Transfer(Top(bench.pdo), IRP_MJ_READ, in, read);
    if (!faulted) {
        EXPECT_EQ(write.status, STATUS_SUCCESS);
        EXPECT_EQ(write.information, written.size());
        EXPECT_EQ(readBack.status, STATUS_SUCCESS);
        EXPECT_EQ(read, Bytes(100));
    }
}

// Two packets read from the isochronous pipe in one request.
void ReadIsochronous(UdvBench& bench, usbdevices::ConfigurableDevice& device, bool faulted)
{
    PFILE_OBJECT pipe = OpenPipe(bench, u"\\PIPE03", faulted);
    if (pipe == nullptr) {
        return;
    }
    device.QueueIsochronousIn(kIsochronousIn, Bytes(192));
    device.QueueIsochronousIn(kIsochronousIn, Bytes(192));
    std::vector<UCHAR> read(384);
    const RequestOutcome outcome = Transfer(Top(bench.pdo), IRP_MJ_READ, pipe, read);
    EXPECT_TRUE(faulted || (outcome.status == STATUS_SUCCESS && outcome.information == 384u))
        << std::hex << outcome.status << " " << std::dec << outcome.information;
    bench.Close(pipe);
}

// A setup packet for a vendor request to the host of `length` bytes.
std::vector<UCHAR> VendorReadSetup(USHORT length)
{
    return {0xC0, 0x01, 0x34, 0x12, 0x00, 0x00, static_cast<UCHAR>(length), static_cast<UCHAR>(length >> 8)};
}

// The control interface on the whole device: a vendor write, a vendor read
// buffered and direct; then on the bulk IN pipe a reset, an abort, and a
// read that meets a stall (which resets the pipe from a work item).
void UseControlInterface(UdvBench& bench, usbdevices::ConfigurableDevice& device, PFILE_OBJECT whole,
                         PFILE_OBJECT in, bool faulted)
{
    std::vector<NTSTATUS> statuses;
    std::vector<UCHAR> data = Bytes(4);
    statuses.push_back(
        SendKernelControl(Top(bench.pdo), whole, {IOCTL_ZEVUSB_VENDOR_WRITE, 4, 0, data.data()}).status);
    std::vector<UCHAR> buffered = VendorReadSetup(2);
    statuses.push_back(
        SendKernelControl(Top(bench.pdo), whole, {IOCTL_ZEVUSB_CONTROL_TRANSFER, 8, 2, buffered.data()}).status);
    std::vector<UCHAR> setup = VendorReadSetup(2);
    std::vector<UCHAR> reply(2);
    statuses.push_back(SendKernelControl(Top(bench.pdo), whole,
                                         {IOCTL_ZEVUSB_CONTROL_READ_DIRECT, 8, 2, setup.data(), reply.data(), 2})
                           .status);
    statuses.push_back(SendControl(Top(bench.pdo), IOCTL_ZEVUSB_RESET_PIPE, in).status);
    statuses.push_back(SendControl(Top(bench.pdo), IOCTL_ZEVUSB_ABORT_PIPE, in).status);
    device.StallEndpoint(kBulkIn);
    std::vector<UCHAR> read(64);
    const NTSTATUS stalled = Transfer(Top(bench.pdo), IRP_MJ_READ, in, read).status;
    // The pipe's reset runs on after the read completes.
    WaitUntil([&] { return bench.Extension()->OutstandingIo == 1; });
    if (!faulted) {
        EXPECT_EQ(statuses, std::vector<NTSTATUS>(statuses.size(), STATUS_SUCCESS));
        EXPECT_EQ(reply, (std::vector<UCHAR>{0xA1, 0xA2}));
        EXPECT_EQ(stalled, STATUS_UNSUCCESSFUL);
    }
}

// The driver's power requests of the control interface, and a wake the
// device signals while the system sleeps.
void PowerRequestsAndRemoteWake(UdvBench& bench, usbdevices::ConfigurableDevice& device, PFILE_OBJECT in,
                                bool faulted)
{
    const NTSTATUS down = SendControl(Top(bench.pdo), IOCTL_ZEVUSB_POWER_DOWN, in).status;
    const NTSTATUS up = SendControl(Top(bench.pdo), IOCTL_ZEVUSB_POWER_UP, in).status;
    EXPECT_TRUE(faulted || (NT_SUCCESS(down) && NT_SUCCESS(up))) << std::hex << down << " " << up;
    sim::PowerManager& power = sim::PowerManager::Of(bench.machine);
    const NTSTATUS sleep = power.Sleep(PowerSystemSleeping3);
    EXPECT_TRUE(faulted || sleep == STATUS_SUCCESS) << std::hex << sleep;
    device.SignalRemoteWakeup();
    SleepMs(5);
    power.Wake();
}

sim::RunResult UdvLife(sim::Machine& machine, bool faulted)
{
    return machine.Run([faulted] {
        UdvBench bench;
        auto device = MakeDevice(LifeConfiguration());
        device->SetControlResponder([](const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR>) {
            usbsim::ControlReply answer;
            if ((setup.bmRequestType & 0x80) != 0) {
                answer.data = {0xA1, 0xA2};
            }
            return std::optional<usbsim::ControlReply>(answer);
        });
        bench.Plug(device);
        EXPECT_TRUE(faulted || Started(bench)) << "the start";
        PFILE_OBJECT held = nullptr;
        if (Started(bench)) {
            PFILE_OBJECT whole = OpenPipe(bench, u"", faulted);
            PFILE_OBJECT in = OpenPipe(bench, u"\\PIPE00", faulted);
            PFILE_OBJECT out = OpenPipe(bench, u"\\PIPE01", faulted);
            if (in != nullptr && out != nullptr) {
                Stream(bench, *device, in, out, faulted);
            }
            ReadIsochronous(bench, *device, faulted);
            if (whole != nullptr && in != nullptr) {
                UseControlInterface(bench, *device, whole, in, faulted);
            }
            bench.Close(whole);
            bench.Close(in);
            bench.Close(out);
            const NTSTATUS rebalance = bench.pnp.RebalanceDevice(bench.pdo);
            EXPECT_TRUE(faulted || rebalance == STATUS_SUCCESS) << std::hex << rebalance;
        }
        if (Started(bench)) {
            held = OpenPipe(bench, u"\\PIPE00", faulted);
        }
        if (held != nullptr) {
            PowerRequestsAndRemoteWake(bench, *device, held, faulted);
        }
        bench.host.Unplug(1);
        bench.pnp.WaitIdle();
        bench.Close(held);
        bench.pnp.WaitIdle();
        EXPECT_EQ(bench.pnp.Find(bench.pdo), nullptr) << "the removal";
        EXPECT_EQ(bench.LivePoolBlocks(), 0u);
    });
}

SweepPlan UdvPlan()
{
    SweepPlan plan;
    plan.driver = kDriver;
    return plan;
}

// The life reaches every kind of fallible call the driver makes.
void ExpectEveryKindReached(const SweepReport& report)
{
    for (sim::FaultCall call :
         {sim::FaultCall::PoolAllocation, sim::FaultCall::IrpAllocation, sim::FaultCall::MdlAllocation,
          sim::FaultCall::CreateDevice, sim::FaultCall::AttachDeviceToDeviceStack,
          sim::FaultCall::OpenDeviceRegistryKey, sim::FaultCall::QueryValueKey,
          sim::FaultCall::RegisterDeviceInterface, sim::FaultCall::SetDeviceInterfaceState,
          sim::FaultCall::AllocateWorkItem, sim::FaultCall::RequestPowerIrp}) {
        EXPECT_TRUE(std::any_of(report.sites.begin(), report.sites.end(),
                                [call](const sim::FaultSite& site) { return site.call == call; }))
            << sim::FaultCallName(call) << " never called; sites: " << SummarizeSites(report.sites);
    }
}

std::uint64_t CallsOf(const std::vector<sim::FaultSite>& sites)
{
    std::uint64_t calls = 0;
    for (const sim::FaultSite& site : sites) {
        calls += site.calls;
    }
    return calls;
}

}  // namespace

TEST(FaultSweep, EveryCallOfEveryFallibleSiteOfTheDriverThroughADevicesLifeEndsCleanly)
{
    SweepPlan plan = UdvPlan();
    plan.callsPerSite = UINT64_MAX;
    const SweepReport report = SweepDriverSites(plan, UdvLife);
    ExpectEveryKindReached(report);
    EXPECT_EQ(report.runs.size(), CallsOf(report.sites));
    std::printf("zevusbdv: %zu sites (%s), %zu runs\n", report.sites.size(), SummarizeSites(report.sites).c_str(),
                report.runs.size());
}

// The same over many seeds, each with its own interleavings:
// a long run (VCOMSIM_SEEDS sets how many), kept out of the default suite.
TEST(FaultSweepLongRun, EveryCallOfEveryFallibleSiteOverManySeedsEndsCleanly)
{
    std::size_t runs = 0;
    for (const std::uint64_t seed : CampaignSeeds(64)) {
        SweepPlan plan = UdvPlan();
        plan.options = sim::MachineOptions::ForTest(seed);
        plan.options.seed = seed;
        plan.callsPerSite = UINT64_MAX;
        const SweepReport report = SweepDriverSites(plan, UdvLife);
        EXPECT_EQ(report.runs.size(), CallsOf(report.sites)) << "seed " << seed;
        runs += report.runs.size();
    }
    std::printf("zevusbdv: %zu runs\n", runs);
}
