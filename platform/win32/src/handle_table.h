// The per-machine state of the application API: the handle table with the
// objects behind each handle, and each simulated thread's last error.
#pragma once

#include "kernel/wdm.h"
#include "win32/types.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace sim {
class Activity;
class Machine;
}  // namespace sim

namespace win32::detail {

struct EventObject {
    KEVENT event;
};

// A file opened through CreateFile. It outlives its handle while requests on
// it are in flight: IRP_MJ_CLOSE goes out when the handle is closed and the
// last reference is released.
struct OpenFile {
    PFILE_OBJECT file = nullptr;  // NULL once closed
    bool synchronous = true;
    // Calls in progress and requests in flight on the file, each holding one.
    int references = 0;
    bool handleClosed = false;
    // Requests sent and not yet finished, with the thread that issued each.
    std::vector<std::pair<PIRP, const sim::Activity*>> inFlight;
    // Synchronous files run one call at a time.
    bool busy = false;
    KEVENT notBusy;  // synchronization event
    // Set whenever a request on the file ends: what a wait on the file handle
    // waits for. Kept here rather than in the file object, which may be gone
    // while the last completion still signals it.
    KEVENT requestEnded;  // notification event
};

// What a handle stands for: exactly one of the two.
struct HandleObject {
    std::shared_ptr<OpenFile> file;
    std::shared_ptr<EventObject> event;
};

class HandleTable {
public:
    explicit HandleTable(sim::Machine& machine);

    static HandleTable& Current();

    HANDLE Insert(HandleObject object);
    // NULL for a handle that is not open.
    const HandleObject* Find(HANDLE handle) const;
    bool Remove(HANDLE handle, HandleObject* removed);
    std::size_t OpenHandles() const { return handles_.size(); }

    DWORD& LastErrorOfCurrentThread();

private:
    void CheckLeaksAtShutdown();

    sim::Machine& machine_;
    std::map<HANDLE, HandleObject> handles_;
    std::map<const sim::Activity*, DWORD> lastErrors_;
    ULONG_PTR nextHandle_ = 1;
};

}  // namespace win32::detail
