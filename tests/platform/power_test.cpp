// The power manager: per-device serialisation in two lanes, delivery at
// PASSIVE_LEVEL to pagable stacks, requests built for drivers, system sleep and
// wake, and the verifier's power rules.
#include "sim_test.h"

#include "client_irp.h"

#include "kernel/irp.h"
#include "kernel/power.h"
#include "sim/iomanager.h"
#include "sim/irp_rules.h"
#include "sim/pnp_manager.h"
#include "sim/power_manager.h"
#include "sim/test_bus.h"

#include <string>
#include <vector>

using namespace simtest;

namespace {

// Tests drive the simulated power manager through a function driver that attaches above a test-bus
// PDO and records, in the global PowerLog, every power request its dispatch routine receives.
// PowerFixture installs that driver, plugs the device and points powerLog at its own log. A test
// then sets PowerLog fields so the dispatch vetoes queries, parks set-power requests, chooses how
// a request is passed on, or leaves out PoStartNextPowerIrp. Parked requests are released later
// when the test calls PassOn itself. The checks cover the order, IRQL and status of the recorded
// requests, and which machine stops the verifier raises.
struct Seen {
    UCHAR minor;
    POWER_STATE_TYPE type;
    ULONG state;
    KIRQL irql;
};

// How the driver lets a request go: down with its location skipped, or
// copied with or without a completion routine of its own (which then starts
// the next request), or ended by the driver itself.
enum class Passing { Skip, Copy, CopyWithRoutine, Complete };

// Indexes the array by the enumerator's value, so the names must stay in the same order as
// Passing; only used to label failure messages.
const char* PassingName(Passing passing)
{
    static const char* const names[] = {"skip", "copy", "copy with a routine", "complete"};
    return names[static_cast<int>(passing)];
}

// A function driver whose power dispatch records what arrives and can hold
// requests before passing them on.
struct PowerLog {
    // One entry per request reaching PowerDispatch, in arrival order, including requests that are
    // then vetoed or parked.
    std::vector<Seen> seen;
    // While set, each IRP_MN_SET_POWER is marked pending and parked in held instead of going down;
    // a test clears it before it calls PassOn on the parked requests.
    bool holdSetPower = false;
    Passing passing = Passing::Skip;
    // Suppresses the PoStartNextPowerIrp calls in PassOn and StartNextOnTheWayUp, but not the one
    // on the veto path, so that the verifier's next-not-started rule fires.
    bool forgetStartNext = false;
    bool useIoCallDriver = false;
    // A failure status here makes PowerDispatch fail IRP_MN_QUERY_POWER with that status;
    // STATUS_SUCCESS lets queries pass on.
    NTSTATUS vetoQuery = STATUS_SUCCESS;
    // IRPs that were marked pending and returned STATUS_PENDING; the driver still owns them until
    // they are passed on.
    std::vector<PIRP> held;
};
// A global because dispatch routines take no context; each PowerFixture points it at its own log,
// so the fixture must outlive every request that reaches the driver.
PowerLog* powerLog = nullptr;

// The extension holds exactly one pointer, the lower device that AddPowerDevice stored from
// IoAttachDeviceToDeviceStack.
PDEVICE_OBJECT LowerOf(PDEVICE_OBJECT device)
{
    return *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
}

// Completion routine used for CopyWithRoutine: it propagates the pending flag and starts the next
// power request only when completion travels back up through this driver's location. Returning
// STATUS_SUCCESS lets completion continue upward.
NTSTATUS StartNextOnTheWayUp(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    if (!powerLog->forgetStartNext) {
        PoStartNextPowerIrp(irp);
    }
    return STATUS_SUCCESS;
}

// Shared by PowerDispatch and by tests that release parked IRPs. For every passing except
// CopyWithRoutine, the next request is started before the IRP leaves the driver, because the
// driver cannot touch the IRP once it has been sent down or completed. Complete ends the request
// here and never calls the lower driver.
NTSTATUS PassOn(PDEVICE_OBJECT device, PIRP irp)
{
    if (powerLog->passing != Passing::CopyWithRoutine && !powerLog->forgetStartNext) {
        PoStartNextPowerIrp(irp);
    }
    switch (powerLog->passing) {
    case Passing::Skip:
        IoSkipCurrentIrpStackLocation(irp);
        break;
    case Passing::Copy:
        IoCopyCurrentIrpStackLocationToNext(irp);
        break;
    case Passing::CopyWithRoutine:
        IoCopyCurrentIrpStackLocationToNext(irp);
        // The routine is set for success, error and cancel, so the next request is started
        // whatever the outcome.
        IoSetCompletionRoutine(irp, StartNextOnTheWayUp, nullptr, TRUE, TRUE, TRUE);
        break;
    case Passing::Complete:
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    // PoCallDriver is the normal path; the IoCallDriver choice exists so that one test can expect
    // the machine to stop on it.
    return powerLog->useIoCallDriver ? IoCallDriver(LowerOf(device), irp) : PoCallDriver(LowerOf(device), irp);
}

// Records the minor code, the type, the state and the current IRQL before acting. The state is
// always read through SystemState, so tests compare device requests against the DeviceState number
// stored in the same union.
NTSTATUS PowerDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    powerLog->seen.push_back(Seen{location->MinorFunction, location->Parameters.Power.Type,
                                  static_cast<ULONG>(location->Parameters.Power.State.SystemState),
                                  KeGetCurrentIrql()});
    // A vetoed query starts the next request, completes with the veto status and returns that
    // status; it never reaches the lower driver.
    if (location->MinorFunction == IRP_MN_QUERY_POWER && !NT_SUCCESS(powerLog->vetoQuery)) {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = powerLog->vetoQuery;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return powerLog->vetoQuery;
    }
    // IoMarkIrpPending must come before STATUS_PENDING is returned for a request that the driver
    // keeps.
    if (location->MinorFunction == IRP_MN_SET_POWER && powerLog->holdSetPower) {
        IoMarkIrpPending(irp);
        powerLog->held.push_back(irp);
        return STATUS_PENDING;
    }
    return PassOn(device, irp);
}

// Forwards every PnP request unchanged. The minor code and the lower device are captured before
// IoCallDriver, because the IRP may be gone when it returns and a remove deletes this device
// straight afterwards.
NTSTATUS PassPnp(PDEVICE_OBJECT device, PIRP irp)
{
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    PDEVICE_OBJECT lower = LowerOf(device);
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(lower, irp);
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

// The extension is sized for the single lower-device pointer. DO_POWER_PAGABLE requires power
// requests at PASSIVE_LEVEL, which the tests check, and clearing DO_DEVICE_INITIALIZING lets
// requests reach the device.
NTSTATUS AddPowerDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device;
    IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension) = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PowerDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = PassPnp;
    driver->MajorFunction[IRP_MJ_POWER] = PowerDispatch;
    driver->DriverExtension->AddDevice = AddPowerDevice;
    return STATUS_SUCCESS;
}

