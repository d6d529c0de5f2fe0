// DeviceIoControl in the four transfer methods, warnings and errors.
#include "test_device.h"

using namespace simtest;
using namespace w32test;
using namespace win32;

TEST(Win32DeviceControl, EachMethodHandsTheBuffersOverAsTheIoManagerDoes)
{
    // What the driver is expected to see for a transfer method.
    struct Case {
        const char* name;
        ULONG code;
        bool systemBuffer;
        bool mdl;
        bool callerInput;   // Type3InputBuffer is the caller's input
        bool callerOutput;  // UserBuffer is the caller's output
    };
    // Buffered hands the driver a system buffer and the caller's output as UserBuffer; the direct
    // methods give a system buffer and an MDL; neither hands over the caller's own pointers.
    const Case cases[] = {
        {"buffered", kBufferedCode, true, false, false, true},
        {"in direct", kInDirectCode, true, true, false, false},
        {"out direct", kOutDirectCode, true, true, false, false},
        {"neither", kNeitherCode, false, false, true, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        RunOnMachine([&] {
            TestDevice device;
            HANDLE port = OpenPort();
            UCHAR input[3] = {10, 20, 30};
            // Six bytes but a length of 4, so the last two staying zero show nothing is written
            // past the length given.
            UCHAR output[6] = {0, 0, 0, 0, 0, 0};
            DWORD returned = 0;
            EXPECT_TRUE(DeviceIoControl(port, test.code, input, sizeof(input), output, 4, &returned, nullptr));
            EXPECT_EQ(returned, 4u);
            // The test device writes each input byte plus one, then a zero fourth byte.
            const std::vector<UCHAR> expected = {11, 21, 31, 0, 0, 0};
            EXPECT_EQ(std::vector<UCHAR>(output, output + 6), expected);
            // The driver sees the caller's lengths, not the buffers' sizes.
            EXPECT_EQ(device.seen.inputLength, 3u);
            EXPECT_EQ(device.seen.outputLength, 4u);
            EXPECT_EQ(device.seen.systemBuffer, test.systemBuffer);
            EXPECT_EQ(device.seen.mdl, test.mdl);
            // Compared by pointer identity: the driver must get the caller's buffer itself only
            // under the neither method.
            EXPECT_EQ(device.seen.type3InputBuffer == input, test.callerInput);
            EXPECT_EQ(device.seen.userBuffer == output, test.callerOutput);
            EXPECT_TRUE(CloseHandle(port));
        });
    }
}

TEST(Win32DeviceControl, BufferedOutputIsCopiedBackOnlyAsFarAsInformation)
{
    RunOnMachine([] {
        TestDevice device;
        HANDLE port = OpenPort();
        // The system buffer is as long as the longer of the two; the driver
        // reports two bytes, so only two reach the caller.
        UCHAR input[2] = {1, 2};
        // Filled with 0xEE so output[2] left as 0xEE proves the copy back stopped at two bytes.
        UCHAR output[8];
        std::memset(output, 0xEE, sizeof(output));
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(port, kBufferedCode, input, sizeof(input), output, 2, &returned, nullptr));
        EXPECT_EQ(returned, 2u);
        // Input 1 and 2 come back plus one.
        EXPECT_EQ(output[0], 2);
        EXPECT_EQ(output[1], 3);
        EXPECT_EQ(output[2], 0xEE);
        EXPECT_TRUE(CloseHandle(port));
    });
}

TEST(Win32DeviceControl, AWarningFailsTheCallButStillReturnsTheData)
{
    RunOnMachine([] {
        TestDevice device;
        HANDLE port = OpenPort();
        UCHAR input[4] = {1, 2, 3, 4};
        UCHAR output[4] = {};
        DWORD returned = 0;
        // The overflow code completes with a warning: the call returns FALSE, yet the count and
        // the data still reach the caller.
        EXPECT_FALSE(DeviceIoControl(port, kOverflowCode, input, sizeof(input), output, sizeof(output), &returned,
                                     nullptr));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(returned, 4u);
        // The fourth input byte, 4, comes back plus one.
        EXPECT_EQ(output[3], 5);
        EXPECT_TRUE(CloseHandle(port));
    });
}

TEST(Win32DeviceControl, AnOverlappedControlThatCompletesAtOnceReportsItsBytes)
{
    RunOnMachine([] {
        TestDevice device;
        // An overlapped handle, with no event in the OVERLAPPED.
        HANDLE port = OpenPort(true);
        OVERLAPPED overlapped{};
        UCHAR input[2] = {7, 8};
        UCHAR output[2] = {};
        DWORD returned = 0;
        // Completing at once returns TRUE rather than pending with ERROR_IO_PENDING.
        EXPECT_TRUE(DeviceIoControl(port, kOutDirectCode, input, 2, output, 2, &returned, &overlapped));
        EXPECT_EQ(returned, 2u);
        EXPECT_EQ(output[1], 9);
        // InternalHigh holds the byte count of the completed request.
        EXPECT_EQ(overlapped.InternalHigh, 2u);
        EXPECT_TRUE(CloseHandle(port));
    });
}

TEST(Win32DeviceControl, DriverStatusesBecomeWin32Errors)
{
    struct Case {
        NTSTATUS status;
        DWORD error;
    };
    // The last case, a status none of the others name, expects ERROR_MR_MID_NOT_FOUND.
    const Case cases[] = {
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
        {STATUS_DEVICE_BUSY, ERROR_BUSY},
        {STATUS_POWER_STATE_INVALID, ERROR_NOT_READY},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {static_cast<NTSTATUS>(0xC0001234u), ERROR_MR_MID_NOT_FOUND},
    };
    RunOnMachine([&] {
        TestDevice device;
        HANDLE port = OpenPort();
        for (const Case& test : cases) {
            NTSTATUS status = test.status;
            // kFailCode completes with the status it is given as input; no output buffer or count
            // is passed.
            EXPECT_FALSE(DeviceIoControl(port, kFailCode, &status, sizeof(status), nullptr, 0, nullptr, nullptr))
                << NtStatusName(test.status);
            EXPECT_EQ(GetLastError(), test.error) << NtStatusName(test.status);
            // RtlNtStatusToDosError must agree with the error DeviceIoControl set.
            EXPECT_EQ(RtlNtStatusToDosError(test.status), test.error);
        }
        EXPECT_TRUE(CloseHandle(port));
    });
}

TEST(Win32DeviceControl, SuccessAndNotFoundStatusesTranslateAsOnWindows)
{
    RunOnMachine([] {
        // These include non-error statuses: success, pending and the buffer-overflow warning.
        EXPECT_EQ(RtlNtStatusToDosError(STATUS_SUCCESS), ERROR_SUCCESS);
        EXPECT_EQ(RtlNtStatusToDosError(STATUS_PENDING), ERROR_IO_PENDING);
        EXPECT_EQ(RtlNtStatusToDosError(STATUS_BUFFER_OVERFLOW), ERROR_MORE_DATA);
        // Two different statuses both map to ERROR_FILE_NOT_FOUND.
        EXPECT_EQ(RtlNtStatusToDosError(STATUS_OBJECT_NAME_NOT_FOUND), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(RtlNtStatusToDosError(STATUS_NO_SUCH_DEVICE), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(RtlNtStatusToDosError(STATUS_OBJECT_PATH_NOT_FOUND), ERROR_PATH_NOT_FOUND);
        EXPECT_EQ(RtlNtStatusToDosError(STATUS_END_OF_FILE), ERROR_HANDLE_EOF);
    });
}
