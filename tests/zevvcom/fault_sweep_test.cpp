// A whole life of a COM port (a converter with a loopback plug plugged and
// started, "\\.\COM5" opened, its line set, bytes echoed, a WaitCommEvent, a
// query-stop cancelled, a rebalance, a system sleep and wake, a surprise
// removal with the handle open, the close, the removal and the drivers'
// unload), run once failing each of the port driver's fallible kernel calls
// in turn: whichever call fails, the life ends cleanly, with nothing left
// behind.
#include "fault_sweep.h"
#include "scenario_bench.h"

#include "sim/iomanager.h"
#include "sim/object_names.h"
#include "sim/power_manager.h"
#include "sim/registry.h"
#include "win32/devices.h"

using namespace simtest;
using namespace scenario;

namespace {

const std::u16string kDriver = u"\\Driver\\zevvcom";

bool Valid(HANDLE port)
{
    return port != win32::INVALID_HANDLE_VALUE;
}

// Opens the port for overlapped I/O (a WaitCommEvent pends while the bytes
// that end it are written). Without a planned failure the open must succeed.
HANDLE OpenPort(ConverterMachine& bench, bool faulted)
{
    if (!bench.Started()) {
        return win32::INVALID_HANDLE_VALUE;
    }
    HANDLE port = ConverterMachine::OpenPort(ConverterMachine::kComPath, true);
    EXPECT_TRUE(faulted || Valid(port)) << "the open: " << win32::GetLastError();
    return port;
}

// 19200 baud, 8 data bits, no parity, one stop bit.
bool SetLine(HANDLE port)
{
    win32::DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!win32::GetCommState(port, &dcb)) {
        return false;
    }
    dcb.BaudRate = win32::CBR_19200;
    dcb.ByteSize = 8;
    dcb.Parity = win32::NOPARITY;
    dcb.StopBits = win32::ONESTOPBIT;
    return win32::SetCommState(port, &dcb) != 0;
}

// A wait for a received byte, ended by the bytes that come back through the
// plug. Should they never come after a failure, clearing the mask ends the
// wait, so the handle closes with nothing pending. The events it saw.
win32::DWORD WaitForEchoedBytes(HANDLE port, bool faulted)
{
    if (!win32::SetCommMask(port, win32::EV_RXCHAR)) {
        EXPECT_TRUE(faulted) << "SetCommMask: " << win32::GetLastError();
        return 0;
    }
    win32::OVERLAPPED overlapped{};
    overlapped.hEvent = win32::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    win32::DWORD events = 0;
    // The port keeps the events of the echo before: the first wait may take
    // those at once, and the next one waits.
    bool pending = false;
    for (int attempt = 0; attempt < 2 && !pending; ++attempt) {
        pending = win32::WaitCommEvent(port, &events, &overlapped) == 0 &&
                  win32::GetLastError() == win32::ERROR_IO_PENDING;
    }
    const bool echoed = Echoes(port, 32);
    EXPECT_TRUE(faulted || (pending && echoed)) << "pending " << pending << ", echoed " << echoed;
    // The wait may end a moment after the read that took the bytes. Without
    // a planned failure it must end (a wait that never does stops the run).
    if (pending) {
        if (faulted && !WaitUntil([&] { return win32::HasOverlappedIoCompleted(&overlapped); })) {
            win32::SetCommMask(port, 0);
        }
        win32::DWORD ignored = 0;
        win32::GetOverlappedResult(port, &overlapped, &ignored, TRUE);
    }
    win32::CloseHandle(overlapped.hEvent);
    return events;
}

// Reads return at once with what has arrived, and a write that the device
// does not take within a second fails: a device whose serial port could not
// be enabled takes no data, and the application must not wait for it for
// ever.
bool SetTimeouts(HANDLE port)
{
    win32::COMMTIMEOUTS timeouts{win32::MAXDWORD, 0, 0, 0, 1000};
    return win32::SetCommTimeouts(port, &timeouts) != 0;
}

