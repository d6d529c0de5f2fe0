// Tearing down a machine the verifier stopped: its activities are unwound
// with locks held, requests pending in a driver and threads blocked, and the
// destructors on their stacks call the kernel on the way out. Every entry
// point refuses at once, no driver routine runs again, and the program goes
// on to run the next test on a new machine.
#include "sim_test.h"

#include "kernel/irp.h"
#include "kernel/status.h"
#include "sim/iomanager.h"

#include <vector>

using namespace simtest;

namespace {

// A driver that keeps every request pending, cancellable, and counts each
// time the platform enters it.
struct HeldRequests {
    int entries = 0;
    std::vector<PIRP> pending;
};
HeldRequests* held = nullptr;

void CancelHeld(PDEVICE_OBJECT, PIRP irp)
{
    ++held->entries;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS HoldRequest(PDEVICE_OBJECT, PIRP irp)
{
    ++held->entries;
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelHeld);
    held->pending.push_back(irp);
    return STATUS_PENDING;
}

NTSTATUS HeldEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto& slot : driver->MajorFunction) {
        slot = HoldRequest;
    }
    return STATUS_SUCCESS;
}

constexpr ULONG kHoldCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

PIRP BuildRequest(PDEVICE_OBJECT device, KEVENT& done, IO_STATUS_BLOCK& ioStatus)
{
    return IoBuildDeviceIoControlRequest(kHoldCode, device, nullptr, 0, nullptr, 0, FALSE, &done, &ioStatus);
}

// What the destructors saw of the kernel while the machine was torn down;
// it lives outside the machine.
struct TeardownOutcome {
    bool cleanupRan = false;
    BOOLEAN cancelled = TRUE;
    NTSTATUS sent = STATUS_SUCCESS;
    PIRP allocated = reinterpret_cast<PIRP>(1);
    NTSTATUS waited = STATUS_TIMEOUT;
    int timedWaits = 0;
    bool lockTaken = false;
    bool reachedPastBrokenRule = false;
};

// A client's cleanup written as the destructor of a helper: it cancels what
// it sent, completes a request by hand, sends one more, takes the lock a
// stopped thread holds and waits with a time-out until its event is set.
struct ClientCleanup {
    TeardownOutcome& outcome;
    PDEVICE_OBJECT device;
    KSPIN_LOCK& lock;
    ~ClientCleanup()
    {
        outcome.cleanupRan = true;
        outcome.cancelled = IoCancelIrp(held->pending.front());
        held->pending.back()->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(held->pending.back(), IO_NO_INCREMENT);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK ioStatus{};
        outcome.allocated = BuildRequest(device, done, ioStatus);
        PIRP own = IoAllocateIrp(device->StackSize, FALSE);
        outcome.allocated = own != nullptr ? own : outcome.allocated;
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        outcome.lockTaken = true;
        KeReleaseSpinLock(&lock, irql);
        LARGE_INTEGER tick = RelativeMs(1);
        while ((outcome.waited = KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &tick)) == STATUS_TIMEOUT) {
            ++outcome.timedWaits;
        }
        PIRP last = held->pending.front();
        outcome.sent = IoCallDriver(device, last);
    }
};

// A destructor that breaks a rule of a machine being torn down: the rest of
// its unwinding is given up, the program goes on.
struct RuleBreakerOnTheWayOut {
    TeardownOutcome& outcome;
    ~RuleBreakerOnTheWayOut()
    {
        sim::Machine::Current().Checks().Fail("test-rule", "broken by a destructor on the way out");
        outcome.reachedPastBrokenRule = true;
    }
};