struct PowerFixture {
    PowerLog log;
    sim::Machine& machine = sim::Machine::Current();
    sim::PowerManager& power = sim::PowerManager::Of(machine);
    PDEVICE_OBJECT pdo = nullptr;

    // powerLog is set before Plug, because plugging runs AddPowerDevice and may already send
    // requests to the dispatch routines.
    PowerFixture()
    {
        powerLog = &log;
        sim::PnpManager::Of(machine).RegisterInstall(
            u"SIM\\POWERED", sim::InstallDescription{sim::DriverImage{u"\\Driver\\Powered", PowerDriverEntry}, {}, {}});
        pdo = machine.Service<sim::TestBus>().Plug(u"SIM\\POWERED");
        // Drops whatever the plug recorded, so the tests count only their own requests.
        log.seen.clear();
    }

    // The driver attaches directly above the PDO, so the PDO's attached device is its FDO.
    PDEVICE_OBJECT Fdo() const { return pdo->AttachedDevice; }
};

// Filled in by RequestDone. status stays STATUS_PENDING until the callback runs, and the
// notification event stays signalled for any number of waiters.
struct Requested {
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
    KEVENT done;
    Requested() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
};

// Completion callback for PoRequestPowerIrp. The context is the caller's Requested, which must
// stay alive until the event is set.
void RequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, IO_STATUS_BLOCK* ioStatus)
{
    auto* requested = static_cast<Requested*>(context);
    ++requested->calls;
    requested->status = ioStatus->Status;
    KeSetEvent(&requested->done, 0, FALSE);
}

