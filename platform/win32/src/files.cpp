// CreateFile and CloseHandle.
#include "handle_table.h"
#include "open_file.h"
#include "paths.h"
#include "request.h"
#include "sim/io_open.h"
#include "sim/verifier.h"
#include "win32/errors.h"
#include "win32/files.h"

namespace win32 {
namespace {

// An unknown disposition returns false, and CreateFile then fails with STATUS_INVALID_PARAMETER.
bool NtDisposition(DWORD disposition, ULONG* ntDisposition)
{
    switch (disposition) {
    case CREATE_NEW:
        *ntDisposition = FILE_CREATE;
        return true;
    case CREATE_ALWAYS:
        *ntDisposition = FILE_OVERWRITE_IF;
        return true;
    case OPEN_EXISTING:
        *ntDisposition = FILE_OPEN;
        return true;
    case OPEN_ALWAYS:
        *ntDisposition = FILE_OPEN_IF;
        return true;
    case TRUNCATE_EXISTING:
        *ntDisposition = FILE_OVERWRITE;
        return true;
    default:
        return false;
    }
}

// The generic rights mapped to a file's specific ones; specific rights pass.
ACCESS_MASK FileAccess(DWORD desiredAccess)
{
    // Only the low 16 bits pass unchanged; generic and standard rights above them are dropped, and
    // the generic ones are first mapped. GENERIC_READ | GENERIC_WRITE, for instance, gives
    // FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA.
    ACCESS_MASK access = desiredAccess & 0x0000FFFF;
    if ((desiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0) {
        access |= FILE_READ_DATA;
    }
    if ((desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0) {
        access |= FILE_WRITE_DATA | FILE_APPEND_DATA;
    }
    return access;
}

// Passes the status to FailWithStatus, drops its result, and returns the value CreateFile gives on
// failure.
HANDLE FailOpen(NTSTATUS status)
{
    detail::FailWithStatus(status);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

HANDLE CreateFile(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                  LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                  DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    UNREFERENCED_PARAMETER(lpSecurityAttributes);
    UNREFERENCED_PARAMETER(hTemplateFile);  // ignored when a device is opened
    sim::RequireIrqlAtMost("CreateFile", PASSIVE_LEVEL);
    sim::OpenParameters parameters;
    if (lpFileName == nullptr || !NtDisposition(dwCreationDisposition, &parameters.disposition)) {
        return FailOpen(STATUS_INVALID_PARAMETER);
    }
    std::u16string ntPath;
    NTSTATUS status = detail::DevicePathToNtPath(lpFileName, &ntPath);
    if (!NT_SUCCESS(status)) {
        return FailOpen(status);
    }
    // Without FILE_FLAG_OVERLAPPED the file is synchronous: it is opened for non-alertable
    // synchronous I/O, and each later API call on it waits for the previous call to finish.
    const bool synchronous = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) == 0;
    parameters.desiredAccess = FileAccess(dwDesiredAccess);
    // Only the read, write and delete share bits reach the open.
    parameters.shareAccess = static_cast<USHORT>(dwShareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    parameters.createOptions = FILE_NON_DIRECTORY_FILE | (synchronous ? FILE_SYNCHRONOUS_IO_NONALERT : 0);
    parameters.requestorMode = UserMode;
    PFILE_OBJECT fileObject = nullptr;
    status = sim::OpenFileObject(ntPath, parameters, &fileObject);
    if (!NT_SUCCESS(status)) {
        return FailOpen(status);
    }
    auto file = std::make_shared<detail::OpenFile>();
    file->file = fileObject;
    file->synchronous = synchronous;
    // notBusy starts unsignalled while busy is false, so the first call on the file does not wait.
    KeInitializeEvent(&file->notBusy, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->requestEnded, NotificationEvent, FALSE);
    // The handle stands for the file alone, with no event.
    return detail::HandleTable::Current().Insert(detail::HandleObject{std::move(file), nullptr});
}

HANDLE CreateFile(const std::string& fileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                  LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                  DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    return CreateFile(fileName.c_str(), dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                      dwFlagsAndAttributes, hTemplateFile);
}

BOOL CloseHandle(HANDLE hObject)
{
    sim::RequireIrqlAtMost("CloseHandle", PASSIVE_LEVEL);
    detail::HandleObject object;
    // The handle is removed first, so every later lookup of it fails, even while the cleanup below
    // is still waiting.
    if (!detail::HandleTable::Current().Remove(hObject, &object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (object.file == nullptr) {
        return TRUE;  // an event lives on while a wait or a request still holds it
    }
    // On a synchronous file the cleanup waits for the call in progress. The
    // close follows when the last reference goes, perhaps right here; neither
    // the cleanup's nor the close's status concerns the caller.
    detail::FileCall call(object.file);
    // On a synchronous file the cleanup goes to the driver under the call lock that the FileCall
    // took.
    sim::CleanupFileObject(call.File().file);
    // This is set only after the cleanup, while the call still holds its reference, so the
    // FileCall's destructor sends IRP_MJ_CLOSE if nothing else holds a reference.
    call.File().handleClosed = true;
    return TRUE;
}

}  // namespace win32
