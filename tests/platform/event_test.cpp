// Events, waits with and without time-outs, and delays, in virtual time.
#include "sim_test.h"

#include <vector>

using namespace simtest;

namespace {

// Starts `count` threads that wait on `object`, each recording its wait status.
void StartWaiters(int count, PVOID object, std::vector<NTSTATUS>& results, LARGE_INTEGER* timeout = nullptr)
{
    // Each waiter is its own machine thread and pushes into `results` by reference. `results` and
    // `timeout` must therefore outlive the waits; a null timeout waits without limit.
    sim::Machine& machine = sim::Machine::Current();
    for (int index = 0; index < count; ++index) {
        machine.CreateThread("waiter", [object, &results, timeout] {
            results.push_back(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, timeout));
        });
    }
}

}  // namespace

TEST(Event, NotificationReleasesEveryWaiterAndStaysSignalled)
{
    RunOnMachine([] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        std::vector<NTSTATUS> results;
        StartWaiters(3, &event, results);
        // One virtual millisecond lets the waiter threads reach their waits; with the event clear,
        // none has returned.
        SleepMs(1);
        EXPECT_TRUE(results.empty());
        // KeSetEvent returns the previous state, 0 here.
        EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
        SleepMs(1);
        EXPECT_EQ(results, std::vector<NTSTATUS>(3, STATUS_SUCCESS));
        // A notification event stays set after releasing all three; KeResetEvent then returns that
        // previous state, 1.
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        EXPECT_EQ(KeResetEvent(&event), 1);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    });
}

TEST(Event, SynchronizationReleasesOneWaiterPerSignalAndResets)
{
    RunOnMachine([] {
        KEVENT event;
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        std::vector<NTSTATUS> results;
        StartWaiters(3, &event, results);
        SleepMs(1);
        KeSetEvent(&event, 0, FALSE);
        SleepMs(1);
        // A synchronization event releases one of the three waiters per signal and clears itself,
        // so the state reads 0.
        EXPECT_EQ(results.size(), 1u);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        KeSetEvent(&event, 0, FALSE);
        KeSetEvent(&event, 0, FALSE);
        SleepMs(1);
        // Two more signals release the other two: 1 + 2 = 3 results.
        EXPECT_EQ(results.size(), 3u);
        // Signalled with nobody waiting: the next wait consumes it at once.
        KeSetEvent(&event, 0, FALSE);
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    });
}

TEST(Event, AThirtySecondTimeOutEndsTheWaitAtExactlyThirtySeconds)
{
    RunOnMachine([] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        const sim::Time start = NowTicks();
        LARGE_INTEGER timeout = RelativeMs(30'000);
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
        // The relative time-out ends the wait at exactly 30 * kSecond of virtual time after the
        // start, with nothing added.
        EXPECT_EQ(NowTicks() - start, 30 * sim::kSecond);
    });
}

TEST(Event, ASignalBeforeTheTimeOutEndsTheWaitAndCancelsTheTimeOut)
{
    RunOnMachine([] {
        sim::Machine& machine = sim::Machine::Current();
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        machine.CreateThread("setter", [&] {
            SleepMs(7);
            KeSetEvent(&event, 0, FALSE);
        });
        const LONGLONG start = NowMs();
        LARGE_INTEGER timeout = RelativeMs(1000);
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
        // The wait ends at the setter's 7 ms, not at the 1000 ms time-out.
        EXPECT_EQ(NowMs() - start, 7);
        // No deadline is left: the setter's sleep has ended, and the wait's 1000 ms deadline was
        // dropped when the signal ended it.
        EXPECT_EQ(machine.PendingDeadlines(), 0u);
    });
}

TEST(Event, ZeroTimeOutTestsTheStateWithoutWaiting)
{
    RunOnMachine([] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        const sim::Time start = NowTicks();
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
        KeSetEvent(&event, 0, FALSE);
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
        EXPECT_EQ(NowTicks(), start);
    });
}

TEST(Event, AbsoluteTimeOutIsMeasuredInSystemTime)
{
    RunOnMachine([] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        LARGE_INTEGER deadline;
        // A positive time-out value is an absolute system time; here it is now plus 250 ms in the
        // system time's units.
        deadline.QuadPart = now.QuadPart + 250 * sim::kMillisecond;
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &deadline), STATUS_TIMEOUT);
        LARGE_INTEGER after;
        KeQuerySystemTime(&after);
        // The waiter wakes with system time exactly at the deadline.
        EXPECT_EQ(after.QuadPart, deadline.QuadPart);
    });
}

TEST(Time, DelayTickCountAndInterruptTimeAdvanceTogether)
{
    RunOnMachine([] {
        LARGE_INTEGER ticksBefore;
        KeQueryTickCount(&ticksBefore);
        const ULONGLONG interruptBefore = KeQueryInterruptTime();
        SleepMs(1500);
        LARGE_INTEGER ticksAfter;
        KeQueryTickCount(&ticksAfter);
        // Interrupt time counts 100 ns units: 1500 ms * 10,000 = 15,000,000.
        EXPECT_EQ(KeQueryInterruptTime() - interruptBefore, 1500u * 10'000u);
        // Ticks elapsed times the time increment gives the same 15,000,000 units, so the tick
        // count and interrupt time advance in step.
        EXPECT_EQ((ticksAfter.QuadPart - ticksBefore.QuadPart) * KeQueryTimeIncrement(), 1500 * 10'000);
    });
}