// The application's use of the open port: its line and time-outs set, bytes
// echoed, a wait for an event.
void UsePort(HANDLE port, bool faulted)
{
    const bool timeouts = SetTimeouts(port);
    const bool line = SetLine(port);
    EXPECT_TRUE(faulted || (timeouts && line)) << "SetCommTimeouts, SetCommState: " << win32::GetLastError();
    const bool echoed = Echoes(port, 300);
    EXPECT_TRUE(faulted || echoed) << "the echo";
    const win32::DWORD events = WaitForEchoedBytes(port, faulted);
    EXPECT_TRUE(faulted || events == win32::EV_RXCHAR) << events;
}

// A stop and a start, as the system rebalances on its own thread. A start
// that fails removes the device, and the removal waits for the handle: an
// application whose port stops answering closes it, and so does this one
// when the rebalance has not ended a while after it began.
void Rebalance(ConverterMachine& bench, HANDLE& port, bool faulted)
{
    NTSTATUS rebalance = STATUS_PENDING;
    bench.machine.CreateThread("rebalance", [&] { rebalance = bench.pnp.RebalanceDevice(bench.pdo); });
    if (!faulted) {
        WaitUntil([&] { return rebalance != STATUS_PENDING; }, INT32_MAX);
        EXPECT_EQ(rebalance, STATUS_SUCCESS);
        return;
    }
    if (!WaitUntil([&] { return rebalance != STATUS_PENDING; }, 2000) && Valid(port)) {
        EXPECT_TRUE(win32::CloseHandle(port));
        port = win32::INVALID_HANDLE_VALUE;
    }
    WaitUntil([&] { return rebalance != STATUS_PENDING; }, INT32_MAX);
}

// A query-stop the manager cancels, then a stop and a start: the port goes
// on under the same handle.
void QueryStopAndRebalance(ConverterMachine& bench, HANDLE& port, bool faulted)
{
    const NTSTATUS query = bench.pnp.SendRequest(bench.pdo, IRP_MN_QUERY_STOP_DEVICE, {});
    const NTSTATUS cancel = bench.pnp.SendRequest(bench.pdo, IRP_MN_CANCEL_STOP_DEVICE, {});
    EXPECT_TRUE(faulted || (query == STATUS_SUCCESS && cancel == STATUS_SUCCESS))
        << std::hex << query << " " << cancel;
    Rebalance(bench, port, faulted);
    if (Valid(port) && bench.Started()) {
        const bool echoed = Echoes(port, 100);
        EXPECT_TRUE(faulted || echoed) << "the echo after the rebalance";
    }
}

void SleepAndWake(ConverterMachine& bench, HANDLE port, bool faulted)
{
    sim::PowerManager& power = sim::PowerManager::Of(bench.machine);
    const NTSTATUS sleep = power.Sleep(PowerSystemSleeping3);
    const NTSTATUS wake = power.Wake();
    EXPECT_TRUE(faulted || (sleep == STATUS_SUCCESS && wake == STATUS_SUCCESS)) << std::hex << sleep << " " << wake;
    if (Valid(port) && bench.Started()) {
        const bool echoed = Echoes(port, 100);
        EXPECT_TRUE(faulted || echoed) << "the echo after the wake";
    }
}

bool PortNamesGone()
{
    sim::Machine& machine = sim::Machine::Current();
    return !sim::ObjectNames::Of(machine).LinkTarget(u"\\DosDevices\\COM5").has_value() &&
           sim::Registry::Of(machine).DeviceMapValues(u"SERIALCOMM").empty() &&
           win32::EnumerateDeviceInterfaces(GUID_DEVINTERFACE_COMPORT).empty();
}

