// Files on devices: open and close, reads and writes with and without
// OVERLAPPED, device control, flush and cancellation. Paths are the forms
// applications use for devices: "\\.\COM5", "\\?\<interface path>\PIPE00".
//
// A handle opened without FILE_FLAG_OVERLAPPED is synchronous: every call on
// it waits for its request, and its calls run one at a time (a second thread's
// call waits for the first to end, CloseHandle included). On an overlapped
// handle a call with an OVERLAPPED returns FALSE with ERROR_IO_PENDING while
// the driver still holds the request; a call without one waits.
#pragma once

#include "win32/types.h"

#include <string>

namespace win32 {

HANDLE CreateFile(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                  LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                  DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
HANDLE CreateFile(const std::string& fileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                  LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                  DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Closes a file or event handle. For a file the driver sees IRP_MJ_CLEANUP
// now and IRP_MJ_CLOSE once the last request on the file has ended; what the
// driver answers to either does not change the result.
BOOL CloseHandle(HANDLE hObject);

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
// Always waits, also on an overlapped handle.
BOOL FlushFileBuffers(HANDLE hFile);

// The outcome of an overlapped operation; with bWait, waits for its end on
// hEvent (or on the file when hEvent is NULL).
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait);

// Cancels the requests the calling thread has pending on the handle, as on
// Windows 2000, where cancellation is per thread: requests another thread
// issued on the same handle go on.
BOOL CancelIo(HANDLE hFile);

}  // namespace win32