// Only the DeviceState member of the union is set.
POWER_STATE Device(DEVICE_POWER_STATE state)
{
    POWER_STATE power;
    power.DeviceState = state;
    return power;
}

// A power-sequence request, which the power manager does not serialise.
NTSTATUS SendPowerSequence(PDEVICE_OBJECT top)
{
    return SendPowerRequest(top, IRP_MN_POWER_SEQUENCE, STATUS_NOT_SUPPORTED).status;
}

// Lists each of the four Passing values once, so the loops below try every way of letting a
// request go.
constexpr Passing kEveryPassing[] = {Passing::Skip, Passing::Copy, Passing::CopyWithRoutine, Passing::Complete};

}  // namespace

// Sleep must send one query and then one set-power, both for S3, and Wake one set-power back to
// working: three system requests, each delivered at PASSIVE_LEVEL.
TEST(PowerManager, SleepQueriesThenSetsEveryStackAndWakeReturnsItToWorking)
{
    RunOnMachine([] {
        PowerFixture fixture;
        EXPECT_EQ(fixture.power.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(fixture.power.SystemState(), PowerSystemSleeping3);
        EXPECT_EQ(fixture.power.Wake(), STATUS_SUCCESS);
        ASSERT_EQ(fixture.log.seen.size(), 3u);
        EXPECT_EQ(fixture.log.seen[0].minor, IRP_MN_QUERY_POWER);
        EXPECT_EQ(fixture.log.seen[0].state, static_cast<ULONG>(PowerSystemSleeping3));
        EXPECT_EQ(fixture.log.seen[1].minor, IRP_MN_SET_POWER);
        EXPECT_EQ(fixture.log.seen[2].minor, IRP_MN_SET_POWER);
        EXPECT_EQ(fixture.log.seen[2].state, static_cast<ULONG>(PowerSystemWorking));
        for (const Seen& seen : fixture.log.seen) {
            EXPECT_EQ(seen.type, SystemPowerState);
            EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
        }
    });
}

// The veto status is returned from Sleep and the system state does not change. The device that was
// queried is sent a set-power back to working, which makes two recorded requests.
TEST(PowerManager, AVetoedQueryAbortsTheSleepAndReturnsTheVeto)
{
    RunOnMachine([] {
        PowerFixture fixture;
        fixture.log.vetoQuery = STATUS_DEVICE_BUSY;
        EXPECT_EQ(fixture.power.Sleep(PowerSystemSleeping3), STATUS_DEVICE_BUSY);
        EXPECT_EQ(fixture.power.SystemState(), PowerSystemWorking);
        ASSERT_EQ(fixture.log.seen.size(), 2u);
        EXPECT_EQ(fixture.log.seen[1].minor, IRP_MN_SET_POWER) << "the queried device is told to stay working";
        EXPECT_EQ(fixture.log.seen[1].state, static_cast<ULONG>(PowerSystemWorking));
    });
}

// A thread sleeps to S1 and blocks while the driver parks the system set-power. A D2 device
// request still completes meanwhile. Then D3 is parked and D0 is queued behind it. Releasing both
// parked IRPs lets D0 through and lets the sleep finish.
TEST(PowerManager, ADeviceRequestPassesWhileASystemRequestIsHeldButASecondDeviceRequestWaits)
{
    RunOnMachine([] {
        PowerFixture fixture;
        fixture.log.holdSetPower = true;
        sim::Machine& machine = fixture.machine;
        machine.CreateThread("sleeper", [&] { fixture.power.Sleep(PowerSystemSleeping1); });
        ASSERT_TRUE(WaitUntil([&] { return fixture.log.held.size() == 1; })) << "the driver holds the system set-power";
        // Cleared so that the D2 request passes straight through while the system request stays
        // parked.
        fixture.log.holdSetPower = false;

        Requested first, second;
        PoRequestPowerIrp(fixture.pdo, IRP_MN_SET_POWER, Device(PowerDeviceD2), RequestDone, &first, nullptr);
        KeWaitForSingleObject(&first.done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(first.status, STATUS_SUCCESS) << "device requests have their own lane";

        fixture.log.holdSetPower = true;
        PoRequestPowerIrp(fixture.pdo, IRP_MN_SET_POWER, Device(PowerDeviceD3), RequestDone, &second, nullptr);
        Requested third;
        PoRequestPowerIrp(fixture.pdo, IRP_MN_SET_POWER, Device(PowerDeviceD0), RequestDone, &third, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return fixture.log.held.size() == 2; }));
        // Gives the D0 request time to reach the driver if it were not waiting, so the check that
        // follows means something.
        SleepMs(5);
        EXPECT_EQ(fixture.log.seen.back().state, static_cast<ULONG>(PowerDeviceD3))
            << "the D0 request waits behind the held D3 request";
        fixture.log.holdSetPower = false;
        // held contains the system S1 set-power and the D3 request; passing each on starts the
        // next request in its lane.
        for (PIRP held : fixture.log.held) {
            PassOn(fixture.Fdo(), held);
        }
        fixture.log.held.clear();
        KeWaitForSingleObject(&third.done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(second.calls, 1);
        EXPECT_EQ(third.status, STATUS_SUCCESS);
        EXPECT_EQ(fixture.log.seen.back().state, static_cast<ULONG>(PowerDeviceD0));
        ASSERT_TRUE(WaitUntil([&] { return fixture.power.SystemState() == PowerSystemSleeping1; }));
    });
}

// The DPC calls PoRequestPowerIrp at DISPATCH_LEVEL. Because the stack is pagable, the driver must
// still see the request at PASSIVE_LEVEL.
TEST(PowerManager, RequestsFromADpcReachAPagableStackAtPassiveLevel)
{
    RunOnMachine([] {
        PowerFixture fixture;
        struct Context {
            PDEVICE_OBJECT pdo;
            Requested requested;
        } context{fixture.pdo, {}};
        KDPC dpc;
        KeInitializeDpc(
            &dpc,
            [](PKDPC, PVOID raw, PVOID, PVOID) {
                auto* context = static_cast<Context*>(raw);
                PoRequestPowerIrp(context->pdo, IRP_MN_SET_POWER, Device(PowerDeviceD1), RequestDone,
                                  &context->requested, nullptr);
            },
            &context);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        KeWaitForSingleObject(&context.requested.done, Executive, KernelMode, FALSE, nullptr);
        ASSERT_EQ(fixture.log.seen.size(), 1u);
        EXPECT_EQ(fixture.log.seen[0].irql, PASSIVE_LEVEL);
        EXPECT_EQ(context.requested.status, STATUS_SUCCESS);
    });
}

// Both wait-wake requests reach the driver and complete without one waiting for the other. The
// test bus fails them with STATUS_NOT_SUPPORTED.
TEST(PowerManager, WaitWakeRequestsAreNotSerialised)
{
    RunOnMachine([] {
        PowerFixture fixture;
        POWER_STATE wake;
        wake.SystemState = PowerSystemSleeping3;
        Requested first, second;
        PoRequestPowerIrp(fixture.pdo, IRP_MN_WAIT_WAKE, wake, RequestDone, &first, nullptr);
        PoRequestPowerIrp(fixture.pdo, IRP_MN_WAIT_WAKE, wake, RequestDone, &second, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return first.calls == 1 && second.calls == 1; }));
        EXPECT_EQ(fixture.log.seen.size(), 2u);
        EXPECT_EQ(first.calls, 1);
        EXPECT_EQ(second.calls, 1);
        EXPECT_EQ(first.status, STATUS_NOT_SUPPORTED) << "the test bus has no wake hardware";
    });
}

