// Wait-wake against the rest of the device's life: a wake that completes
// while a disarm, a stop or an unplug is under way ends exactly once; a
// removal and a start wait for a request still completing; a wake while a
// stop or removal is considered arms again when it is cancelled.
#include "udv_power_bench.h"

#include "sim/iomanager.h"

#include <algorithm>

using namespace simtest;
using namespace udvtest;

namespace {

bool WakeSettled(PUDV_DEVICE_EXTENSION extension)
{
    return extension->WaitWakeActivity == extension->WaitWakeOutstanding &&
           (extension->WaitWakeOutstanding == 0 || extension->WaitWakeIrp != nullptr);
}

// Stands in for the hub below zevusbdv where a test has to choose when a
// wait-wake request ends: it holds wait-wake requests as the hub does, until
// they are cancelled or the test takes one, as the hub does when the device
// signals wake, and completes it later. Every other request goes on to the
// hub's PDO untouched. It is put in as the driver's lower device and must be
// taken out before the device's stack is removed.
struct WakeBus;
WakeBus* wakeBus = nullptr;

struct WakeBus {
    sim::IoManager& io;
    PUDV_DEVICE_EXTENSION extension;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT hub = nullptr;
    std::vector<PIRP> held;  // guarded by the cancel spin lock
    PIRP taken = nullptr;

    static NTSTATUS PassOn(PDEVICE_OBJECT, PIRP irp)
    {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(wakeBus->hub, irp);
    }

    static void Cancel(PDEVICE_OBJECT, PIRP irp)
    {
        auto& held = wakeBus->held;
        held.erase(std::remove(held.begin(), held.end(), irp), held.end());
        IoReleaseCancelSpinLock(irp->CancelIrql);
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    static NTSTATUS Power(PDEVICE_OBJECT, PIRP irp)
    {
        PoStartNextPowerIrp(irp);
        if (IoGetCurrentIrpStackLocation(irp)->MinorFunction != IRP_MN_WAIT_WAKE) {
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(wakeBus->hub, irp);
        }
        IoMarkIrpPending(irp);
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        if (irp->Cancel) {
            IoReleaseCancelSpinLock(irql);
            irp->IoStatus.Status = STATUS_CANCELLED;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_PENDING;
        }
        IoSetCancelRoutine(irp, Cancel);
        wakeBus->held.push_back(irp);
        IoReleaseCancelSpinLock(irql);
        return STATUS_PENDING;
    }

    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
    {
        for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
            driver->MajorFunction[major] = PassOn;
        }
        driver->MajorFunction[IRP_MJ_POWER] = Power;
        return STATUS_SUCCESS;
    }

    explicit WakeBus(UdvBench& bench) : io(sim::IoManager::Of(bench.machine)), extension(bench.Extension())
    {
        wakeBus = this;
        driver = io.LoadDriver(u"\\Driver\\WakeBus", Entry);
        EXPECT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        hub = extension->LowerDeviceObject;
        extension->LowerDeviceObject = device;
    }

    // The device signalled wake: the bus takes the request it holds and
    // will complete it; it can no longer be cancelled.
    void Take()
    {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        ASSERT_EQ(held.size(), 1u);
        taken = held.back();
        held.pop_back();
        IoSetCancelRoutine(taken, nullptr);
        IoReleaseCancelSpinLock(irql);
    }

