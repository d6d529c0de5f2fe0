// Opening, reading, writing, flushing and closing through the application API,
// on devices of each buffering kind, and the errors applications see.
#include "test_device.h"

using namespace simtest;
using namespace w32test;
using namespace win32;

// Each case builds a fresh machine whose device asks for one buffering kind, and checks how the
// driver saw the data: a system buffer for buffered I/O, an MDL for direct I/O, and neither for
// the third.
TEST(Win32Files, ReadsAndWritesReachTheDriverTheWayItsDeviceAsks)
{
    struct Case {
        const char* name;
        ULONG ioFlags;
        bool systemBuffer;
        bool mdl;
    };
    // The expected systemBuffer and mdl flags for each I/O flag; a flag of 0 asks for neither
    // method.
    const Case cases[] = {
        {"buffered", DO_BUFFERED_IO, true, false},
        {"direct", DO_DIRECT_IO, false, true},
        {"neither", 0, false, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A new machine per case keeps one case's device, handles and clock away from the next.
        RunOnMachine([&] {
            TestDevice device(test.ioFlags);
            HANDLE port = OpenPort();
            ASSERT_NE(port, INVALID_HANDLE_VALUE);

            const char message[] = "hello";
            DWORD written = 0;
            // Five bytes are sent, so the array's terminating NUL never reaches the driver.
            EXPECT_TRUE(WriteFile(port, message, 5, &written, nullptr));
            EXPECT_EQ(written, 5u);
            EXPECT_EQ(device.seen.written, "hello");
            EXPECT_EQ(device.seen.systemBuffer, test.systemBuffer);
            EXPECT_EQ(device.seen.mdl, test.mdl);

            // Setting the data before the read lets the driver complete at once; the 16-byte
            // buffer gets only the 3 bytes available, and read reports 3.
            device.available = "abc";
            char buffer[16] = {};
            DWORD read = 0;
            EXPECT_TRUE(ReadFile(port, buffer, sizeof(buffer), &read, nullptr));
            EXPECT_EQ(read, 3u);
            EXPECT_EQ(std::string(buffer, read), "abc");
            EXPECT_EQ(device.seen.systemBuffer, test.systemBuffer);
            EXPECT_EQ(device.seen.mdl, test.mdl);
            // UserBuffer holds the caller's address whichever way the data travels.
            EXPECT_EQ(device.seen.userBuffer, static_cast<PVOID>(buffer));

            EXPECT_TRUE(CloseHandle(port));
        });
    }
}

TEST(Win32Files, RequestsCarryTheFileObjectTheThreadAndUserMode)
{
    RunOnMachine([] {
        TestDevice device;
        HANDLE port = OpenPort();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        // The file object made by the create, which every later request on this handle must carry.
        PFILE_OBJECT opened = device.seen.file;
        EXPECT_NE(opened, nullptr);
        EXPECT_EQ(device.seen.mode, UserMode);
        // A plain port open arrives at the driver with an empty file name.
        EXPECT_EQ(device.seen.fileName, u"");

        EXPECT_TRUE(WriteFile(port, "x", 1, nullptr, nullptr));
        EXPECT_EQ(device.seen.file, opened);
        EXPECT_EQ(device.seen.mode, UserMode);
        // The request records the thread that called WriteFile, here the running activity.
        EXPECT_EQ(device.seen.thread, sim::Machine::Current().CurrentActivity());
        EXPECT_TRUE(CloseHandle(port));
    });
}

TEST(Win32Files, CloseHandleSendsCleanupThenClose)
{
    RunOnMachine([] {
        TestDevice device;
        HANDLE port = OpenPort();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        // The flush is sent as its own request between create and cleanup, giving the four-step
        // order below.
        EXPECT_TRUE(FlushFileBuffers(port));
        EXPECT_TRUE(CloseHandle(port));
        const std::vector<UCHAR> expected = {IRP_MJ_CREATE, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_CLEANUP, IRP_MJ_CLOSE};
        EXPECT_EQ(device.seen.majors, expected);
        // Once close is done, no file object is left alive in the I/O manager.
        EXPECT_EQ(sim::IoManager::Of(sim::Machine::Current()).LiveFileObjects(), 0u);
    });
}

TEST(Win32Files, AFailingCleanupOrCloseDoesNotFailCloseHandle)
{
    RunOnMachine([] {
        TestDevice device;
        // Both statuses are errors the driver returns, yet CloseHandle must still succeed and
        // leave the last error unchanged.
        device.cleanupStatus = STATUS_INVALID_DEVICE_REQUEST;
        device.closeStatus = STATUS_INVALID_HANDLE;
        HANDLE port = OpenPort();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        // Cleared first so that any error CloseHandle set would show in the check below.
        SetLastError(ERROR_SUCCESS);
        EXPECT_TRUE(CloseHandle(port));
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        EXPECT_EQ(device.seen.count(IRP_MJ_CLOSE), 1);
        EXPECT_EQ(sim::IoManager::Of(sim::Machine::Current()).LiveFileObjects(), 0u);
    });
}

TEST(Win32Files, AClosedHandleIsInvalid)
{
    RunOnMachine([] {
        TestDevice device;
        HANDLE port = OpenPort();
        ASSERT_TRUE(CloseHandle(port));
        char buffer[4];
        // Starts at 7 so that a failed read is seen to zero the count.
        DWORD read = 7;
        EXPECT_FALSE(ReadFile(port, buffer, sizeof(buffer), &read, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(read, 0u);
        // A second close of the same handle also fails, with ERROR_INVALID_HANDLE.
        EXPECT_FALSE(CloseHandle(port));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // The refused read never reached the driver.
        EXPECT_EQ(device.seen.count(IRP_MJ_READ), 0);
    });
}

// Each case expects a failed open with a given error; createStatus matters only in the cases where
// the driver is reached.
TEST(Win32Files, OpenFailuresReportTheWin32Error)
{
    struct Case {
        const char* name;
        std::string path;
        DWORD disposition;
        NTSTATUS createStatus;
        DWORD error;
    };
    // Bare COM10 and COM0 are not taken as bare COM names, so they fail as paths, while bare COM9
    // is recognised and fails as an unknown device. The driver's STATUS_DELETE_PENDING becomes
    // ERROR_ACCESS_DENIED, and STATUS_INVALID_HANDLE becomes ERROR_INVALID_HANDLE.
    const Case cases[] = {
        {"unknown DOS name", "\\\\.\\COM9", OPEN_EXISTING, STATUS_SUCCESS, ERROR_FILE_NOT_FOUND},
        {"not a device path", "COM5.txt", OPEN_EXISTING, STATUS_SUCCESS, ERROR_PATH_NOT_FOUND},
        {"bare name of a port nobody made", "COM9", OPEN_EXISTING, STATUS_SUCCESS, ERROR_FILE_NOT_FOUND},
        {"bare name above COM9", "COM10", OPEN_EXISTING, STATUS_SUCCESS, ERROR_PATH_NOT_FOUND},
        {"bare COM0", "COM0", OPEN_EXISTING, STATUS_SUCCESS, ERROR_PATH_NOT_FOUND},
        {"empty device name", "\\\\.\\", OPEN_EXISTING, STATUS_SUCCESS, ERROR_INVALID_NAME},
        {"no such disposition", "\\\\.\\COM5", 0, STATUS_SUCCESS, ERROR_INVALID_PARAMETER},
        {"driver refuses", "\\\\.\\COM5", OPEN_EXISTING, STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        {"driver finds no pipe", "\\\\.\\COM5\\PIPE09", OPEN_EXISTING, STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        RunOnMachine([&] {
            TestDevice device;
            device.createStatus = test.createStatus;
            HANDLE handle = CreateFile(test.path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, test.disposition, 0,
                                       nullptr);
            EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), test.error);
            // A failed open never sends a close, even when the driver saw the create, and leaves
            // no file object behind.
            EXPECT_EQ(device.seen.count(IRP_MJ_CLOSE), 0);
            EXPECT_EQ(sim::IoManager::Of(sim::Machine::Current()).LiveFileObjects(), 0u);
        });
    }
}

// COM1 to COM9 open without the "\\.\" prefix, in any case, as on Windows.
TEST(Win32Files, ABareComNameOpensThePort)
{
    // Three spellings of one name, to show the match ignores case.
    for (const char* path : {"COM5", "com5", "Com5"}) {
        SCOPED_TRACE(path);
        RunOnMachine([&] {
            TestDevice device;
            HANDLE port = CreateFile(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(port, INVALID_HANDLE_VALUE);
            // Exactly one create reaches the driver, with an empty file name as for a prefixed
            // open.
            EXPECT_EQ(device.seen.count(IRP_MJ_CREATE), 1);
            EXPECT_EQ(device.seen.fileName, u"");
            EXPECT_TRUE(CloseHandle(port));
        });
    }
}

TEST(Win32Files, AnInterfacePathWithAPipeNameReachesTheDriverAsTheFileName)
{
    RunOnMachine([] {
        TestDevice device;
        // The text after the interface path reaches the driver as the file name, keeping its
        // leading backslash.
        HANDLE pipe = CreateFile(std::string(kInterfacePath) + "\\PIPE01", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                 0, nullptr);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        EXPECT_EQ(device.seen.fileName, u"\\PIPE01");
        EXPECT_TRUE(CloseHandle(pipe));
    });
}

TEST(Win32Files, AnExclusiveDeviceRefusesASecondHandleUntilTheFirstIsClosed)
{
    RunOnMachine([] {
        // The second argument, true here, makes the device exclusive, as the test name says.
        TestDevice device(DO_BUFFERED_IO, true);
        HANDLE first = OpenPort();
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        // While the first handle is open, a second open fails with ERROR_ACCESS_DENIED; once it is
        // closed, a new open succeeds.
        EXPECT_EQ(OpenPort(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(CloseHandle(first));
        HANDLE second = OpenPort();
        EXPECT_NE(second, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(CloseHandle(second));
    });
}

TEST(Win32Files, TransfersNeedTheAccessTheHandleWasOpenedWith)
{
    RunOnMachine([] {
        TestDevice device;
        HANDLE writeOnly = OpenPort(false, GENERIC_WRITE);
        ASSERT_NE(writeOnly, INVALID_HANDLE_VALUE);
        char buffer[4];
        EXPECT_FALSE(ReadFile(writeOnly, buffer, sizeof(buffer), nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        // kReadAccessCode is a control code that needs read access, so a write-only handle is
        // refused before the driver is called.
        EXPECT_FALSE(DeviceIoControl(writeOnly, kReadAccessCode, nullptr, 0, nullptr, 0, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(WriteFile(writeOnly, "x", 1, nullptr, nullptr));
        // Neither refused request reached the driver.
        EXPECT_EQ(device.seen.count(IRP_MJ_READ) + device.seen.count(IRP_MJ_DEVICE_CONTROL), 0);
        EXPECT_TRUE(CloseHandle(writeOnly));

        HANDLE readOnly = OpenPort(false, GENERIC_READ);
        EXPECT_FALSE(WriteFile(readOnly, "x", 1, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        // A flush needs write access just as a write does.
        EXPECT_FALSE(FlushFileBuffers(readOnly));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(CloseHandle(readOnly));
    });
}

TEST(Win32Files, ASynchronousReadWaitsForTheDriverInVirtualTime)
{
    RunOnMachine([] {
        TestDevice device;
        HANDLE port = OpenPort();
        // The driver holds the read and completes it 25 ms later, so the synchronous ReadFile
        // returns only at 25.
        device.DeliverAfter(25, "late");
        char buffer[8] = {};
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(port, buffer, sizeof(buffer), &read, nullptr));
        EXPECT_EQ(NowMs(), 25);
        EXPECT_EQ(std::string(buffer, read), "late");
        EXPECT_TRUE(CloseHandle(port));
    });
}

// The reader thread blocks in ReadFile at 0 ms. Data arrives 40 ms after the main thread's 1 ms
// sleep, so the write, held back until the read ends, goes out at 41.
TEST(Win32Files, CallsOnASynchronousHandleRunOneAtATime)
{
    RunOnMachine([] {
        TestDevice device;
        HANDLE port = OpenPort();
        LONGLONG readEndedMs = -1;
        KEVENT readerDone;
        KeInitializeEvent(&readerDone, NotificationEvent, FALSE);
        sim::Machine::Current().CreateThread("reader", [&] {
            char buffer[8];
            DWORD read = 0;
            EXPECT_TRUE(ReadFile(port, buffer, sizeof(buffer), &read, nullptr));
            readEndedMs = NowMs();
            KeSetEvent(&readerDone, 0, FALSE);
        });
        SleepMs(1);  // the reader's request is now with the driver
        ASSERT_EQ(device.pendingReads.size(), 1u);
        device.DeliverAfter(40, "data");
        // The write waits its turn behind the reader's read, on the same synchronous handle.
        EXPECT_TRUE(WriteFile(port, "w", 1, nullptr, nullptr));
        // The write went out only after the read had ended.
        EXPECT_EQ(NowMs(), 41);
        EXPECT_EQ(device.seen.written, "w");
        KeWaitForSingleObject(&readerDone, Executive, KernelMode, FALSE, nullptr);
        // The read ended at 41, the same virtual time the write could start.
        EXPECT_EQ(readEndedMs, 41);
        EXPECT_TRUE(CloseHandle(port));
    });
}

TEST(Win32Files, ANullBufferWithALengthIsRefusedBeforeTheDriverSeesIt)
{
    RunOnMachine([] {
        TestDevice device;
        HANDLE port = OpenPort();
        // A null buffer with a nonzero length fails with ERROR_NOACCESS before any request is
        // built.
        EXPECT_FALSE(ReadFile(port, nullptr, 4, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
        EXPECT_FALSE(DeviceIoControl(port, kBufferedCode, nullptr, 4, nullptr, 0, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
        EXPECT_EQ(device.seen.count(IRP_MJ_READ) + device.seen.count(IRP_MJ_DEVICE_CONTROL), 0);
        // An empty transfer needs no buffer.
        EXPECT_TRUE(WriteFile(port, nullptr, 0, nullptr, nullptr));
        EXPECT_TRUE(CloseHandle(port));
    });
}
