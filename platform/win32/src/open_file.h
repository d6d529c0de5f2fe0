// The life of an open file behind its handle: references held by calls and
// requests, one call at a time on a synchronous file, and IRP_MJ_CLOSE once
// the handle is closed and nothing refers to the file any more.
#pragma once

#include "handle_table.h"

#include <memory>

namespace win32::detail {

// Sets ERROR_INVALID_HANDLE and returns NULL unless the handle is an open file.
std::shared_ptr<OpenFile> FindFile(HANDLE handle);

// Releases one reference. The last one of a file whose handle is closed sends
// IRP_MJ_CLOSE: at once from an application thread, from a system worker
// thread when a request's completion releases it (completions run at up to
// DISPATCH_LEVEL, and drivers close at PASSIVE_LEVEL).
void ReleaseFile(const std::shared_ptr<OpenFile>& file, bool fromCompletion);

// One API call on a file: holds a reference for the call's length and, on a
// synchronous file, the right to be the only call running. An overlapped
// request the call leaves in flight takes the reference over.
class FileCall {
public:
    explicit FileCall(std::shared_ptr<OpenFile> file);
    ~FileCall();
    FileCall(const FileCall&) = delete;
    FileCall& operator=(const FileCall&) = delete;

    OpenFile& File() { return *file_; }
    const std::shared_ptr<OpenFile>& Shared() const { return file_; }
    void HandReferenceToRequest() { handedOver_ = true; }

private:
    std::shared_ptr<OpenFile> file_;
    bool locked_ = false;
    bool handedOver_ = false;
};

}  // namespace win32::detail
