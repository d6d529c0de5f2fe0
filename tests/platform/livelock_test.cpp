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

// Polls with timed waits for `seconds` of virtual time, sending a request
// to a driver that completes it at once every `sendEvery` polls (0: never).
void PollFor(LONGLONG seconds, int sendEvery)
{
    sim::IoManager& io = sim::IoManager::Of(sim::Machine::Current());
    PDRIVER_OBJECT driver = io.LoadDriver(u"\\Driver\\Completing", CompletingEntry);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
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
    IoDeleteDevice(device);
    io.UnloadDriver(driver);
}

}  // namespace

TEST(LivelockWatch, TimedWaitsBetweenCompletedRequestsAreProgress)
{
    RunOnMachine([] { PollFor(300, 100); });  // a request every 10 s, five times the window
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
