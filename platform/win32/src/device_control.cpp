// DeviceIoControl: the buffers go to the driver as the control code's
// transfer method says, as the I/O manager hands them over.
//
//   METHOD_BUFFERED    one system buffer of max(in, out) bytes holding the
//                      input; Information bytes of it are copied back to the
//                      output buffer when the request ends.
//   METHOD_IN_DIRECT   input in a system buffer; the output buffer described
//   METHOD_OUT_DIRECT  by a locked MDL (the driver reads it for IN_DIRECT and
//                      writes it for OUT_DIRECT).
//   METHOD_NEITHER     the caller's addresses: Type3InputBuffer and UserBuffer.
#include "kernel/ioctl.h"
#include "request.h"
#include "sim/verifier.h"
#include "win32/errors.h"
#include "win32/files.h"

#include <algorithm>

namespace win32 {
namespace {

using detail::FileRequest;

// The access a control code demands of the handle.
NTSTATUS CheckAccess(const FILE_OBJECT& file, ULONG code)
{
    const ULONG required = (code >> 14) & 3;
    if ((required & FILE_READ_ACCESS) != 0 && !file.ReadAccess) {
        return STATUS_ACCESS_DENIED;
    }
    if ((required & FILE_WRITE_ACCESS) != 0 && !file.WriteAccess) {
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS AttachControlBuffers(const FileRequest& request, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                              ULONG outputLength)
{
    PIRP irp = request.irp;
    switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED:
        irp->UserBuffer = output;
        return detail::AttachSystemBuffer(irp, std::max(inputLength, outputLength), input, inputLength,
                                          outputLength != 0);
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: {
        const NTSTATUS status = detail::AttachSystemBuffer(irp, inputLength, input, inputLength, false);
        if (!NT_SUCCESS(status) || outputLength == 0) {
            return status;
        }
        const bool driverReads = METHOD_FROM_CTL_CODE(code) == METHOD_IN_DIRECT;
        return detail::AttachLockedMdl(irp, output, outputLength, driverReads ? IoReadAccess : IoWriteAccess);
    }
    default:
        request.location->Parameters.DeviceIoControl.Type3InputBuffer = input;
        irp->UserBuffer = output;
        return STATUS_SUCCESS;
    }
}

NTSTATUS BuildControl(detail::OpenFile& file, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                      ULONG outputLength, FileRequest* request)
{
    // The I/O manager touches both buffers for every method but the last.
    if (METHOD_FROM_CTL_CODE(code) != METHOD_NEITHER &&
        ((inputLength != 0 && input == nullptr) || (outputLength != 0 && output == nullptr))) {
        return STATUS_ACCESS_VIOLATION;
    }
    NTSTATUS status = CheckAccess(*file.file, code);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = detail::AllocateFileRequest(file, IRP_MJ_DEVICE_CONTROL, request);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto& parameters = request->location->Parameters.DeviceIoControl;
    parameters.IoControlCode = code;
    parameters.InputBufferLength = inputLength;
    parameters.OutputBufferLength = outputLength;
    parameters.Type3InputBuffer = nullptr;
    status = AttachControlBuffers(*request, code, input, inputLength, output, outputLength);
    if (!NT_SUCCESS(status)) {
        detail::DiscardFileRequest(request->irp);
    }
    return status;
}

}  // namespace

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    sim::RequireIrqlAtMost("DeviceIoControl", PASSIVE_LEVEL);
    if (lpBytesReturned != nullptr) {
        *lpBytesReturned = 0;
    }
    std::shared_ptr<detail::OpenFile> file = detail::FindFile(hDevice);
    if (file == nullptr) {
        return FALSE;
    }
    detail::FileCall call(file);
    FileRequest request;
    const NTSTATUS built = BuildControl(call.File(), dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                        nOutBufferSize, &request);
    if (!NT_SUCCESS(built)) {
        return detail::FailWithStatus(built);
    }
    const bool wait = detail::CallWaits(call.File(), lpOverlapped);
    IO_STATUS_BLOCK ioStatus{};
    const NTSTATUS status = detail::IssueFileRequest(call, request, lpOverlapped, wait, &ioStatus);
    return detail::ReportTransfer(status, ioStatus, wait, lpOverlapped, lpBytesReturned, false);
}

}  // namespace win32
