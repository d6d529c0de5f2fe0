// ReadFile, WriteFile and FlushFileBuffers: the transfer reaches the driver
// the way its device asks for, in a system buffer (DO_BUFFERED_IO), through a
// locked MDL (DO_DIRECT_IO), or at the caller's own address.
#include "request.h"
#include "sim/verifier.h"
#include "win32/errors.h"
#include "win32/files.h"

namespace win32 {
namespace {

using detail::FileCall;
using detail::FileRequest;

NTSTATUS AttachTransferBuffer(const FileRequest& request, bool read, PVOID buffer, ULONG length)
{
    PIRP irp = request.irp;
    irp->UserBuffer = buffer;
    if (length == 0) {
        return STATUS_SUCCESS;  // no buffer and no MDL, as for any empty transfer
    }
    if ((request.target->Flags & DO_BUFFERED_IO) != 0) {
        return detail::AttachSystemBuffer(irp, length, read ? nullptr : buffer, read ? 0 : length, read);
    }
    if ((request.target->Flags & DO_DIRECT_IO) != 0) {
        // A read writes into the caller's pages, a write reads from them.
        return detail::AttachLockedMdl(irp, buffer, length, read ? IoWriteAccess : IoReadAccess);
    }
    return STATUS_SUCCESS;
}

NTSTATUS BuildTransfer(detail::OpenFile& file, bool read, PVOID buffer, ULONG length, LPOVERLAPPED overlapped,
                       FileRequest* request)
{
    if (length != 0 && buffer == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (!(read ? file.file->ReadAccess : file.file->WriteAccess)) {
        return STATUS_ACCESS_DENIED;
    }
    NTSTATUS status = detail::AllocateFileRequest(file, read ? IRP_MJ_READ : IRP_MJ_WRITE, request);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    request->irp->Flags = read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
    // Read and Write parameters share one layout.
    request->location->Parameters.Read.Length = length;
    request->location->Parameters.Read.Key = 0;
    request->location->Parameters.Read.ByteOffset.QuadPart =
        overlapped != nullptr ? (static_cast<LONGLONG>(overlapped->OffsetHigh) << 32) | overlapped->Offset : 0;
    status = AttachTransferBuffer(*request, read, buffer, length);
    if (!NT_SUCCESS(status)) {
        detail::DiscardFileRequest(request->irp);
    }
    return status;
}

BOOL Transfer(HANDLE handle, bool read, PVOID buffer, DWORD length, LPDWORD bytes, LPOVERLAPPED overlapped)
{
    if (bytes != nullptr) {
        *bytes = 0;
    }
    std::shared_ptr<detail::OpenFile> file = detail::FindFile(handle);
    if (file == nullptr) {
        return FALSE;
    }
    FileCall call(file);
    FileRequest request;
    const NTSTATUS built = BuildTransfer(call.File(), read, buffer, length, overlapped, &request);
    if (!NT_SUCCESS(built)) {
        return detail::FailWithStatus(built);
    }
    const bool wait = detail::CallWaits(call.File(), overlapped);
    IO_STATUS_BLOCK ioStatus{};
    const NTSTATUS status = detail::IssueFileRequest(call, request, overlapped, wait, &ioStatus);
    return detail::ReportTransfer(status, ioStatus, wait, overlapped, bytes, read);
}

}  // namespace

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped)
{
    sim::RequireIrqlAtMost("ReadFile", PASSIVE_LEVEL);
    return Transfer(hFile, true, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    sim::RequireIrqlAtMost("WriteFile", PASSIVE_LEVEL);
    // The driver of a device without buffered or direct I/O gets the address
    // as it is; it must not write through it.
    return Transfer(hFile, false, const_cast<LPVOID>(lpBuffer), nNumberOfBytesToWrite, lpNumberOfBytesWritten,
                    lpOverlapped);
}

BOOL FlushFileBuffers(HANDLE hFile)
{
    sim::RequireIrqlAtMost("FlushFileBuffers", PASSIVE_LEVEL);
    std::shared_ptr<detail::OpenFile> file = detail::FindFile(hFile);
    if (file == nullptr) {
        return FALSE;
    }
    FileCall call(file);
    if (!call.File().file->WriteAccess) {
        return detail::FailWithStatus(STATUS_ACCESS_DENIED);
    }
    FileRequest request;
    const NTSTATUS built = detail::AllocateFileRequest(call.File(), IRP_MJ_FLUSH_BUFFERS, &request);
    if (!NT_SUCCESS(built)) {
        return detail::FailWithStatus(built);
    }
    IO_STATUS_BLOCK ioStatus{};
    const NTSTATUS status = detail::IssueFileRequest(call, request, nullptr, true, &ioStatus);
    return NT_SUCCESS(status) ? TRUE : detail::FailWithStatus(status);
}

}  // namespace win32
