// Remove locks: acquisition by tag, refusal after removal began, and the drain.
#include "sim_test.h"

using namespace simtest;

TEST(RemoveLock, ReleaseAndWaitReturnsOnlyWhenTheLastHolderReleases)
{
    RunOnMachine([] {
        sim::Machine& machine = sim::Machine::Current();
        IO_REMOVE_LOCK lock;
        // The zeros are passed through as given; only the tag is checked in this file.
        IoInitializeRemoveLock(&lock, PoolTag("KOTL"), 0, 0);
        int mine = 0, theirs = 0;
        // Each acquisition names its own tag, here the address of a local, so the count reaches
        // two and each release must name a tag that acquired.
        ASSERT_EQ(IoAcquireRemoveLock(&lock, &mine), STATUS_SUCCESS);
        ASSERT_EQ(IoAcquireRemoveLock(&lock, &theirs), STATUS_SUCCESS);
        // The holder keeps its acquisition for 40 ms of virtual time, so the drain below cannot
        // end sooner.
        machine.CreateThread("holder", [&] {
            SleepMs(40);
            IoReleaseRemoveLock(&lock, &theirs);
        });
        const LONGLONG start = NowMs();
        IoReleaseRemoveLockAndWait(&lock, &mine);
        // An exact match holds because virtual time moves only through the holder's sleep while
        // this thread waits.
        EXPECT_EQ(NowMs() - start, 40);
        EXPECT_EQ(lock.IoCount, 0);
    });
}

TEST(RemoveLock, AcquireAfterRemovalBeganIsRefusedWithDeletePending)
{
    RunOnMachine([] {
        sim::Machine& machine = sim::Machine::Current();
        IO_REMOVE_LOCK lock;
        IoInitializeRemoveLock(&lock, PoolTag("KOTL"), 0, 0);
        int remover = 0, holder = 0, late = 0;
        IoAcquireRemoveLock(&lock, &remover);
        IoAcquireRemoveLock(&lock, &holder);
        // Starting at STATUS_PENDING tells a thread that never ran apart from either real result.
        NTSTATUS lateStatus = STATUS_PENDING;
        machine.CreateThread("late", [&] {
            SleepMs(10);
            // The 10 ms sleep lets the main thread begin the drain first, so this acquisition
            // comes after removal began.
            lateStatus = IoAcquireRemoveLock(&lock, &late);
            // The refused acquisition holds nothing, so only the holder's tag is released, which
            // ends the drain.
            IoReleaseRemoveLock(&lock, &holder);
        });
        IoReleaseRemoveLockAndWait(&lock, &remover);
        EXPECT_EQ(lateStatus, STATUS_DELETE_PENDING);
    });
}

TEST(RemoveLock, ReleasingATagThatHoldsNothingStopsTheMachine)
{
    ExpectStop(sim::rule::kRemoveLockTag, [] {
        IO_REMOVE_LOCK lock;
        IoInitializeRemoveLock(&lock, PoolTag("KOTL"), 0, 0);
        int acquired = 0, stranger = 0;
        IoAcquireRemoveLock(&lock, &acquired);
        // The stranger tag was never acquired, so the verifier stops with kRemoveLockTag.
        IoReleaseRemoveLock(&lock, &stranger);
    });
}