    void CompleteTaken(NTSTATUS status)
    {
        PIRP irp = taken;
        taken = nullptr;
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    // The driver's requests go to the hub again.
    void TakeOut() { extension->LowerDeviceObject = hub; }

    ~WakeBus()
    {
        if (sim::Machine::CurrentHalted()) {
            return;  // unwound after the verifier stopped the machine
        }
        IoDeleteDevice(device);
        io.UnloadDriver(driver);
        wakeBus = nullptr;
    }
};

// A wakeable device whose wait-wake request is held by a WakeBus: the one
// the start armed at the hub is disarmed, and a new one armed.
void ArmThrough(WakeBus& bus, PUDV_DEVICE_EXTENSION extension)
{
    UdvDisarmWaitWake(extension);
    ASSERT_TRUE(WaitUntil([&] { return extension->WaitWakeActivity == 0; }));
    EXPECT_EQ(UdvArmWaitWake(extension), STATUS_PENDING);
    ASSERT_TRUE(WaitUntil([&] { return bus.held.size() == 1; }));
    ASSERT_EQ(extension->WaitWakeIrp, bus.held[0]);
}

}  // namespace

// The bus has taken the request to complete it when the removal disarms:
// nothing is left to cancel, and the removal waits until the request's
// completion and its callback are over before the device goes.
TEST(WaitWakeRace, ARemovalWaitsForAWaitWakeRequestStillCompleting)
{
    RunOnMachine([] {
        PowerBench t(WakeableSerialConfiguration());
        t.bench.Close(t.in);
        PUDV_DEVICE_EXTENSION extension = t.Extension();
        {
            WakeBus bus(t.bench);
            ArmThrough(bus, extension);
            bus.Take();
            bus.TakeOut();

            Background removal(t.bench.machine, [&] { return t.bench.pnp.RemoveDevice(t.bench.pdo); });
            ASSERT_TRUE(WaitUntil([&] { return extension->Removed != FALSE; }));
            EXPECT_FALSE(WaitUntil([&] { return removal.done; }, 50)) << "the removal waits for the request";
            EXPECT_NE(t.bench.pdo->AttachedDevice, nullptr) << "the device is still there";

            bus.CompleteTaken(STATUS_SUCCESS);
            ASSERT_TRUE(WaitUntil([&] { return removal.done; }));
            EXPECT_EQ(removal.status, STATUS_SUCCESS);
            EXPECT_EQ(t.bench.pdo->AttachedDevice, nullptr);
            EXPECT_EQ(t.bench.LivePoolBlocks(), 0u);
        }
        t.bench.host.Unplug(1);
    });
}

// A stop disarms a request the bus has already taken; the start that
// follows must not reset the wait-wake fields until that request is over,
// or the request's completion would take the new request for its own. After
// the start exactly one request is held, and the next disarm ends it.
TEST(WaitWakeRace, AStartWaitsForTheRequestOfTheEarlierStartAndArmsOnce)
{
    RunOnMachine([] {
        PowerBench t(WakeableSerialConfiguration());
        t.bench.Close(t.in);
        PUDV_DEVICE_EXTENSION extension = t.Extension();
        WakeBus bus(t.bench);
        ArmThrough(bus, extension);
        PIRP first = bus.held[0];
        bus.Take();

        Background restart(t.bench.machine, [&] { return t.bench.pnp.RebalanceDevice(t.bench.pdo); });
        ASSERT_TRUE(WaitUntil([&] { return extension->WaitWakeIrp == nullptr && extension->DeviceStarted; }));
        EXPECT_FALSE(WaitUntil([&] { return restart.done; }, 50)) << "the start waits for the earlier request";
        EXPECT_TRUE(bus.held.empty()) << "nothing armed yet";

        bus.CompleteTaken(STATUS_SUCCESS);
        ASSERT_TRUE(WaitUntil([&] { return restart.done; }));
        EXPECT_EQ(restart.status, STATUS_SUCCESS);
        ASSERT_TRUE(WaitUntil([&] { return WakeSettled(extension); }));
        ASSERT_EQ(bus.held.size(), 1u);
        EXPECT_NE(bus.held[0], first);
        EXPECT_EQ(extension->WaitWakeIrp, bus.held[0]);
        EXPECT_EQ(extension->WaitWakeOutstanding, 1);

        UdvDisarmWaitWake(extension);
        ASSERT_TRUE(WaitUntil([&] { return extension->WaitWakeActivity == 0; }));
        EXPECT_TRUE(bus.held.empty()) << "no request was left behind";
        bus.TakeOut();
        t.bench.host.Unplug(1);
    });
}

namespace {

struct PendingCase {
    const char* name;
    UCHAR query;
    UCHAR cancel;

