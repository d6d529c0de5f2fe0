// Kernel timers and DPCs: exact expiry in virtual time, re-arming, cancelling,
// periodic timers, and the DPC queue's run-once rule.
#include "sim_test.h"

#include <vector>

using namespace simtest;

namespace {

// Records the virtual time (ms since boot) of every run of the DPC.
struct DpcLog {
    // The constructor passes this as the DPC's context, so a DpcLog must stay at one address while
    // its DPC can run; a copy or move would leave the callback writing into the original object.
    KDPC dpc;
    std::vector<LONGLONG> runs;
    // Overwritten by each run, so it holds the IRQL of the most recent run only.
    KIRQL irqlSeen = PASSIVE_LEVEL;

    DpcLog()
    {
        KeInitializeDpc(
            &dpc,
            [](PKDPC, PVOID context, PVOID, PVOID) {
                auto* log = static_cast<DpcLog*>(context);
                // Stamped with the virtual time at which the DPC actually runs, so a late run
                // would show a value past the due time.
                log->runs.push_back(NowMs());
                log->irqlSeen = KeGetCurrentIrql();
            },
            this);
    }
};

}  // namespace

TEST(Timer, FiresItsDpcAtDispatchLevelAtTheExactDueTime)
{
    RunOnMachine([] {
        DpcLog log;
        KTIMER timer;
        KeInitializeTimer(&timer);
        const LONGLONG start = NowMs();
        // FALSE because a freshly initialized timer was not yet in the timer queue.
        EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(250), &log.dpc));
        EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(NowMs() - start, 250);
        // Gives the queued DPC a chance to run; the expected stamp is still start + 250, so it ran
        // before virtual time moved on.
        SleepMs(1);
        EXPECT_EQ(log.runs, std::vector<LONGLONG>{start + 250});
        EXPECT_EQ(log.irqlSeen, DISPATCH_LEVEL);
        // A timer from KeInitializeTimer stays signaled after satisfying the wait.
        EXPECT_TRUE(KeReadStateTimer(&timer));
    });
}

TEST(Timer, ReArmingAnArmedTimerMovesItsSingleExpiry)
{
    RunOnMachine([] {
        DpcLog log;
        KTIMER timer;
        KeInitializeTimer(&timer);
        const LONGLONG start = NowMs();
        KeSetTimer(&timer, RelativeMs(100), &log.dpc);
        SleepMs(50);
        // Re-armed at start + 50 with 100 ms more, so the single due time moves from start + 100
        // to start + 150 and the DPC runs once.
        EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(100), &log.dpc)) << "it was still armed";
        SleepMs(500);
        EXPECT_EQ(log.runs, std::vector<LONGLONG>{start + 150});
    });
}

TEST(Timer, CancelBeforeExpiryPreventsTheDpcAndReportsTheTimerWasArmed)
{
    RunOnMachine([] {
        DpcLog log;
        KTIMER timer;
        KeInitializeTimer(&timer);
        KeSetTimer(&timer, RelativeMs(100), &log.dpc);
        SleepMs(99);
        // One millisecond before the due time the timer is still queued, so cancelling reports
        // TRUE.
        EXPECT_TRUE(KeCancelTimer(&timer));
        SleepMs(500);
        EXPECT_TRUE(log.runs.empty());
        // The first cancel took the timer out of the queue before it expired, so it is neither
        // armed nor signaled now.
        EXPECT_FALSE(KeCancelTimer(&timer));
        EXPECT_FALSE(KeReadStateTimer(&timer));
    });
}

TEST(Timer, CancelDoesNotWithdrawADpcTheTimerAlreadyQueued)
{
    // One processor, held at DISPATCH_LEVEL by the test thread, so the DPC the
    // expiry queues cannot run until the thread lowers its IRQL; every switch
    // point lets the pending deadline pass.
    sim::MachineOptions options = OptionsWithSeed(3);
    options.processors = 1;
    options.preemptionRate = 1e-12;
    options.timeSkipRate = 1.0;
    RunOnMachine(
        [] {
            DpcLog log;
            KTIMER timer;
            KeInitializeTimer(&timer);
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            KeSetTimer(&timer, RelativeMs(10), &log.dpc);
            LONG scratch = 0;
            InterlockedIncrement(&scratch);  // the deadline passes here
            // The expiry has queued the DPC, but at DISPATCH_LEVEL on the only processor it cannot
            // run yet.
            EXPECT_TRUE(log.dpc.Inserted);
            EXPECT_FALSE(KeCancelTimer(&timer)) << "the timer had already expired";
            EXPECT_TRUE(log.runs.empty());
            // Dropping below DISPATCH_LEVEL lets the pending DPC run during the sleep that
            // follows.
            KeLowerIrql(irql);
            SleepMs(1);
            EXPECT_EQ(log.runs.size(), 1u) << "the queued DPC still ran";
        },
        options);
}

TEST(Dpc, QueuedTwiceBeforeItRunsRunsOnceAndCanBeWithdrawn)
{
    RunOnMachine([] {
        DpcLog log;
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        // At DISPATCH_LEVEL the DPC cannot run between the two inserts, so the second finds it
        // already queued and returns FALSE.
        EXPECT_TRUE(KeInsertQueueDpc(&log.dpc, nullptr, nullptr));
        EXPECT_FALSE(KeInsertQueueDpc(&log.dpc, nullptr, nullptr));
        KeLowerIrql(irql);
        SleepMs(1);
        EXPECT_EQ(log.runs.size(), 1u);

        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        EXPECT_TRUE(KeInsertQueueDpc(&log.dpc, nullptr, nullptr));
        // Withdrawn before it could run, so the run count stays at one; the second removal finds
        // nothing queued.
        EXPECT_TRUE(KeRemoveQueueDpc(&log.dpc));
        EXPECT_FALSE(KeRemoveQueueDpc(&log.dpc));
        KeLowerIrql(irql);
        SleepMs(1);
        EXPECT_EQ(log.runs.size(), 1u);
    });
}

TEST(Timer, PeriodicTimerFiresEveryPeriodUntilCancelled)
{
    RunOnMachine([] {
        DpcLog log;
        KTIMER timer;
        KeInitializeTimerEx(&timer, SynchronizationTimer);
        const LONGLONG start = NowMs();
        // First expiry after 10 ms, then every 25 ms: start + 10, 35, 60 and 85; the cancel at
        // start + 90 removes the one due at start + 110.
        KeSetTimerEx(&timer, RelativeMs(10), 25, &log.dpc);
        SleepMs(90);
        KeCancelTimer(&timer);
        SleepMs(100);
        EXPECT_EQ(log.runs, (std::vector<LONGLONG>{start + 10, start + 35, start + 60, start + 85}));
    });
}

TEST(Timer, SynchronizationTimerReleasesOneWaiterAndResets)
{
    RunOnMachine([] {
        KTIMER timer;
        KeInitializeTimerEx(&timer, SynchronizationTimer);
        // No DPC here; the wait alone shows the expiry, and satisfying it resets a synchronization
        // timer to not-signaled.
        KeSetTimer(&timer, RelativeMs(5), nullptr);
        EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_FALSE(KeReadStateTimer(&timer));
    });
}

TEST(Timer, FreeingMemoryThatHoldsAnArmedTimerStopsTheMachine)
{
    ExpectStop(sim::rule::kFreedWhileArmed, [] {
        auto* timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), PoolTag("Test")));
        KeInitializeTimer(timer);
        // Still armed for 100 ms when the next line frees its memory, which is what the stop rule
        // checks.
        KeSetTimer(timer, RelativeMs(100), nullptr);
        ExFreePool(timer);
    });
}
