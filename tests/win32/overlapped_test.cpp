// Overlapped operations: pending results, their events, GetOverlappedResult,
// cancellation with CancelIo, and the close that waits for the last request.
#include "test_device.h"

using namespace simtest;
using namespace w32test;
using namespace win32;

namespace {

// Internal stores an NTSTATUS widened to ULONG_PTR; narrowing to ULONG keeps the low 32 bits, and
// the cast back restores the signed status, so STATUS_PENDING compares equal.
NTSTATUS InternalStatus(const OVERLAPPED& overlapped)
{
    return static_cast<NTSTATUS>(static_cast<ULONG>(overlapped.Internal));
}

// An OVERLAPPED with a manual-reset event of its own.
struct Operation {
    OVERLAPPED overlapped{};
    // Created signalled, so a later test can see that starting an operation reset it. The
    // destructor closes it so the handle-leak check passes.
    Operation() { overlapped.hEvent = CreateEvent(nullptr, TRUE, TRUE, nullptr); }
    ~Operation() { CloseHandle(overlapped.hEvent); }
};

}  // namespace

TEST(Win32Overlapped, AReadTheDriverHoldsIsPendingUntilItCompletes)
{
    RunOnMachine([] {
        TestDevice device;
        // true opens the handle for overlapped I/O, as every pending-result test here does.
        HANDLE port = OpenPort(true);
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        Operation operation;
        char buffer[8] = {};
        DWORD read = 99;
        // A held read returns FALSE with ERROR_IO_PENDING, marks Internal STATUS_PENDING and
        // leaves the event unsignalled.
        EXPECT_FALSE(ReadFile(port, buffer, sizeof(buffer), &read, &operation.overlapped));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        EXPECT_EQ(InternalStatus(operation.overlapped), STATUS_PENDING);
        EXPECT_FALSE(HasOverlappedIoCompleted(&operation.overlapped));
        // The event was reset when the operation began.
        EXPECT_EQ(WaitForSingleObject(operation.overlapped.hEvent, 0), WAIT_TIMEOUT);
        DWORD transferred = 99;
        // Without waiting, a result still in flight is reported as ERROR_IO_INCOMPLETE.
        EXPECT_FALSE(GetOverlappedResult(port, &operation.overlapped, &transferred, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

        // The driver completes 10 ms on: the event fires at 10, Internal becomes STATUS_SUCCESS
        // and InternalHigh the 4 bytes.
        device.DeliverAfter(10, "abcd");
        EXPECT_EQ(WaitForSingleObject(operation.overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(NowMs(), 10);
        EXPECT_EQ(InternalStatus(operation.overlapped), STATUS_SUCCESS);
        EXPECT_EQ(operation.overlapped.InternalHigh, 4u);
        // With bWait TRUE on a finished operation the call returns at once with the stored count.
        EXPECT_TRUE(GetOverlappedResult(port, &operation.overlapped, &transferred, TRUE));
        EXPECT_EQ(transferred, 4u);
        EXPECT_EQ(std::string(buffer, 4), "abcd");
        EXPECT_TRUE(CloseHandle(port));
    });
}

TEST(Win32Overlapped, AnOperationTheDriverCompletesAtOnceSucceedsAndSignals)
{
    RunOnMachine([] {
        TestDevice device;
        HANDLE port = OpenPort(true);
        Operation operation;
        // With data already waiting, the driver completes inside ReadFile, so the call returns
        // TRUE and sets read and the event at once.
        device.available = "xy";
        char buffer[8] = {};
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(port, buffer, sizeof(buffer), &read, &operation.overlapped));
        EXPECT_EQ(read, 2u);
        EXPECT_TRUE(HasOverlappedIoCompleted(&operation.overlapped));
        EXPECT_EQ(WaitForSingleObject(operation.overlapped.hEvent, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(CloseHandle(port));
    });
}

TEST(Win32Overlapped, WithoutAnEventGetOverlappedResultWaitsOnTheFile)
{
    RunOnMachine([] {
        TestDevice device;
        HANDLE port = OpenPort(true);
        // hEvent is null, so GetOverlappedResult has only the file handle to wait on; it is
        // signalled when the read ends at 7 ms.
        OVERLAPPED overlapped{};
        char buffer[8];
        EXPECT_FALSE(ReadFile(port, buffer, sizeof(buffer), nullptr, &overlapped));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        device.DeliverAfter(7, "z");
        DWORD transferred = 0;
        EXPECT_TRUE(GetOverlappedResult(port, &overlapped, &transferred, TRUE));
        EXPECT_EQ(transferred, 1u);
        EXPECT_EQ(NowMs(), 7);
        EXPECT_TRUE(CloseHandle(port));
    });
}

TEST(Win32Overlapped, CancelIoEndsAPendingReadWithOperationAborted)
{
    RunOnMachine([] {
        TestDevice device;
        HANDLE port = OpenPort(true);
        Operation operation;
        char buffer[8];
        ASSERT_FALSE(ReadFile(port, buffer, sizeof(buffer), nullptr, &operation.overlapped));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        SleepMs(5);
        // Cancelling at 5 ms ends the read then: the waited result fails with
        // ERROR_OPERATION_ABORTED and zero bytes, and the driver holds no read.
        EXPECT_TRUE(CancelIo(port));
        DWORD transferred = 99;
        EXPECT_FALSE(GetOverlappedResult(port, &operation.overlapped, &transferred, TRUE));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
        EXPECT_EQ(transferred, 0u);
        EXPECT_EQ(InternalStatus(operation.overlapped), STATUS_CANCELLED);
        EXPECT_EQ(NowMs(), 5);
        EXPECT_TRUE(device.pendingReads.empty());
        EXPECT_TRUE(CloseHandle(port));
    });
}

TEST(Win32Overlapped, CancelIoLeavesOtherThreadsRequestsAlone)
{
    RunOnMachine([] {
        TestDevice device;
        HANDLE port = OpenPort(true);
        Operation mine;
        Operation theirs;
        char myBuffer[4];
        char theirBuffer[4];
        KEVENT issued;
        KeInitializeEvent(&issued, NotificationEvent, FALSE);
        sim::Machine::Current().CreateThread("other", [&] {
            EXPECT_FALSE(ReadFile(port, theirBuffer, sizeof(theirBuffer), nullptr, &theirs.overlapped));
            KeSetEvent(&issued, 0, FALSE);
        });
        // Waiting here makes sure the other thread's read is with the driver before this thread's
        // read is issued, so both are pending when CancelIo runs.
        KeWaitForSingleObject(&issued, Executive, KernelMode, FALSE, nullptr);
        ASSERT_FALSE(ReadFile(port, myBuffer, sizeof(myBuffer), nullptr, &mine.overlapped));
        // Only this thread's read is cancelled; the other stays pending and later completes with
        // its 2 bytes.
        EXPECT_TRUE(CancelIo(port));
        EXPECT_EQ(InternalStatus(mine.overlapped), STATUS_CANCELLED);
        EXPECT_EQ(InternalStatus(theirs.overlapped), STATUS_PENDING);
        device.DeliverAfter(3, "ok");
        DWORD transferred = 0;
        EXPECT_TRUE(GetOverlappedResult(port, &theirs.overlapped, &transferred, TRUE));
        EXPECT_EQ(transferred, 2u);
        EXPECT_TRUE(CloseHandle(port));
    });
}

TEST(Win32Overlapped, CancelIoWithNothingPendingSucceeds)
{
    RunOnMachine([] {
        TestDevice device;
        HANDLE port = OpenPort(true);
        EXPECT_TRUE(CancelIo(port));
        EXPECT_TRUE(CloseHandle(port));
        // After the handle is closed, CancelIo fails with ERROR_INVALID_HANDLE.
        EXPECT_FALSE(CancelIo(port));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    });
}

TEST(Win32Overlapped, CloseReachesTheDriverOnlyAfterThePendingReadHasEnded)
{
    RunOnMachine([] {
        TestDevice device;
        // The driver keeps its held reads through cleanup, so the close must wait for the read to
        // end.
        device.cleanupCancelsReads = false;
        HANDLE port = OpenPort(true);
        Operation operation;
        char buffer[8];
        ASSERT_FALSE(ReadFile(port, buffer, sizeof(buffer), nullptr, &operation.overlapped));
        // CloseHandle returns after cleanup; the close is deferred while the read is still with
        // the driver.
        EXPECT_TRUE(CloseHandle(port));
        EXPECT_EQ(device.seen.count(IRP_MJ_CLEANUP), 1);
        EXPECT_EQ(device.seen.count(IRP_MJ_CLOSE), 0);

        SleepMs(50);
        EXPECT_EQ(device.seen.count(IRP_MJ_CLOSE), 0);
        device.DeliverAfter(10, "last");
        // device.closed is set when the close arrives, which is after the read completes at 50 +
        // 10 = 60 ms.
        KeWaitForSingleObject(&device.closed, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(device.seen.closeMs, 60);
        EXPECT_EQ(InternalStatus(operation.overlapped), STATUS_SUCCESS);
        EXPECT_EQ(operation.overlapped.InternalHigh, 4u);
        const std::vector<UCHAR> expected = {IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP, IRP_MJ_CLOSE};
        EXPECT_EQ(device.seen.majors, expected);
    });
}

TEST(Win32Overlapped, ACleanupThatCancelsTheReadLetsTheCloseFollowAtOnce)
{
    RunOnMachine([] {
        TestDevice device;
        HANDLE port = OpenPort(true);
        Operation operation;
        char buffer[8];
        ASSERT_FALSE(ReadFile(port, buffer, sizeof(buffer), nullptr, &operation.overlapped));
        // By default cleanup cancels the held read, so the close follows in the same CloseHandle,
        // the read ends STATUS_CANCELLED and its event fires.
        EXPECT_TRUE(CloseHandle(port));
        EXPECT_EQ(device.seen.count(IRP_MJ_CLOSE), 1);
        EXPECT_EQ(InternalStatus(operation.overlapped), STATUS_CANCELLED);
        EXPECT_EQ(WaitForSingleObject(operation.overlapped.hEvent, 0), WAIT_OBJECT_0);
    });
}

// Cancellation racing the driver's own completion on the other processor,
// over many interleavings: every read ends exactly once, and nothing leaks.
TEST(Win32Overlapped, CancelIoRacingACompletionEndsEachReadOnce)
{
    // Each seed gives a different interleaving of the delivery thread and this one.
    for (std::uint64_t seed : CampaignSeeds()) {
        SCOPED_TRACE(seed);
        RunOnMachine(
            [] {
                TestDevice device;
                HANDLE port = OpenPort(true);
                for (int round = 0; round < 20; ++round) {
                    Operation operation;
                    char buffer[4];
                    ASSERT_FALSE(ReadFile(port, buffer, sizeof(buffer), nullptr, &operation.overlapped));
                    // Delivery at 1 ms and the cancel after a 1 ms sleep race, so either may end
                    // the read first.
                    device.DeliverAfter(1, "r");
                    SleepMs(1);
                    // Its result goes unchecked because whether anything is left to cancel depends
                    // on the race. The check below accepts either a 1-byte success or an abort.
                    CancelIo(port);
                    DWORD transferred = 0;
                    const BOOL ok = GetOverlappedResult(port, &operation.overlapped, &transferred, TRUE);
                    EXPECT_TRUE(ok ? transferred == 1 : GetLastError() == ERROR_OPERATION_ABORTED);
                }
                EXPECT_TRUE(CloseHandle(port));
            },
            OptionsWithSeed(seed));
    }
}

// Whoever wakes on the end of an overlapped read, by the operation's event or
// by the file handle, and looks at the OVERLAPPED at once finds the final
// status and byte count there, over many interleavings of the completion.
TEST(Win32Overlapped, TheRecordIsFinalWhenTheEndIsSignalled)
{
    struct Case {
        const char* name;
        // The third case uses a synchronous handle, with a second thread watching the OVERLAPPED's
        // event.
        bool overlappedHandle;  // else a synchronous handle given an OVERLAPPED
        bool waitOnFile;        // else on the operation's event
    };
    const Case cases[] = {
        {"waiting on the event", true, false},
        {"waiting on the file handle", true, true},
        {"another thread waiting on the event of a synchronous read", false, false},
    };
    for (const Case& test : cases) {
        for (std::uint64_t seed : CampaignSeeds()) {
            SCOPED_TRACE(testing::Message() << test.name << ", seed " << seed);
            RunOnMachine(
                [&] {
                    TestDevice device;
                    HANDLE port = OpenPort(test.overlappedHandle);
                    for (int round = 0; round < 10; ++round) {
                        Operation operation;
                        // The watcher waits either on the file handle itself or on the operation's
                        // own event.
                        const HANDLE signal = test.waitOnFile ? port : operation.overlapped.hEvent;
                        // Starts as pending so that a watcher that never records a result fails
                        // the check.
                        NTSTATUS seenStatus = STATUS_PENDING;
                        ULONG_PTR seenBytes = 0;
                        KEVENT watched;
                        KeInitializeEvent(&watched, NotificationEvent, FALSE);
                        // Starts a watcher thread that waits on the signal and copies the record
                        // the moment it wakes, which catches a record filled in only after the
                        // signal.
                        const auto watch = [&] {
                            sim::Machine::Current().CreateThread("watcher", [&] {
                                if (!test.overlappedHandle) {
                                    // The main thread is about to block in its read.
                                    EXPECT_TRUE(WaitUntil([&] { return !device.pendingReads.empty(); }));
                                    device.DeliverAfter(1, "abc");
                                }
                                EXPECT_EQ(WaitForSingleObject(signal, INFINITE), WAIT_OBJECT_0);
                                seenStatus = InternalStatus(operation.overlapped);
                                seenBytes = operation.overlapped.InternalHigh;
                                KeSetEvent(&watched, 0, FALSE);
                            });
                        };
                        char buffer[8];
                        if (test.overlappedHandle) {
                            // Watching starts once the read is in flight, when
                            // neither the file nor the event is signalled.
                            ASSERT_FALSE(ReadFile(port, buffer, sizeof(buffer), nullptr, &operation.overlapped));
                            device.DeliverAfter(1, "abc");
                            watch();
                        } else {
                            // The Operation's event starts signalled; resetting it first keeps the
                            // watcher from waking before the read ends.
                            ResetEvent(operation.overlapped.hEvent);
                            watch();
                            // On a synchronous handle the read blocks until the watcher's
                            // delivery, then returns TRUE.
                            ASSERT_TRUE(ReadFile(port, buffer, sizeof(buffer), nullptr, &operation.overlapped));
                        }
                        // The watcher captures this round's locals by reference, so the round must
                        // not end, destroying operation, until it has finished.
                        KeWaitForSingleObject(&watched, Executive, KernelMode, FALSE, nullptr);
                        EXPECT_EQ(seenStatus, STATUS_SUCCESS);
                        EXPECT_EQ(seenBytes, 3u);
                    }
                    EXPECT_TRUE(CloseHandle(port));
                },
                OptionsWithSeed(seed));
        }
    }
}
