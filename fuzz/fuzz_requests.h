// An application's requests as the fuzz targets send them: device-control
// requests whose buffers are exactly as long as the application says, so a
// driver that reads or writes past either is a sanitizer report. A request
// the driver still holds after a second of virtual time is cancelled; one
// that the cancel does not end leaves the machine deadlocked, which stops it.
#pragma once

#include "win32/windows.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <vector>

namespace zevfuzz {

constexpr std::size_t kMaxBuffer = 1024;

// Waits for the overlapped operation, cancelling it when it takes too long.
inline void WaitOrCancel(HANDLE file, win32::OVERLAPPED& overlapped)
{
    if (win32::WaitForSingleObject(overlapped.hEvent, 1000) == win32::WAIT_TIMEOUT) {
        win32::CancelIo(file);
    }
    win32::DWORD bytes = 0;
    win32::GetOverlappedResult(file, &overlapped, &bytes, TRUE);
}

// One device-control request with `code`, its input bytes and output length
// (and whether either buffer is absent) from the input.
inline void SendControl(HANDLE file, ULONG code, FuzzedDataProvider& input)
{
    std::vector<UCHAR> in = input.ConsumeBytes<UCHAR>(input.ConsumeIntegralInRange<std::size_t>(0, kMaxBuffer));
    std::vector<UCHAR> out(input.ConsumeIntegralInRange<std::size_t>(0, kMaxBuffer));
    const bool nullIn = input.ConsumeBool();
    const bool nullOut = input.ConsumeBool();
    win32::OVERLAPPED overlapped{};
    overlapped.hEvent = win32::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    win32::DeviceIoControl(file, code, nullIn ? nullptr : in.data(), static_cast<win32::DWORD>(in.size()),
                           nullOut ? nullptr : out.data(), static_cast<win32::DWORD>(out.size()), nullptr,
                           &overlapped);
    WaitOrCancel(file, overlapped);
    win32::CloseHandle(overlapped.hEvent);
}

}  // namespace zevfuzz
