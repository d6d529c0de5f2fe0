// Spin locks across processors, the cancel spin lock, interlocked operations,
// and the verifier's lock and IRQL rules.
#include "sim_test.h"

using namespace simtest;

TEST(SpinLock, ExcludesTheOtherProcessorOverManyInterleavings)
{
    // Each seed drives a different interleaving of the two workers at preemption 0.5.
    for (const std::uint64_t seed : CampaignSeeds()) {
        LONG counter = 0;
        // inside counts threads currently between acquire and release; overlaps counts entries
        // that found another thread already there.
        int inside = 0;
        int overlaps = 0;
        RunOnMachine(
            [&] {
                sim::Machine& machine = sim::Machine::Current();
                KSPIN_LOCK lock;
                KeInitializeSpinLock(&lock);
                KEVENT done;
                KeInitializeEvent(&done, NotificationEvent, FALSE);
                LONG running = 2;
                for (int worker = 0; worker < 2; ++worker) {
                    machine.CreateThread("worker", [&] {
                        for (int step = 0; step < 100; ++step) {
                            KIRQL irql;
                            KeAcquireSpinLock(&lock, &irql);
                            // If inside was 1, overlaps rises by one and inside becomes 2; with
                            // exclusion inside is always 0 here.
                            overlaps += inside++ != 0;
                            // The read and the write are split by a switch point, so without
                            // exclusion an update would be lost.
                            const LONG seen = counter;
                            LONG scratch = 0;
                            InterlockedIncrement(&scratch);  // a switch point inside the lock
                            counter = seen + 1;
                            --inside;
                            KeReleaseSpinLock(&lock, irql);
                        }
                        if (InterlockedDecrement(&running) == 0) {
                            KeSetEvent(&done, 0, FALSE);
                        }
                    });
                }
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            },
            OptionsWithSeed(seed, 0.5));
        // 2 workers times 100 steps gives 200 only if no increment was lost.
        EXPECT_EQ(counter, 200) << "seed " << seed;
        EXPECT_EQ(overlaps, 0) << "seed " << seed;
    }
}

TEST(SpinLock, RaisesToDispatchLevelAndRestoresTheCallersIrql)
{
    RunOnMachine([] {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        // Acquiring raises to DISPATCH_LEVEL and hands back the caller's level, PASSIVE_LEVEL
        // here, for the release.
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_EQ(irql, PASSIVE_LEVEL);
        KeReleaseSpinLock(&lock, irql);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

        // The cancel spin lock follows the same raise and restore.
        IoAcquireCancelSpinLock(&irql);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        IoReleaseCancelSpinLock(irql);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    });
}

TEST(SpinLock, ADestructorTakingALockHeldWhenTheMachineStoppedReturnsAsTheMachineIsTornDown)
{
    // The main thread stops the machine holding the lock; the other thread,
    // blocked at that moment, takes and releases the lock from a destructor
    // as its stack is unwound at teardown.
    bool unwound = false;
    {
        sim::Machine machine(sim::MachineOptions::ForTest());
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        const sim::RunResult result = machine.Run([&] {
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            // The waiter blocks with an object on its stack whose destructor takes the lock.
            sim::Activity* waiter = machine.CreateThread("waiter", [&] {
                struct TakesTheLockOnTheWayOut {
                    PKSPIN_LOCK lock;
                    bool* unwound;
                    ~TakesTheLockOnTheWayOut()
                    {
                        KIRQL irql;
                        KeAcquireSpinLock(lock, &irql);
                        KeReleaseSpinLock(lock, irql);
                        *unwound = true;
                    }
                } onTheWayOut{&lock, &unwound};
                KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
            });
            // Polling until the waiter is blocked ensures its destructor is still pending when the
            // machine stops.
            while (waiter->State() != sim::ActivityState::Blocked) {
                SleepMs(1);
            }
            KIRQL irql;
            // The main thread takes the lock and keeps it, so the lock is held at the stop.
            KeAcquireSpinLock(&lock, &irql);
            // The rule and message passed here come back in the run result's report.
            machine.Stop("test-stop", "stopped holding the lock");
        });
        EXPECT_TRUE(result.stopped);
        EXPECT_EQ(result.report.rule, "test-stop");
    }
    // Set only if the destructor's acquire of the still-held lock returned during teardown instead
    // of spinning.
    EXPECT_TRUE(unwound);
}

