// An application of the driver, through the Win32-style API: handles on the
// device interface (with a pipe name after it), device-control requests,
// reads and writes, overlapped or waited for. Each outcome carries the
// status the driver completed the request with, which the OVERLAPPED keeps.
#pragma once

#include "udv_test_bench.h"

#include "win32/windows.h"

#include <memory>
#include <string>

namespace udvtest {

struct AppOutcome {
    NTSTATUS status;
    ULONG bytes;
};

// The path of the one zevusbdv device's interface.
inline std::string InterfacePath()
{
    const std::vector<std::string> interfaces = win32::EnumerateDeviceInterfaces(GUID_DEVINTERFACE_ZEVUSB);
    EXPECT_EQ(interfaces.size(), 1u);
    return interfaces.empty() ? std::string() : interfaces[0];
}

// Opens `name` ("\PIPE00", or "" for the device itself) for overlapped I/O.
inline HANDLE OpenOverlapped(const std::string& name)
{
    HANDLE file = win32::CreateFile(InterfacePath() + name, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr,
                                    win32::OPEN_EXISTING, win32::FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(file, win32::INVALID_HANDLE_VALUE) << name;
    return file;
}

// One overlapped operation with an event of its own. It stays where it is
// while the driver holds the operation.
class Overlapped {
public:
    Overlapped() : event_(win32::CreateEvent(nullptr, TRUE, FALSE, nullptr)) { overlapped_.hEvent = event_; }
    ~Overlapped() { win32::CloseHandle(event_); }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;

    win32::LPOVERLAPPED Get() { return &overlapped_; }
    bool Done() const { return win32::HasOverlappedIoCompleted(&overlapped_); }
    // Waits for the end of the operation.
    AppOutcome Wait(HANDLE file)
    {
        win32::DWORD bytes = 0;
        win32::GetOverlappedResult(file, &overlapped_, &bytes, TRUE);
        return Outcome();
    }
    AppOutcome Outcome() const
    {
        return {static_cast<NTSTATUS>(static_cast<ULONG>(overlapped_.Internal)),
                static_cast<ULONG>(overlapped_.InternalHigh)};
    }

private:
    HANDLE event_;
    win32::OVERLAPPED overlapped_{};
};

inline void StartControl(HANDLE file, Overlapped& operation, ULONG code, const void* in, ULONG inLength, void* out,
                         ULONG outLength)
{
    win32::DeviceIoControl(file, code, const_cast<void*>(in), inLength, out, outLength, nullptr, operation.Get());
}

// A device-control request, waited for.
inline AppOutcome Control(HANDLE file, ULONG code, const void* in = nullptr, ULONG inLength = 0, void* out = nullptr,
                          ULONG outLength = 0)
{
    Overlapped operation;
    StartControl(file, operation, code, in, inLength, out, outLength);
    return operation.Wait(file);
}

inline void StartRead(HANDLE file, Overlapped& operation, void* buffer, ULONG length)
{
    win32::ReadFile(file, buffer, length, nullptr, operation.Get());
}

}  // namespace udvtest
