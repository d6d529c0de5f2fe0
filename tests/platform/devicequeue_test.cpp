// Device queues: busy flag, FIFO order, removal of a given entry.
#include "sim_test.h"

using namespace simtest;

TEST(DeviceQueue, FirstInsertStartsWorkOthersQueueInOrderAndEmptyQueueGoesIdle)
{
    RunOnMachine([] {
        KDEVICE_QUEUE queue;
        KeInitializeDeviceQueue(&queue);
        KDEVICE_QUEUE_ENTRY entries[3] = {};
        KIRQL irql;
        // The queue is only inserted into and taken from at DISPATCH_LEVEL here; the last test
        // shows that an insert below that level stops the machine.
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        // The first insert returns FALSE and only sets Busy, so entries[0] is never queued and the
        // caller starts it itself. Later inserts return TRUE and wait in order.
        EXPECT_FALSE(KeInsertDeviceQueue(&queue, &entries[0])) << "an idle queue lets the caller start at once";
        EXPECT_TRUE(queue.Busy);
        EXPECT_TRUE(KeInsertDeviceQueue(&queue, &entries[1]));
        EXPECT_TRUE(KeInsertDeviceQueue(&queue, &entries[2]));
        // FIFO order: the entry queued first (entries[1]) comes out first.
        EXPECT_EQ(KeRemoveDeviceQueue(&queue), &entries[1]);
        EXPECT_EQ(KeRemoveDeviceQueue(&queue), &entries[2]);
        EXPECT_TRUE(queue.Busy) << "busy until a remove finds the queue empty";
        // A remove on an empty queue returns nullptr and is also what clears Busy.
        EXPECT_EQ(KeRemoveDeviceQueue(&queue), nullptr);
        EXPECT_FALSE(queue.Busy);
        KeLowerIrql(irql);
    });
}

TEST(DeviceQueue, RemovingAGivenEntryTakesItOutOnlyIfQueued)
{
    RunOnMachine([] {
        KDEVICE_QUEUE queue;
        KeInitializeDeviceQueue(&queue);
        KDEVICE_QUEUE_ENTRY first = {}, second = {}, third = {};
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        KeInsertDeviceQueue(&queue, &first);
        KeInsertDeviceQueue(&queue, &second);
        KeInsertDeviceQueue(&queue, &third);
        KeLowerIrql(irql);
        EXPECT_TRUE(KeRemoveEntryDeviceQueue(&queue, &second));
        // The entry is already out, so a second removal of it finds nothing.
        EXPECT_FALSE(KeRemoveEntryDeviceQueue(&queue, &second));
        EXPECT_FALSE(KeRemoveEntryDeviceQueue(&queue, &first)) << "the started entry was never queued";
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        EXPECT_EQ(KeRemoveDeviceQueue(&queue), &third);
        KeLowerIrql(irql);
    });
}

TEST(DeviceQueue, InsertingBelowDispatchLevelStopsTheMachine)
{
    ExpectStop(sim::rule::kDeviceQueueIrql, [] {
        KDEVICE_QUEUE queue;
        KeInitializeDeviceQueue(&queue);
        KDEVICE_QUEUE_ENTRY entry = {};
        // There is no raise first, so the insert runs at the test thread's level and is caught by
        // the kDeviceQueueIrql rule.
        KeInsertDeviceQueue(&queue, &entry);
    });
}
