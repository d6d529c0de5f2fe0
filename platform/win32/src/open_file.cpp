// References, the synchronous call lock and the deferred close of open files.
#include "open_file.h"

#include "sim/io_open.h"
#include "sim/machine.h"
#include "sim/workqueue.h"
#include "win32/errors.h"

namespace win32::detail {
namespace {

void SendClose(const std::shared_ptr<OpenFile>& file)
{
    // The pointer is cleared before the close goes out, so a later ReleaseFile sees no file and
    // never sends a second close.
    PFILE_OBJECT fileObject = file->file;
    file->file = nullptr;
    // The close's status is the driver's business; the handle is gone either way.
    sim::CloseFileObject(fileObject);
}

void AcquireCallLock(OpenFile& file)
{
    // Rechecks busy after each wake. Once the machine has halted, the loop stops waiting and takes
    // the lock anyway.
    while (file.busy && !sim::Machine::CurrentHalted()) {
        KeWaitForSingleObject(&file.notBusy, UserRequest, UserMode, FALSE, nullptr);
    }
    file.busy = true;
}

void ReleaseCallLock(OpenFile& file)
{
    // busy is cleared before the event is set, so the woken waiter finds the lock free.
    file.busy = false;
    KeSetEvent(&file.notBusy, 0, FALSE);
}

}  // namespace

std::shared_ptr<OpenFile> FindFile(HANDLE handle)
{
    const HandleObject* object = HandleTable::Current().Find(handle);
    if (object == nullptr || object->file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object->file;
}

void ReleaseFile(const std::shared_ptr<OpenFile>& file, bool fromCompletion)
{
    // Closes only when this was the last reference, the handle is closed, and no close has been
    // sent yet.
    if (--file->references != 0 || !file->handleClosed || file->file == nullptr) {
        return;
    }
    if (fromCompletion) {
        // The queued work holds its own copy of the pointer, which keeps the file alive until the
        // close runs.
        sim::Machine::Current().Work().Queue([file] { SendClose(file); });
    } else {
        SendClose(file);
    }
}

FileCall::FileCall(std::shared_ptr<OpenFile> file) : file_(std::move(file))
{
    // The reference is taken before the lock wait, so another call's release cannot close the file
    // while this call waits.
    ++file_->references;
    if (file_->synchronous) {
        AcquireCallLock(*file_);
        locked_ = true;
    }
}

FileCall::~FileCall()
{
    if (locked_) {
        ReleaseCallLock(*file_);
    }
    if (!handedOver_) {
        ReleaseFile(file_, false);
    }
}

}  // namespace win32::detail
