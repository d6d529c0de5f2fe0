// The lock-order graph: a small driver whose paths each take a few locks in
// a fixed order. Paths run one after another, so no interleaving ever
// deadlocks; an inversion must still stop the machine the first time both
// orders have been seen, naming where each lock was taken.
#include "sim_test.h"

#include "kernel/irp.h"
#include "kernel/status.h"
#include "sim/iomanager.h"
#include "sim/lock_order.h"

#include <string>
#include <vector>

using namespace simtest;

namespace {

// The driver's locks: three spin locks and two passive port locks.
struct LockSet {
    // The three spin locks the paths nest in pairs; the lock-order graph records which of them was
    // held when another was taken.
    KSPIN_LOCK a, b, c;
    // Passive port locks: synchronization events that start signalled, so a wait takes the lock
    // and KeSetEvent frees it; RunPaths declares them as locks with KeDeclareEventLock.
    KEVENT port1, port2;
};
// RunPath reaches the locks through this pointer because the dispatch routine gets no context;
// RunPaths points it at a LockSet on its own stack, so it is valid only while RunPaths runs.
LockSet* locks = nullptr;

// Each value is one request's lock sequence, carried in the control code's function field as 0x800
// + value, so a value must stay at or below 0x7FF to fit the 12-bit field.
enum Path : ULONG {
    kAThenB,
    kBThenA,
    kBThenC,
    kCThenA,
    kCancelThenA,
    kAThenCancel,
    kPort1ThenPort2,
    kPort2ThenPort1,
    kPort1ThenA,
    kAThenPollPort1,  // a poll of a passive lock under a spin lock cannot wait
    kReinitialiseA,
};

// The outer acquire raises to DISPATCH_LEVEL, so the inner lock is taken at DPC level; release
// runs in reverse order and restores the saved IRQL last.
void TakeAndRelease(PKSPIN_LOCK outer, PKSPIN_LOCK inner)
{
    KIRQL irql;
    KeAcquireSpinLock(outer, &irql);
    KeAcquireSpinLockAtDpcLevel(inner);
    KeReleaseSpinLockFromDpcLevel(inner);
    KeReleaseSpinLock(outer, irql);
}

// With no timeout this blocks until the port is free; the synchronization event resets as the wait
// ends, which leaves the port taken.
void LockPort(KEVENT& port)
{
    KeWaitForSingleObject(&port, Executive, KernelMode, FALSE, nullptr);
}

void UnlockPort(KEVENT& port)
{
    KeSetEvent(&port, IO_NO_INCREMENT, FALSE);
}

// A value outside Path reaches the default case and takes no lock.
void RunPath(ULONG path)
{
    KIRQL irql;
    switch (path) {
    case kAThenB:
        TakeAndRelease(&locks->a, &locks->b);
        break;
    case kBThenA:
        TakeAndRelease(&locks->b, &locks->a);
        break;
    case kBThenC:
        TakeAndRelease(&locks->b, &locks->c);
        break;
    case kCThenA:
        TakeAndRelease(&locks->c, &locks->a);
        break;
    case kCancelThenA:
        IoAcquireCancelSpinLock(&irql);
        KeAcquireSpinLockAtDpcLevel(&locks->a);
        KeReleaseSpinLockFromDpcLevel(&locks->a);
        IoReleaseCancelSpinLock(irql);
        break;
    case kAThenCancel:
        KeAcquireSpinLock(&locks->a, &irql);
        // The second acquire stores DISPATCH_LEVEL in irql, so both releases pass their levels
        // explicitly: DISPATCH_LEVEL for the cancel lock while A is still held, then PASSIVE_LEVEL
        // for A.
        IoAcquireCancelSpinLock(&irql);
        IoReleaseCancelSpinLock(DISPATCH_LEVEL);
        KeReleaseSpinLock(&locks->a, PASSIVE_LEVEL);
        break;
    case kPort1ThenPort2:
        LockPort(locks->port1);
        LockPort(locks->port2);
        UnlockPort(locks->port2);
        UnlockPort(locks->port1);
        break;
    case kPort2ThenPort1:
        LockPort(locks->port2);
        LockPort(locks->port1);
        UnlockPort(locks->port1);
        UnlockPort(locks->port2);
        break;
    case kPort1ThenA:
        LockPort(locks->port1);
        KeAcquireSpinLock(&locks->a, &irql);
        KeReleaseSpinLock(&locks->a, irql);
        UnlockPort(locks->port1);
        break;
    case kAThenPollPort1: {
        KeAcquireSpinLock(&locks->a, &irql);
        // A zero timeout makes the wait a poll that returns at once; APollOfAPassiveLockCannotWait
        // expects no stop when kPort1ThenA follows, so a poll under A records no A-before-port1
        // order.
        LARGE_INTEGER now{};
        const bool taken = KeWaitForSingleObject(&locks->port1, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
        // Only a successful poll took the port, so only then is it released.
        if (taken) {
            UnlockPort(locks->port1);
        }
        KeReleaseSpinLock(&locks->a, irql);
        break;
    }
    case kReinitialiseA:
        // ReinitialisedLockMemoryIsANewLock expects kBThenA after this to raise no inversion
        // against the earlier kAThenB.
        KeInitializeSpinLock(&locks->a);
        break;
    default:
        break;
    }
}

constexpr ULONG PathCode(ULONG path)
{
    // For example, kBThenA (1) becomes function 0x801.
    return CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800 + path, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

NTSTATUS RunPathRequest(PDEVICE_OBJECT, PIRP irp)
{
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    // CTL_CODE puts the function in bits 2 to 13, so a shift by 2 and a 12-bit mask recover it;
    // subtracting 0x800 turns 0x801 back into path 1.
    RunPath(((code >> 2) & 0xFFF) - 0x800);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS LocksEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Every major function goes to RunPathRequest, so the device-control request RunPaths builds
    // reaches it whatever its major code.
    for (auto& slot : driver->MajorFunction) {
        slot = RunPathRequest;
    }
    return STATUS_SUCCESS;
}

// Loads the driver, initialises its locks and sends one request per path,
// in order, each from a thread of its own; returns how many paths ran to
// their end.
int RunPaths(const std::vector<ULONG>& paths)
{
    LockSet set{};
    locks = &set;
    KeInitializeSpinLock(&set.a);
    KeInitializeSpinLock(&set.b);
    KeInitializeSpinLock(&set.c);
    for (KEVENT* port : {&set.port1, &set.port2}) {
        // Starting signalled means each port begins free.
        KeInitializeEvent(port, SynchronizationEvent, TRUE);
        KeDeclareEventLock(port);
    }
    sim::IoManager& io = sim::IoManager::Of(sim::Machine::Current());
    PDRIVER_OBJECT driver = io.LoadDriver(u"\\Driver\\Locks", LocksEntry);
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    int finished = 0;
    // The main thread waits on done before starting the next path, so paths never overlap and no
    // run can really deadlock; any stop comes from the recorded order alone.
    for (ULONG path : paths) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // The thread name "path N" is what the report uses when it says who holds or held a lock.
        sim::Machine::Current().CreateThread("path " + std::to_string(path), [&] {
            KEVENT sent;
            KeInitializeEvent(&sent, NotificationEvent, FALSE);
            IO_STATUS_BLOCK ioStatus{};
            // RunPathRequest completes the request before it returns, so once IoCallDriver returns
            // the path has run; sent and ioStatus exist only because the builder needs them.
            IoCallDriver(device,
                         IoBuildDeviceIoControlRequest(PathCode(path), device, nullptr, 0, nullptr, 0, FALSE, &sent, &ioStatus));
            // Only a path whose request returned is counted.
            ++finished;
            KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        });
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    IoDeleteDevice(device);
    io.UnloadDriver(driver);
    return finished;
}

struct LockOrderCase {
    const char* name;
    std::vector<ULONG> paths;
    const char* expectedLock;  // named in the report; NULL: no stop
};

class LockOrders : public ::testing::TestWithParam<LockOrderCase> {};

// The search resumes one character past each match, so overlapping matches count as well.
std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

TEST_P(LockOrders, StopAtTheFirstInversionNamingBothOrders)
{
    const LockOrderCase& test = GetParam();
    // -1 stays if RunPaths never returned.
    int finished = -1;
    sim::Machine machine(sim::MachineOptions::ForTest());
    const sim::RunResult result = machine.Run([&] { finished = RunPaths(test.paths); });
    if (test.expectedLock == nullptr) {
        EXPECT_FALSE(result.stopped) << result.report.message;
        EXPECT_EQ(finished, static_cast<int>(test.paths.size()));
        return;
    }
    ASSERT_TRUE(result.stopped) << "the inversion went unnoticed";
    EXPECT_EQ(result.report.rule, sim::rule::kLockOrderInversion) << result.report.message;
    const std::string& message = result.report.message;
    EXPECT_NE(message.find(test.expectedLock), std::string::npos) << message;
    // Both orders, each with where its two locks were taken, in the driver.
    const std::size_t locksNamed = 2 + 2 * (test.paths.size() - 1);
    // n paths form a cycle of n orders with two locks each: for example, ThroughAThirdLock's three
    // paths name six.
    EXPECT_EQ(Count(message, " taken at "), locksNamed) << message;
    EXPECT_EQ(Count(message, "in \\Driver\\Locks"), locksNamed) << message;
    // The last path closes the cycle while holding its locks; the first path's order is already
    // past, hence "held".
    EXPECT_NE(message.find("'path " + std::to_string(test.paths.back()) + "' holds"), std::string::npos) << message;
    EXPECT_NE(message.find("'path " + std::to_string(test.paths.front()) + "' held"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Verifier, LockOrders,
    ::testing::Values(
        LockOrderCase{"TwoSpinLocks", {kAThenB, kBThenA}, "spin lock"},
        LockOrderCase{"ThroughAThirdLock", {kAThenB, kBThenC, kCThenA}, "spin lock"},
        LockOrderCase{"CancelSpinLockAndADriverLock", {kCancelThenA, kAThenCancel}, "the cancel spin lock"},
        LockOrderCase{"TwoPortLocks", {kPort1ThenPort2, kPort2ThenPort1}, "passive lock"},
        LockOrderCase{"OneOrderOnly", {kAThenB, kAThenB, kCancelThenA, kPort1ThenPort2, kPort1ThenA}, nullptr},
        LockOrderCase{"APollOfAPassiveLockCannotWait", {kAThenPollPort1, kPort1ThenA}, nullptr},
        LockOrderCase{"ReinitialisedLockMemoryIsANewLock", {kAThenB, kReinitialiseA, kBThenA}, nullptr}),
    [](const ::testing::TestParamInfo<LockOrderCase>& info) { return std::string(info.param.name); });