TEST(Interlocked, OperationsReturnTheDocumentedValues)
{
    RunOnMachine([] {
        LONG value = 5;
        EXPECT_EQ(InterlockedIncrement(&value), 6);
        EXPECT_EQ(InterlockedDecrement(&value), 5);
        EXPECT_EQ(InterlockedExchange(&value, 9), 5);
        EXPECT_EQ(InterlockedExchangeAdd(&value, 3), 9);
        EXPECT_EQ(value, 12);
        // The comparand 7 does not match 12, so the original is returned and nothing is written.
        EXPECT_EQ(InterlockedCompareExchange(&value, 1, 7), 12);  // no match: unchanged
        EXPECT_EQ(value, 12);
        // The comparand matches, so 1 is stored and the old 12 returned.
        EXPECT_EQ(InterlockedCompareExchange(&value, 1, 12), 12);
        EXPECT_EQ(value, 1);
        int a = 0, b = 0;
        PVOID pointer = &a;
        EXPECT_EQ(InterlockedExchangePointer(&pointer, &b), &a);
        // pointer holds &b, which does not match the comparand &a, so it stays &b.
        EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, &a, &a), &b);
        EXPECT_EQ(pointer, &b);
    });
}

// One verifier case: name gives the test name, rule the rule ExpectStop must see, body the code
// that breaks it.
struct LockRuleCase {
    const char* name;
    const char* rule;
    std::function<void()> body;
};

class LockRules : public ::testing::TestWithParam<LockRuleCase> {};

TEST_P(LockRules, StopTheMachine)
{
    // Runs the body on a fresh machine and expects it to stop under the case's rule.
    ExpectStop(GetParam().rule, GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Verifier, LockRules,
    ::testing::Values(
        LockRuleCase{"TakenTwice", sim::rule::kSpinLockTwice,
                     [] {
                         KSPIN_LOCK lock = 0;
                         KIRQL a, b;
                         KeAcquireSpinLock(&lock, &a);
                         // The same thread takes the same lock a second time.
                         KeAcquireSpinLock(&lock, &b);
                     }},
        LockRuleCase{"ReleasedWithoutHolding", sim::rule::kSpinLockNotHeld,
                     [] {
                         KSPIN_LOCK lock = 0;
                         KIRQL irql;
                         // Raising first puts the release at the right level, so not holding the
                         // lock is the only rule broken.
                         KeRaiseIrql(DISPATCH_LEVEL, &irql);
                         KeReleaseSpinLock(&lock, irql);
                     }},
        LockRuleCase{"ReleasedOutOfOrder", sim::rule::kSpinLockOrder,
                     [] {
                         KSPIN_LOCK outer = 0, inner = 0;
                         KIRQL irql;
                         KeAcquireSpinLock(&outer, &irql);
                         KeAcquireSpinLockAtDpcLevel(&inner);
                         // The outer lock is released while the inner one, taken later, is still
                         // held.
                         KeReleaseSpinLockFromDpcLevel(&outer);
                     }},
        LockRuleCase{"AtDpcLevelFromPassive", sim::rule::kSpinLockIrql,
                     [] {
                         KSPIN_LOCK lock = 0;
                         // The at-DPC-level acquire expects the caller already at DISPATCH_LEVEL;
                         // here it runs at PASSIVE_LEVEL.
                         KeAcquireSpinLockAtDpcLevel(&lock);
                     }},
        LockRuleCase{"ThreadEndsHoldingALock", sim::rule::kLockHeldAtExit,
                     [] {
                         KSPIN_LOCK lock = 0;
                         KIRQL irql;
                         // The body returns with the lock still held, so the check at thread exit
                         // stops the machine.
                         KeAcquireSpinLock(&lock, &irql);
                     }},
        LockRuleCase{"WaitWithTimeOutAtDispatch", sim::rule::kWaitAtDispatch,
                     [] {
                         KEVENT event;
                         KeInitializeEvent(&event, NotificationEvent, FALSE);
                         KIRQL irql;
                         KeRaiseIrql(DISPATCH_LEVEL, &irql);
                         LARGE_INTEGER timeout = RelativeMs(1);
                         // The 1 ms time-out makes this a real wait, made at DISPATCH_LEVEL.
                         KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
                     }},
        LockRuleCase{"RaiseToALowerLevel", sim::rule::kIrqlRaiseLower,
                     [] {
                         KIRQL irql;
                         KeRaiseIrql(DISPATCH_LEVEL, &irql);
                         // KeRaiseIrql is given a level below the current one.
                         KeRaiseIrql(PASSIVE_LEVEL, &irql);
                     }},
        LockRuleCase{"RoutineAboveItsIrql", sim::rule::kIrqlTooHigh,
                     [] {
                         KIRQL irql;
                         KeRaiseIrql(HIGH_LEVEL, &irql);
                         KEVENT event;
                         KeInitializeEvent(&event, NotificationEvent, FALSE);
                         // KeSetEvent is called at HIGH_LEVEL, above the level the verifier allows
                         // for it.
                         KeSetEvent(&event, 0, FALSE);
                     }}),
    [](const ::testing::TestParamInfo<LockRuleCase>& info) { return std::string(info.param.name); });
