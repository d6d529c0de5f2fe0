// Requests the application API sends for a file: allocation for the top of
// the file's device stack, the buffers each transfer method asks for, sending,
// waiting, and what the API function reports afterwards.
#pragma once

#include "open_file.h"
#include "win32/types.h"

namespace win32::detail {

struct FileRequest {
    PIRP irp = nullptr;
    PIO_STACK_LOCATION location = nullptr;  // the one the top driver sees
    PDEVICE_OBJECT target = nullptr;
};

// A request owned by the I/O manager for the top of the file's stack, with the
// major function set. STATUS_INSUFFICIENT_RESOURCES when none can be had.
NTSTATUS AllocateFileRequest(OpenFile& file, UCHAR majorFunction, FileRequest* request);
// A system buffer of `length` bytes (none for 0), starting with a copy of the
// input; IRP_BUFFERED_IO and IRP_DEALLOCATE_BUFFER, plus IRP_INPUT_OPERATION
// when `copyBack`, so the I/O manager copies Information bytes to UserBuffer.
NTSTATUS AttachSystemBuffer(PIRP irp, ULONG length, const void* input, ULONG inputLength, bool copyBack);
// A locked MDL describing the caller's buffer.
NTSTATUS AttachLockedMdl(PIRP irp, PVOID buffer, ULONG length, LOCK_OPERATION operation);
// Frees a request that was never sent, with what was attached to it.
void DiscardFileRequest(PIRP irp);

// Sends the request. A waiting call returns the final status and fills
// *ioStatus; otherwise the status is what the driver's dispatch returned. With
// an OVERLAPPED, its Internal and InternalHigh receive the outcome when the
// request ends, before its hEvent is set. An invalid hEvent fails with
// STATUS_INVALID_HANDLE and the request is not sent.
NTSTATUS IssueFileRequest(FileCall& call, const FileRequest& request, LPOVERLAPPED overlapped, bool wait,
                          IO_STATUS_BLOCK* ioStatus);

// Whether a call on this file with this OVERLAPPED waits for its request.
inline bool CallWaits(const OpenFile& file, LPOVERLAPPED overlapped)
{
    return file.synchronous || overlapped == nullptr;
}

// The result of a read, write or device-control call as kernel32 reports it:
// success (bytes set), a warning (bytes set, FALSE), an error, or
// ERROR_IO_PENDING for an overlapped call still in the driver's hands. A read
// that waited and met the end of the file succeeds with no bytes.
BOOL ReportTransfer(NTSTATUS status, const IO_STATUS_BLOCK& ioStatus, bool waited, LPOVERLAPPED overlapped,
                    LPDWORD bytes, bool endOfFileSucceeds);

BOOL FailWithStatus(NTSTATUS status);

}  // namespace win32::detail
