// An application reaches the driver through its device interface: it finds
// the interface, opens a pipe by name, sends pipe requests and closes again.
#include "udv_test_bench.h"

#include "win32/windows.h"

using namespace simtest;
using namespace udvtest;

namespace {

// Opens for reading and writing with a share mode of 0 and only an existing path, so a second open
// of the same pipe name meets the driver's own refusal rather than a create; a failure comes back
// as INVALID_HANDLE_VALUE.
HANDLE OpenPath(const std::string& path)
{
    return win32::CreateFile(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr, win32::OPEN_EXISTING, 0,
                             nullptr);
}

}  // namespace

TEST(Application, OpensAPipeThroughTheInterfaceAndHoldsItUntilItCloses)
{
    RunOnMachine([] {
        UdvBench bench;
        bench.Plug(MakeDevice(SerialConfiguration()));
        const std::vector<std::string> interfaces = win32::EnumerateDeviceInterfaces(GUID_DEVINTERFACE_ZEVUSB);
        ASSERT_EQ(interfaces.size(), 1u);

        HANDLE pipe = OpenPath(interfaces[0] + "\\PIPE00");
        ASSERT_NE(pipe, win32::INVALID_HANDLE_VALUE);
        // EA81 names endpoint 0x81, the pipe PIPE00 already holds, so this second open while
        // PIPE00 is still open must fail, and with ERROR_INVALID_HANDLE.
        EXPECT_EQ(OpenPath(interfaces[0] + "\\EA81"), win32::INVALID_HANDLE_VALUE) << "the same pipe";
        EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_HANDLE);
        EXPECT_EQ(OpenPath(interfaces[0] + "\\PIPE03"), win32::INVALID_HANDLE_VALUE) << "no such pipe";

        // Seeded with 0xFFFF so the check below proves the call wrote a count of zero rather than
        // leaving the variable alone.
        win32::DWORD returned = 0xFFFF;
        EXPECT_TRUE(win32::DeviceIoControl(pipe, IOCTL_ZEVUSB_ABORT_PIPE, nullptr, 0, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(returned, 0u);
        EXPECT_TRUE(win32::DeviceIoControl(pipe, IOCTL_ZEVUSB_RESET_PIPE, nullptr, 0, nullptr, 0, &returned, nullptr));
        EXPECT_TRUE(win32::CloseHandle(pipe));

        // Once PIPE00 is closed, the same endpoint can be opened again under its other name.
        HANDLE again = OpenPath(interfaces[0] + "\\EA81");
        EXPECT_NE(again, win32::INVALID_HANDLE_VALUE);
        EXPECT_TRUE(win32::CloseHandle(again));
        // A count of 1 means every open, request and close above has given back its reference.
        EXPECT_EQ(bench.Extension()->OutstandingIo, 1);
        bench.host.Unplug(1);
    });
}
