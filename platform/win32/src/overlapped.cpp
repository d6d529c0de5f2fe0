// The outcome of overlapped operations, and their cancellation.
#include "handle_table.h"
#include "open_file.h"
#include "request.h"
#include "sim/iomanager.h"
#include "sim/machine.h"
#include "sim/verifier.h"
#include "win32/errors.h"
#include "win32/events.h"
#include "win32/files.h"

#include <vector>

namespace win32 {
namespace {

// What GetOverlappedResult waits on: the operation's event, or else the file,
// which is signalled whenever one of its requests ends.
bool WaitForOverlapped(HANDLE file, LPOVERLAPPED overlapped)
{
    const HANDLE waitOn = overlapped->hEvent != nullptr ? overlapped->hEvent : file;
    return WaitForSingleObject(waitOn, INFINITE) == WAIT_OBJECT_0;
}

}  // namespace

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    sim::RequireIrqlAtMost("GetOverlappedResult", PASSIVE_LEVEL);
    if (!HasOverlappedIoCompleted(lpOverlapped)) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        if (!WaitForOverlapped(hFile, lpOverlapped)) {
            return FALSE;  // the wait set the error
        }
    }
    if (lpNumberOfBytesTransferred != nullptr) {
        *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    }
    const auto status = static_cast<NTSTATUS>(static_cast<ULONG>(lpOverlapped->Internal));
    return NT_SUCCESS(status) ? TRUE : detail::FailWithStatus(status);
}

BOOL CancelIo(HANDLE hFile)
{
    sim::RequireIrqlAtMost("CancelIo", PASSIVE_LEVEL);
    std::shared_ptr<detail::OpenFile> file = detail::FindFile(hFile);
    if (file == nullptr) {
        return FALSE;
    }
    sim::Machine& machine = sim::Machine::Current();
    sim::IoManager& io = sim::IoManager::Of(machine);
    const sim::Activity* self = machine.CurrentActivity();
    // Each request is held before the first cancel: a driver may complete any
    // of them on another processor while IoCancelIrp is working on it, and
    // the I/O manager must not free it under the canceller.
    std::vector<PIRP> mine;
    for (const auto& [irp, thread] : file->inFlight) {
        if (thread == self) {
            io.HoldIrp(irp);
            mine.push_back(irp);
        }
    }
    for (PIRP irp : mine) {
        IoCancelIrp(irp);
        io.UnholdIrp(irp);
    }
    return TRUE;
}

}  // namespace win32