bool AllBlocked(std::initializer_list<const sim::Activity*> activities)
{
    for (const sim::Activity* activity : activities) {
        if (activity->State() != sim::ActivityState::Blocked) {
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(StoppedMachineTeardown, RefusesEveryEntryPointAndLeavesTheNextMachineWorking)
{
    HeldRequests requests;
    held = &requests;
    TeardownOutcome outcome;
    int entriesAtStop = -1;
    {
        sim::Machine machine(sim::MachineOptions::ForTest(7));
        const sim::RunResult result = machine.Run([&] {
            sim::IoManager& io = sim::IoManager::Of(sim::Machine::Current());
            PDRIVER_OBJECT driver = io.LoadDriver(u"\\Driver\\Held", HeldEntry);
            PDEVICE_OBJECT device = nullptr;
            ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
            device->Flags &= ~DO_DEVICE_INITIALIZING;
            KEVENT done[2];
            IO_STATUS_BLOCK ioStatus[2]{};
            for (int index = 0; index < 2; ++index) {
                KeInitializeEvent(&done[index], NotificationEvent, FALSE);
                ASSERT_EQ(IoCallDriver(device, BuildRequest(device, done[index], ioStatus[index])), STATUS_PENDING);
            }
            static KSPIN_LOCK lock = 0;
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            KEVENT spinnerGo;
            KeInitializeEvent(&spinnerGo, NotificationEvent, FALSE);
            sim::Machine& current = sim::Machine::Current();
            sim::Activity* client = current.CreateThread("client", [&] {
                ClientCleanup cleanup{outcome, device, lock};
                KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
            });
            sim::Activity* breaker = current.CreateThread("breaker", [&] {
                RuleBreakerOnTheWayOut breaks{outcome};
                KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
            });
            // It spins on its processor: it starts once the others are
            // blocked, or they would find no processor to run on.
            sim::Activity* spinner = current.CreateThread("spinner", [&] {
                KeWaitForSingleObject(&spinnerGo, Executive, KernelMode, FALSE, nullptr);
                KIRQL irql;
                KeAcquireSpinLock(&lock, &irql);
                KeReleaseSpinLock(&lock, irql);
            });
            sim::Activity* self = current.CurrentActivity();
            current.CreateThread("holder", [&] {
                KIRQL irql;
                KeAcquireSpinLock(&lock, &irql);
                LARGE_INTEGER poll{};
                while (!AllBlocked({self, client, breaker})) {
                    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &poll);
                }
                KeSetEvent(&spinnerGo, IO_NO_INCREMENT, FALSE);
                while (!AllBlocked({spinner})) {
                    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &poll);
                }
                entriesAtStop = requests.entries;
                LARGE_INTEGER tick = RelativeMs(1);
                KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &tick);  // a wait holding a spin lock
            });
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        });
        ASSERT_TRUE(result.stopped);
        EXPECT_EQ(result.report.rule, sim::rule::kWaitAtDispatch) << result.report.message;
    }
    EXPECT_TRUE(outcome.cleanupRan);
    EXPECT_EQ(requests.entries, entriesAtStop) << "a driver routine ran after the machine stopped";
    EXPECT_EQ(entriesAtStop, 2);
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_EQ(outcome.allocated, nullptr);
    EXPECT_TRUE(outcome.lockTaken);
    EXPECT_EQ(outcome.waited, sim::kRefusedByHaltedMachine);
    EXPECT_EQ(outcome.timedWaits, 0);
    EXPECT_EQ(outcome.sent, sim::kRefusedByHaltedMachine);
    EXPECT_FALSE(outcome.reachedPastBrokenRule);

    // The next machine runs as if nothing had happened.
    HeldRequests next;
    held = &next;
    RunOnMachine([&] {
        sim::IoManager& io = sim::IoManager::Of(sim::Machine::Current());
        PDRIVER_OBJECT driver = io.LoadDriver(u"\\Driver\\Held", HeldEntry);
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK ioStatus{};
        ASSERT_EQ(IoCallDriver(device, BuildRequest(device, done, ioStatus)), STATUS_PENDING);
        EXPECT_TRUE(IoCancelIrp(next.pending.front()));
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(ioStatus.Status, STATUS_CANCELLED);
        IoDeleteDevice(device);
        io.UnloadDriver(driver);
    });
    EXPECT_EQ(next.entries, 2);
}