    friend void PrintTo(const PendingCase& value, std::ostream* os) { *os << value.name; }
};

class WakeWhilePending : public ::testing::TestWithParam<PendingCase> {};

}  // namespace

// A wake that completes while a stop or removal is being considered brings
// the device back to D0 but does not arm again, since the device may be
// about to go; the cancel that follows keeps the device, so it arms again
// and the device can wake the system once more.
TEST_P(WakeWhilePending, AWakeWhileAStopOrRemovalIsConsideredArmsAgainAtTheCancel)
{
    const PendingCase& param = GetParam();
    RunOnMachine([&] {
        PowerBench t(WakeableSerialConfiguration());
        PUDV_DEVICE_EXTENSION extension = t.Extension();
        EXPECT_EQ(t.PowerDown(), STATUS_SUCCESS);
        ASSERT_EQ(extension->DevicePowerState, PowerDeviceD2);
        EXPECT_EQ(t.bench.pnp.SendRequest(t.bench.pdo, param.query, nullptr), STATUS_SUCCESS);

        EXPECT_TRUE(t.device->SignalRemoteWakeup());
        ASSERT_TRUE(WaitUntil([&] { return extension->DevicePowerState == PowerDeviceD0 && WakeSettled(extension); }));
        EXPECT_EQ(extension->WaitWakeOutstanding, 0) << "not armed while the device may go";
        EXPECT_EQ(extension->WaitWakeActivity, 0);

        EXPECT_EQ(t.bench.pnp.SendRequest(t.bench.pdo, param.cancel, nullptr), STATUS_SUCCESS);
        ASSERT_TRUE(WaitUntil([&] { return WakeSettled(extension); }));
        EXPECT_EQ(extension->WaitWakeOutstanding, 1) << "armed again by the cancel";
        EXPECT_NE(extension->WaitWakeIrp, nullptr) << "held below";
        EXPECT_EQ(t.ReadAnswered().status, STATUS_SUCCESS);

        EXPECT_EQ(t.PowerDown(), STATUS_SUCCESS);
        EXPECT_TRUE(t.device->SignalRemoteWakeup()) << "the device can wake the system again";
        ASSERT_TRUE(WaitUntil([&] { return extension->DevicePowerState == PowerDeviceD0 && WakeSettled(extension); }));
        EXPECT_EQ(extension->WaitWakeOutstanding, 1);
        EXPECT_EQ(extension->OutstandingIo, 1);
        t.Finish();
    });
}

INSTANTIATE_TEST_SUITE_P(
    WaitWakeRace, WakeWhilePending,
    ::testing::Values(PendingCase{"QueryStop", IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE},
                      PendingCase{"QueryRemove", IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE}),
    [](const ::testing::TestParamInfo<PendingCase>& info) { return info.param.name; });

namespace {

struct RaceCase {
    const char* name;
    // Runs against a wake signal; returns whether the device is still started.
    std::function<bool(PowerBench&)> disturb;

    friend void PrintTo(const RaceCase& value, std::ostream* os) { *os << value.name; }
};

class WakeRacing : public ::testing::TestWithParam<RaceCase> {};

}  // namespace

// The device in D2 signals wake while something else ends the request. Under
// every seed the request ends exactly once (a second completion stops the
// machine, none leaves the activity count up), and a device that is no
// longer started holds none.
TEST_P(WakeRacing, TheWaitWakeRequestEndsExactlyOnce)
{
    const RaceCase& param = GetParam();
    for (std::uint64_t seed : CampaignSeeds()) {
        sim::Machine machine(OptionsWithSeed(seed, 0.5));
        const sim::RunResult result = machine.Run([&] {
            PowerBench t(WakeableSerialConfiguration());
            t.bench.Close(t.in);
            PUDV_DEVICE_EXTENSION extension = t.Extension();
            EXPECT_EQ(t.PowerDown(), STATUS_SUCCESS);
            Background wake(t.bench.machine, [&] {
                t.device->SignalRemoteWakeup();
                return STATUS_SUCCESS;
            });
            const bool started = param.disturb(t);
            ASSERT_TRUE(WaitUntil([&] { return wake.done; }));
            if (started) {
                ASSERT_TRUE(WaitUntil([&] { return WakeSettled(extension); })) << "seed " << seed;
            }
            if (t.bench.host.PortPdo(1) != nullptr) {
                t.bench.host.Unplug(1);
            }
            t.bench.pnp.WaitIdle();
            EXPECT_EQ(t.bench.LivePoolBlocks(), 0u) << "seed " << seed;
        });
        EXPECT_FALSE(result.stopped) << result.report.message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    WaitWakeRace, WakeRacing,
    ::testing::Values(RaceCase{"Disarm",
                               [](PowerBench& t) {
                                   UdvDisarmWaitWake(t.Extension());
                                   return true;
                               }},
                      RaceCase{"Stop",
                               [](PowerBench& t) {
                                   PUDV_DEVICE_EXTENSION extension = t.Extension();
                                   t.bench.pnp.SendRequest(t.bench.pdo, IRP_MN_QUERY_STOP_DEVICE, nullptr);
                                   t.bench.pnp.SendRequest(t.bench.pdo, IRP_MN_STOP_DEVICE, nullptr);
                                   EXPECT_TRUE(WaitUntil([&] { return extension->WaitWakeActivity == 0; }))
                                       << "a stopped device keeps no request";
                                   EXPECT_EQ(extension->WaitWakeOutstanding, 0);
                                   return false;
                               }},
                      RaceCase{"Unplug",
                               [](PowerBench& t) {
                                   t.bench.host.Unplug(1);
                                   return false;
                               }}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return info.param.name; });