sim::RunResult VcomLife(sim::Machine& machine, bool faulted)
{
    // Shared: the hook stays with the machine after the life.
    auto unloaded = std::make_shared<bool>(false);
    sim::IoManager::Of(machine).OnDriverUnloaded([unloaded](PDRIVER_OBJECT driver) {
        *unloaded = *unloaded || sim::ToUtf8(driver->DriverName) == sim::ToUtf8(kDriver);
    });
    return machine.Run([faulted, unloaded] {
        ConverterMachine bench;
        EXPECT_TRUE(faulted || bench.Started()) << "the start";
        HANDLE port = OpenPort(bench, faulted);
        if (Valid(port)) {
            UsePort(port, faulted);
        }
        if (bench.Started()) {
            QueryStopAndRebalance(bench, port, faulted);
        }
        if (bench.Started()) {
            SleepAndWake(bench, port, faulted);
        }
        bench.host.Unplug(1);
        bench.host.WaitForPortChanges();
        if (Valid(port)) {
            EXPECT_FALSE(WriteAll(port, {1, 2, 3})) << "a write after the unplug";
            EXPECT_TRUE(win32::CloseHandle(port));
        }
        bench.pnp.WaitIdle();
        EXPECT_EQ(bench.host.PortPdo(1), nullptr) << "the removal";
        EXPECT_TRUE(PortNamesGone());
        EXPECT_TRUE(*unloaded) << "the port driver's unload";
    });
}

SweepPlan VcomPlan()
{
    SweepPlan plan;
    plan.driver = kDriver;
    return plan;
}

// The life reaches every kind of fallible call the port driver makes.
void ExpectEveryKindReached(const SweepReport& report)
{
    for (sim::FaultCall call :
         {sim::FaultCall::PoolAllocation, sim::FaultCall::IrpAllocation, sim::FaultCall::CreateDevice,
          sim::FaultCall::AttachDeviceToDeviceStack, sim::FaultCall::OpenDeviceRegistryKey,
          sim::FaultCall::QueryValueKey, sim::FaultCall::RegisterDeviceInterface,
          sim::FaultCall::SetDeviceInterfaceState, sim::FaultCall::CreateSymbolicLink,
          sim::FaultCall::WriteRegistryValue, sim::FaultCall::WmiRegistrationControl}) {
        EXPECT_TRUE(std::any_of(report.sites.begin(), report.sites.end(),
                                [call](const sim::FaultSite& site) { return site.call == call; }))
            << sim::FaultCallName(call) << " never called; sites: " << SummarizeSites(report.sites);
    }
}

std::uint64_t CallsOf(const std::vector<sim::FaultSite>& sites, std::uint64_t callsPerSite)
{
    std::uint64_t calls = 0;
    for (const sim::FaultSite& site : sites) {
        calls += std::min(site.calls, callsPerSite);
    }
    return calls;
}

}  // namespace

TEST(VcomFaultSweep, EveryCallOfEveryFallibleSiteOfThePortDriverThroughAPortsLifeEndsCleanly)
{
    SweepPlan plan = VcomPlan();
    plan.callsPerSite = UINT64_MAX;
    const SweepReport report = SweepDriverSites(plan, VcomLife);
    ExpectEveryKindReached(report);
    EXPECT_EQ(report.runs.size(), CallsOf(report.sites, plan.callsPerSite));
    std::printf("zevvcom: %zu sites (%s), %zu runs\n", report.sites.size(), SummarizeSites(report.sites).c_str(),
                report.runs.size());
}

// The same over many seeds, each with its own interleavings:
// a long run (VCOMSIM_SEEDS sets how many), kept out of the default suite.
TEST(VcomFaultSweepLongRun, EveryCallOfEveryFallibleSiteOverManySeedsEndsCleanly)
{
    std::size_t runs = 0;
    for (const std::uint64_t seed : CampaignSeeds(64)) {
        SweepPlan plan = VcomPlan();
        plan.options = sim::MachineOptions::ForTest(seed);
        plan.options.seed = seed;
        plan.callsPerSite = UINT64_MAX;
        const SweepReport report = SweepDriverSites(plan, VcomLife);
        EXPECT_EQ(report.runs.size(), CallsOf(report.sites, plan.callsPerSite)) << "seed " << seed;
        runs += report.runs.size();
    }
    std::printf("zevvcom: %zu runs\n", runs);
}
