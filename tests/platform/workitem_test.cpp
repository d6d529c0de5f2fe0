// Work items on the delayed work queue.
#include "sim_test.h"

#include "kernel/irp.h"
#include "sim/iomanager.h"

using namespace simtest;

namespace {

// Records what one run of RecordingRoutine saw.
struct ItemContext {
    KEVENT* wait = nullptr;   // the routine waits on this first, if set
    KEVENT* signal = nullptr; // then signals this, if set
    DEVICE_OBJECT* deviceSeen = nullptr;
    // Starts at HIGH_LEVEL, so a routine that never ran cannot pass a PASSIVE_LEVEL check.
    KIRQL irqlSeen = HIGH_LEVEL;
    bool ran = false;
};

// Records the device and IRQL before it can block. It then optionally waits, then optionally
// signals, and sets ran last.
void RecordingRoutine(DEVICE_OBJECT* device, PVOID raw)
{
    auto* context = static_cast<ItemContext*>(raw);
    context->deviceSeen = device;
    context->irqlSeen = KeGetCurrentIrql();
    if (context->wait != nullptr) {
        KeWaitForSingleObject(context->wait, Executive, KernelMode, FALSE, nullptr);
    }
    if (context->signal != nullptr) {
        KeSetEvent(context->signal, 0, FALSE);
    }
    context->ran = true;
}

}  // namespace

namespace {
// The driver has no dispatch routines; it exists only to own the test device.
NTSTATUS EmptyDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
    return STATUS_SUCCESS;
}
}  // namespace

TEST(WorkItem, RunsAtPassiveLevelWithItsDeviceEvenWhenTheDeviceWasDeletedMeanwhile)
{
    RunOnMachine([] {
        sim::IoManager& io = sim::IoManager::Of(sim::Machine::Current());
        PDRIVER_OBJECT driver = io.LoadDriver(u"\\Driver\\Work", EmptyDriverEntry);
        PDEVICE_OBJECT device;
        ASSERT_EQ(IoCreateDevice(driver, sizeof(ULONG), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
        *static_cast<ULONG*>(device->DeviceExtension) = 77;
        PIO_WORKITEM item = IoAllocateWorkItem(device);
        struct Seen {
            ItemContext context;
            ULONG extensionValue = 0;
        } seen;
        KIRQL irql;
        // The item is queued at DISPATCH_LEVEL, while the routine is expected to see
        // PASSIVE_LEVEL.
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        IoQueueWorkItem(
            item,
            [](DEVICE_OBJECT* device, PVOID raw) {
                auto* seen = static_cast<Seen*>(raw);
                seen->extensionValue = *static_cast<ULONG*>(device->DeviceExtension);
                RecordingRoutine(device, &seen->context);
            },
            DelayedWorkQueue, &seen);
        KeLowerIrql(irql);
        // The routine still reads 77 from the extension after this call, which the test expects.
        IoDeleteDevice(device);  // the queued item still holds it
        // Gives the worker time to run the item before the checks.
        SleepMs(1);
        EXPECT_TRUE(seen.context.ran);
        EXPECT_EQ(seen.context.deviceSeen, device);
        EXPECT_EQ(seen.extensionValue, 77u);
        EXPECT_EQ(seen.context.irqlSeen, PASSIVE_LEVEL);
        IoFreeWorkItem(item);
        io.UnloadDriver(driver);
    });
}

// The first item blocks on released, which only the second item sets, and only the first sets
// bothDone. With a single worker running items one after another, bothDone would never be set.
// Each seed varies the scheduling.
TEST(WorkItem, AnItemWaitingOnAnEventDoesNotHoldUpTheItemQueuedBehindIt)
{
    for (const std::uint64_t seed : CampaignSeeds()) {
        RunOnMachine(
            [] {
                KEVENT released;
                KeInitializeEvent(&released, NotificationEvent, FALSE);
                KEVENT bothDone;
                KeInitializeEvent(&bothDone, NotificationEvent, FALSE);
                ItemContext waiter{&released, &bothDone};
                ItemContext releaser{nullptr, &released};
                PIO_WORKITEM first = IoAllocateWorkItem(nullptr);
                PIO_WORKITEM second = IoAllocateWorkItem(nullptr);
                IoQueueWorkItem(first, RecordingRoutine, DelayedWorkQueue, &waiter);
                IoQueueWorkItem(second, RecordingRoutine, DelayedWorkQueue, &releaser);
                KeWaitForSingleObject(&bothDone, Executive, KernelMode, FALSE, nullptr);
                EXPECT_TRUE(waiter.ran);
                EXPECT_TRUE(releaser.ran);
                EXPECT_GE(sim::Machine::Current().Work().Workers(), 2);
                // Gives both routines time to return before their items are freed.
                SleepMs(1);
                IoFreeWorkItem(first);
                IoFreeWorkItem(second);
            },
            OptionsWithSeed(seed));
    }
}

namespace {
// One processor, so a thread at DISPATCH_LEVEL keeps the worker from starting
// the item it queued.
sim::MachineOptions OneProcessor()
{
    sim::MachineOptions options = sim::MachineOptions::ForTest();
    options.processors = 1;
    return options;
}
}  // namespace

// On one processor, a thread held at DISPATCH_LEVEL keeps the item queued, so the second
// IoQueueWorkItem finds it still pending.
TEST(WorkItem, QueueingAnItemThatIsStillQueuedStopsTheMachine)
{
    ExpectStop(sim::rule::kWorkItemQueuedTwice, [] {
        ItemContext context;
        PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        IoQueueWorkItem(item, RecordingRoutine, DelayedWorkQueue, &context);
        IoQueueWorkItem(item, RecordingRoutine, DelayedWorkQueue, &context);
    }, OneProcessor());
}

// The item is still pending at DISPATCH_LEVEL on one processor when IoFreeWorkItem is called.
TEST(WorkItem, FreeingAnItemThatIsStillQueuedStopsTheMachine)
{
    ExpectStop(sim::rule::kWorkItemFreedQueued, [] {
        ItemContext context;
        PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        IoQueueWorkItem(item, RecordingRoutine, DelayedWorkQueue, &context);
        IoFreeWorkItem(item);
    }, OneProcessor());
}