// A freshly plugged device starts in D0, so the first call reports D0 and the second reports the
// D3 that the first call set.
TEST(PowerManager, PoSetPowerStateReportsThePreviousState)
{
    RunOnMachine([] {
        PowerFixture fixture;
        EXPECT_EQ(PoSetPowerState(fixture.Fdo(), DevicePowerState, Device(PowerDeviceD3)).DeviceState, PowerDeviceD0);
        EXPECT_EQ(fixture.power.DeviceState(fixture.Fdo()), PowerDeviceD3);
        EXPECT_EQ(PoSetPowerState(fixture.Fdo(), DevicePowerState, Device(PowerDeviceD0)).DeviceState, PowerDeviceD3);
    });
}

TEST(PowerManager, APowerRequestPassedWithIoCallDriverStopsTheMachine)
{
    ExpectStop("power-irp-via-iocalldriver", [] {
        PowerFixture fixture;
        fixture.log.useIoCallDriver = true;
        fixture.power.Sleep(PowerSystemSleeping3);
    });
}

// With each passing, sleep, wake and a power-sequence request must all finish: four recorded
// requests. The power-sequence status is STATUS_SUCCESS only when the driver completes the request
// itself; otherwise the lower driver's STATUS_NOT_SUPPORTED comes back.
TEST(PowerManager, EveryWayOfLettingAPowerRequestGoStartsTheNextInTime)
{
    for (const Passing passing : kEveryPassing) {
        RunOnMachine([&] {
            PowerFixture fixture;
            fixture.log.passing = passing;
            EXPECT_EQ(fixture.power.Sleep(PowerSystemSleeping3), STATUS_SUCCESS) << PassingName(passing);
            EXPECT_EQ(fixture.power.Wake(), STATUS_SUCCESS) << PassingName(passing);
            EXPECT_EQ(SendPowerSequence(fixture.Fdo()),
                      passing == Passing::Complete ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED)
                << PassingName(passing);
            EXPECT_EQ(fixture.log.seen.size(), 4u);
        });
    }
}

