// Runs that make no progress: a small driver with the classic mistakes that
// keep a machine busy without ever getting anywhere. The deadlock check
// cannot see them (something always has a deadline); they must stop within
// a bounded stretch of virtual time with a report naming the waiting
// threads, what they wait for and the seed.
#include "sim_test.h"

#include "kernel/irp.h"
#include "kernel/status.h"
#include "sim/iomanager.h"

#include <string>

using namespace simtest;

namespace {

// The driver's state: an outstanding-request count its drain waits on, a
// heartbeat timer and a retry timer with their DPCs.
struct Drainer {
    LONG outstanding = 1;  // the base reference
    KEVENT drained;
    KTIMER heartbeat;
    KDPC heartbeatDpc;
    KTIMER retry;
    KDPC retryDpc;
    int beats = 0;
};
Drainer* drainer = nullptr;

void Heartbeat(PKDPC, PVOID, PVOID, PVOID)
{
    ++drainer->beats;
}

// Retries the drain from the timer's DPC until the count drops, for ever if
// it never does.
void RetryDrain(PKDPC, PVOID, PVOID, PVOID)
{
    if (drainer->outstanding != 0) {
        KeSetTimer(&drainer->retry, RelativeMs(10), &drainer->retryDpc);
    }
}

void InitializeDrainer(Drainer& state)
{
    drainer = &state;
    KeInitializeEvent(&state.drained, NotificationEvent, FALSE);
    KeInitializeTimer(&state.heartbeat);
    KeInitializeDpc(&state.heartbeatDpc, Heartbeat, nullptr);
    KeInitializeTimer(&state.retry);
    KeInitializeDpc(&state.retryDpc, RetryDrain, nullptr);
}

// Takes a reference for a request and forgets to drop it.
void LoseAReference()
{
    InterlockedIncrement(&drainer->outstanding);
}

// Drops the base reference and waits, a little at a time, for the rest.
void DrainWithTimedWaits()
{
    InterlockedDecrement(&drainer->outstanding);
    LARGE_INTEGER tick = RelativeMs(10);
    while (drainer->outstanding != 0) {
        KeWaitForSingleObject(&drainer->drained, Executive, KernelMode, FALSE, &tick);
    }
}

// Drops the base reference and waits for the last one to signal.
void RemoveWaitingForTheLastReference()
{
    if (InterlockedDecrement(&drainer->outstanding) != 0) {
        KeWaitForSingleObject(&drainer->drained, Executive, KernelMode, FALSE, nullptr);
    }
}

struct LivelockCase {
    const char* name;
    std::function<void(Drainer&)> body;
    const char* waiting;  // the report names this thread's wait
    const char* repeating;  // and this repeating wait
};

class Livelocks : public ::testing::TestWithParam<LivelockCase> {};

}  // namespace

TEST_P(Livelocks, StopWithinTheWindowNamingTheWaitersAndTheSeed)
{
    sim::MachineOptions options = sim::MachineOptions::ForTest(11);
    sim::Machine machine(options);
    const sim::RunResult result = machine.Run([&] {
        Drainer state;
        InitializeDrainer(state);
        sim::Machine::Current().CreateThread("remover", [&] { GetParam().body(state); });
        KeWaitForSingleObject(&state.drained, Executive, KernelMode, FALSE, nullptr);
    });
    ASSERT_TRUE(result.stopped);
    EXPECT_EQ(result.report.rule, sim::rule::kLivelock) << result.report.message;
    const std::string& message = result.report.message;
    EXPECT_NE(message.find(GetParam().waiting), std::string::npos) << message;
    EXPECT_NE(message.find(GetParam().repeating), std::string::npos) << message;
    EXPECT_NE(message.find("'main' waiting for object"), std::string::npos) << message;
    EXPECT_NE(message.find("replay with VCOMSIM_SEED=" + std::to_string(options.seed)), std::string::npos) << message;
    // Stopped once the window had passed with no request completing, not later.
    const sim::Time elapsed = machine.Now() - machine.BootTime();
    EXPECT_GE(elapsed, options.livelockWindow);
    EXPECT_LT(elapsed, options.livelockWindow + sim::kSecond);
}

INSTANTIATE_TEST_SUITE_P(
    Verifier, Livelocks,
    ::testing::Values(
        LivelockCase{"DrainRetryingWithTimedWaits",
                     [](Drainer&) {
                         LoseAReference();
                         DrainWithTimedWaits();
                     },
                     "'remover' timed out on object", "6000 times in a row"},
        LivelockCase{"DrainRetryingFromATimerDpc",
                     [](Drainer& state) {
                         LoseAReference();
                         InterlockedDecrement(&state.outstanding);
                         RetryDrain(nullptr, nullptr, nullptr, nullptr);
                     },
                     "'main' waiting for object", "timer"},
        LivelockCase{"LostReferenceHoldsARemovalWhileATimerTicks",
                     [](Drainer& state) {
                         LARGE_INTEGER due = RelativeMs(100);
                         KeSetTimerEx(&state.heartbeat, due, 100, &state.heartbeatDpc);
                         LoseAReference();
                         RemoveWaitingForTheLastReference();
                     },
                     "'remover' waiting for object", "timer"}),
    [](const ::testing::TestParamInfo<LivelockCase>& info) { return std::string(info.param.name); });

namespace {

NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS CompletingEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto& slot : driver->MajorFunction) {
        slot = CompleteAtOnce;
    }
    return STATUS_SUCCESS;
}

