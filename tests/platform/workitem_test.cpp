// Work items on the delayed work queue.
#include "sim_test.h"

using namespace simtest;

namespace {

struct ItemContext {
    KEVENT* wait = nullptr;   // the routine waits on this first, if set
    KEVENT* signal = nullptr; // then signals this, if set
    DEVICE_OBJECT* deviceSeen = nullptr;
    KIRQL irqlSeen = HIGH_LEVEL;
    bool ran = false;
};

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

TEST(WorkItem, RunsAtPassiveLevelWithItsDeviceAndContextWhenQueuedFromDispatchLevel)
{
    RunOnMachine([] {
        auto* device = reinterpret_cast<DEVICE_OBJECT*>(0x1000);  // only passed through
        PIO_WORKITEM item = IoAllocateWorkItem(device);
        ItemContext context;
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        IoQueueWorkItem(item, RecordingRoutine, DelayedWorkQueue, &context);
        KeLowerIrql(irql);
        SleepMs(1);
        EXPECT_TRUE(context.ran);
        EXPECT_EQ(context.deviceSeen, device);
        EXPECT_EQ(context.irqlSeen, PASSIVE_LEVEL);
        IoFreeWorkItem(item);
    });
}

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
                SleepMs(1);
                IoFreeWorkItem(first);
                IoFreeWorkItem(second);
            },
            OptionsWithSeed(seed));
    }
}

TEST(WorkItem, QueueingAnItemThatIsStillQueuedStopsTheMachine)
{
    ExpectStop(sim::rule::kWorkItemQueuedTwice, [] {
        ItemContext context;
        PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);  // keeps the worker from starting it
        IoQueueWorkItem(item, RecordingRoutine, DelayedWorkQueue, &context);
        IoQueueWorkItem(item, RecordingRoutine, DelayedWorkQueue, &context);
    });
}

TEST(WorkItem, FreeingAnItemThatIsStillQueuedStopsTheMachine)
{
    ExpectStop(sim::rule::kWorkItemFreedQueued, [] {
        ItemContext context;
        PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        IoQueueWorkItem(item, RecordingRoutine, DelayedWorkQueue, &context);
        IoFreeWorkItem(item);
    });
}