// Passed down with nothing to come back to it, the request stops the machine
// as it goes (the next request would wait for ever); with a routine, or ended
// by the driver, as its completion passes the driver's location. Every minor
// code counts, the unserialised power-sequence request too.
TEST(PowerManager, ADriverThatNeverStartsTheNextPowerRequestStopsTheMachineNamingIt)
{
    for (const Passing passing : kEveryPassing) {
        for (const bool sequence : {false, true}) {
            // A fresh machine per case, run directly, because each run is expected to stop and the
            // RunResult report is inspected.
            sim::Machine machine(sim::MachineOptions::ForTest());
            const sim::RunResult result = machine.Run([&] {
                PowerFixture fixture;
                fixture.log.passing = passing;
                fixture.log.forgetStartNext = true;
                if (sequence) {
                    SendPowerSequence(fixture.Fdo());
                } else {
                    fixture.power.Sleep(PowerSystemSleeping3);
                }
            });
            const std::string what = std::string(PassingName(passing)) + (sequence ? ", power sequence" : ", sleep");
            ASSERT_TRUE(result.stopped) << what;
            EXPECT_EQ(result.report.rule, sim::rule::kPowerNextNotStarted) << what << ": " << result.report.message;
            EXPECT_NE(result.report.message.find("\\Driver\\Powered"), std::string::npos) << result.report.message;
            // Skip and Copy leave nothing to run when completion comes back, so only those cases
            // must be reported as passing a power request down.
            const bool leftOnTheWayDown = passing == Passing::Skip || passing == Passing::Copy;
            EXPECT_EQ(result.report.message.find("passed a power request down") != std::string::npos,
                      leftOnTheWayDown)
                << what << ": " << result.report.message;
        }
    }
}
