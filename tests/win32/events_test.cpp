// Events and waits in virtual time, last errors per thread, device
// enumeration, and the handle leak check.
#include "test_device.h"

using namespace simtest;
using namespace w32test;
using namespace win32;

// The timeout is counted in virtual time, so the 30000 ms wait costs no real time, and the clock
// is expected to land exactly on the timeout, starting from zero.
TEST(Win32Events, AWaitTimesOutToTheMillisecondOfVirtualTime)
{
    RunOnMachine([] {
        // Manual reset with an initial state of not signalled, and nothing ever sets it, so every
        // wait on it can only time out.
        HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(WaitForSingleObject(event, 30000), WAIT_TIMEOUT);
        EXPECT_EQ(NowMs(), 30000);
        // A zero timeout only polls: it must report WAIT_TIMEOUT without moving the clock past
        // 30000.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        EXPECT_EQ(NowMs(), 30000);
        EXPECT_TRUE(CloseHandle(event));
    });
}

TEST(Win32Events, AManualResetEventStaysSetAndAnAutoResetEventReleasesOneWait)
{
    RunOnMachine([] {
        HANDLE manual = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        // Auto reset and created signalled, so exactly one wait can succeed before it needs
        // setting again.
        HANDLE automatic = CreateEvent(nullptr, FALSE, TRUE, nullptr);
        EXPECT_TRUE(SetEvent(manual));
        EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
        // A satisfied wait on a manual-reset event leaves it set, so a second poll succeeds too
        // until ResetEvent.
        EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ResetEvent(manual));
        EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

        // This first poll takes the initial signal, which leaves nothing for the poll after it.
        EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(CloseHandle(manual));
        EXPECT_TRUE(CloseHandle(automatic));
    });
}

TEST(Win32Events, AnotherThreadSettingTheEventEndsTheWait)
{
    RunOnMachine([] {
        HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        // The setter sleeps 12 ms of virtual time before setting, while the main thread blocks
        // with no timeout, so the clock reading 12 shows the wait ended at the set and not later.
        sim::Machine::Current().CreateThread("setter", [event] {
            SleepMs(12);
            EXPECT_TRUE(SetEvent(event));
        });
        EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(NowMs(), 12);
        EXPECT_TRUE(CloseHandle(event));
    });
}

TEST(Win32Events, HandlesThatAreNotEventsAreRefused)
{
    RunOnMachine([] {
        // The device is made only so that OpenPort yields a real file handle, which is valid but
        // not an event.
        TestDevice device;
        HANDLE port = OpenPort();
        EXPECT_FALSE(SetEvent(port));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // A null handle and INVALID_HANDLE_VALUE are refused the same way, and a failed wait
        // returns WAIT_FAILED rather than a timeout.
        EXPECT_FALSE(ResetEvent(nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_TRUE(CloseHandle(port));
    });
}

TEST(Win32Events, EachThreadHasItsOwnLastError)
{
    RunOnMachine([] {
        // Set before the other thread exists, to show a new thread does not inherit this value.
        SetLastError(ERROR_BUSY);
        KEVENT done;
        // A kernel notification event signals that the other thread is done; being a plain struct
        // rather than a handle, it needs no CloseHandle.
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // Starts at 1 so that reading ERROR_SUCCESS (zero) proves the other thread really stored
        // its own last error.
        DWORD seenByOther = 1;
        sim::Machine::Current().CreateThread("other", [&] {
            seenByOther = GetLastError();
            SetLastError(ERROR_MORE_DATA);
            KeSetEvent(&done, 0, FALSE);
        });
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(seenByOther, ERROR_SUCCESS);
        // The other thread's ERROR_MORE_DATA did not reach this thread, which still sees its own
        // ERROR_BUSY.
        EXPECT_EQ(GetLastError(), ERROR_BUSY);
    });
}

TEST(Win32Events, AHandleLeftOpenAtShutdownStopsTheMachine)
{
    // The event is created and never closed, so when the run ends the machine must stop under the
    // handle-leak rule.
    ExpectStop(sim::rule::kWin32HandleLeak, [] { CreateEvent(nullptr, TRUE, FALSE, nullptr); });
}

TEST(Win32Enumeration, InterfacesAreListedInTheFormCreateFileTakes)
{
    RunOnMachine([] {
        TestDevice device;
        // The device's enabled interface must be listed as exactly kInterfacePath, and that string
        // must open directly with CreateFile.
        const std::vector<std::string> paths = EnumerateDeviceInterfaces(kTestInterface);
        ASSERT_EQ(paths, std::vector<std::string>{kInterfacePath});
        HANDLE handle = CreateFile(paths.front(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(handle, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(CloseHandle(handle));

        UNICODE_STRING link = sim::UnicodeStringOver(device.interfaceLink);
        // Disabling the interface through the kernel call removes it from enumeration at once.
        IoSetDeviceInterfaceState(&link, FALSE);
        EXPECT_TRUE(EnumerateDeviceInterfaces(kTestInterface).empty());
    });
}

TEST(Win32Enumeration, QueryDosDeviceNamesTargetsAndListsNames)
{
    RunOnMachine([] {
        TestDevice device;
        char buffer[256];
        // With a name, the target is written followed by two NULs: a target of n characters
        // returns n + 2, the first NUL at index n and the second at index n + 1.
        const DWORD stored = QueryDosDevice("COM5", buffer, sizeof(buffer));
        const std::string target = sim::ToUtf8(device.interfaceLink);
        EXPECT_EQ(stored, target.size() + 2);
        EXPECT_EQ(std::string(buffer), target);
        EXPECT_EQ(buffer[target.size() + 1], '\0');

        const std::vector<std::string> names = DosDeviceNames();
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0], "COM5");
        // The second name is kInterfacePath with its first four characters dropped.
        EXPECT_EQ(names[1], std::string(kInterfacePath).substr(4));
        // A null name lists every name, each NUL-terminated, plus one closing NUL: 4 + the second
        // name's length + 3. std::string(buffer) reads only the first name.
        EXPECT_EQ(QueryDosDevice(nullptr, buffer, sizeof(buffer)), names[0].size() + names[1].size() + 3);
        EXPECT_EQ(std::string(buffer), "COM5");

        // Four bytes cannot hold the target and its two NULs, so the call stores nothing and
        // returns 0.
        EXPECT_EQ(QueryDosDevice("COM5", buffer, 4), 0u);
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        // A name no device defined fails with ERROR_FILE_NOT_FOUND.
        EXPECT_EQ(QueryDosDevice("COM6", buffer, sizeof(buffer)), 0u);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    });
}