// A device of a driver that completes every request at once.
PDEVICE_OBJECT CreateCompletingDevice(PDRIVER_OBJECT* driver)
{
    *driver = sim::IoManager::Of(sim::Machine::Current()).LoadDriver(u"\\Driver\\Completing", CompletingEntry);
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(*driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

// A driver that polls the device below it every 10 ms with requests of its
// own, as a host controller's frames or a port's status polls go on while
// every application request waits: its requests keep completing, and none
// of them is anyone's progress.
struct Poller {
    PDEVICE_OBJECT target = nullptr;
    KTIMER timer;
    KDPC dpc;
    int completed = 0;
};
Poller* poller = nullptr;

NTSTATUS FreeOwnRequest(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    ++poller->completed;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void SendPoll(PKDPC, PVOID, PVOID, PVOID)
{
    PIRP irp = IoAllocateIrp(poller->target->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, FreeOwnRequest, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(poller->target, irp);
}

void StopPolling(PDRIVER_OBJECT)
{
    KeCancelTimer(&poller->timer);
    KeRemoveQueueDpc(&poller->dpc);
}

// The timer and its DPC are the driver's own, made in its entry.
NTSTATUS PollerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    KeInitializeTimer(&poller->timer);
    KeInitializeDpc(&poller->dpc, SendPoll, nullptr);
    KeSetTimerEx(&poller->timer, RelativeMs(10), 10, &poller->dpc);
    driver->DriverUnload = StopPolling;
    return STATUS_SUCCESS;
}

// Starts `state`'s driver polling `target`; the driver, to unload.
PDRIVER_OBJECT StartPoller(Poller& state, PDEVICE_OBJECT target)
{
    poller = &state;
    state.target = target;
    return sim::IoManager::Of(sim::Machine::Current()).LoadDriver(u"\\Driver\\Poller", PollerEntry);
}

// Polls with timed waits for `seconds` of virtual time, sending a request
// to a driver that completes it at once every `sendEvery` polls (0: never);
// with `driverPolls`, a driver polls that device meanwhile.
void PollFor(LONGLONG seconds, int sendEvery, Poller* driverPolls = nullptr)
{
    sim::IoManager& io = sim::IoManager::Of(sim::Machine::Current());
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = CreateCompletingDevice(&driver);
    PDRIVER_OBJECT polling = driverPolls != nullptr ? StartPoller(*driverPolls, device) : nullptr;
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER tick = RelativeMs(100);
    for (LONGLONG poll = 1; poll <= seconds * 10; ++poll) {
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &tick);
        if (sendEvery != 0 && poll % sendEvery == 0) {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IO_STATUS_BLOCK ioStatus{};
            IoCallDriver(device, IoBuildDeviceIoControlRequest(0, device, nullptr, 0, nullptr, 0, FALSE, &done,
                                                               &ioStatus));
        }
    }
    if (polling != nullptr) {
        io.UnloadDriver(polling);
    }
    IoDeleteDevice(device);
    io.UnloadDriver(driver);
}

}  // namespace

TEST(LivelockWatch, TimedWaitsBetweenCompletedRequestsAreProgress)
{
    RunOnMachine([] { PollFor(300, 100); });  // a request every 10 s, five times the window
}

TEST(LivelockWatch, ADriverPollingItsDeviceForEverIsNoProgressForAThreadWaitingForEver)
{
    sim::MachineOptions options = sim::MachineOptions::ForTest(12);
    sim::Machine machine(options);
    Poller state;
    const sim::RunResult result = machine.Run([&] {
        PDRIVER_OBJECT completing = nullptr;
        StartPoller(state, CreateCompletingDevice(&completing));
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        sim::Machine::Current().CreateThread("writer", [&] {
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        });
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    });
    ASSERT_TRUE(result.stopped);
    EXPECT_EQ(result.report.rule, sim::rule::kLivelock) << result.report.message;
    const std::string& message = result.report.message;
    EXPECT_NE(message.find("'writer' waiting for object"), std::string::npos) << message;
    EXPECT_NE(message.find("'main' waiting for object"), std::string::npos) << message;
    EXPECT_NE(message.find("timer"), std::string::npos) << message;
    EXPECT_NE(message.find("replay with VCOMSIM_SEED=12"), std::string::npos) << message;
    // The polls went on completing all along, and the run still stopped
    // once the window had passed.
    const sim::Time elapsed = machine.Now() - machine.BootTime();
    EXPECT_GE(state.completed, static_cast<int>(options.livelockWindow / (10 * sim::kMillisecond)) - 1);
    EXPECT_GE(elapsed, options.livelockWindow);
    EXPECT_LT(elapsed, options.livelockWindow + sim::kSecond);
}

TEST(LivelockWatch, ATestsOwnRequestsAreProgressWhileADriverPolls)
{
    Poller state;
    RunOnMachine([&] { PollFor(300, 100, &state); });  // a request of the test's every 10 s, five times the window
    EXPECT_GE(state.completed, 29'900);
}

TEST(LivelockWatch, ATestThatMeansToIdleLongTurnsTheWatchOff)
{
    sim::MachineOptions options = sim::MachineOptions::ForTest();
    options.livelockWindow = 0;
    RunOnMachine([] { PollFor(300, 0); }, options);
}

TEST(LivelockWatch, TheVirtualTimeBoundStopsARunThatNeverEnds)
{
    sim::MachineOptions options = sim::MachineOptions::ForTest();
    options.timeLimit = 120 * sim::kSecond;
    sim::Machine machine(options);
    const sim::RunResult result = machine.Run([] { PollFor(1'000'000, 10); });
    ASSERT_TRUE(result.stopped);
    EXPECT_EQ(result.report.rule, sim::rule::kVirtualTimeLimit) << result.report.message;
    EXPECT_NE(result.report.message.find("'main' waiting for object"), std::string::npos) << result.report.message;
    EXPECT_EQ((machine.Now() - machine.BootTime()) / sim::kMillisecond, 120'100);
}
