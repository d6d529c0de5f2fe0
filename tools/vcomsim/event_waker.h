// Wakes a simulated thread that waits on a Win32 event from where no Win32
// event can be set: a watched descriptor's callback (the machine's
// interrupt context) or a device model's callback at DISPATCH_LEVEL. Kick
// queues a DPC that sets a kernel event; a small thread of its own waits
// on that and sets the Win32 event.
//
// WatchedDescriptors puts descriptors under the machine's watch so that
// readiness kicks the waker once; the owner watches them again when it
// next waits.
#pragma once

#include "front_end.h"

#include "kernel/dispatcher.h"
#include "win32/windows.h"

#include <string>
#include <vector>

namespace vcomsim {

class EventWaker {
public:
    // At PASSIVE_LEVEL on the running machine; starts the waker's thread.
    explicit EventWaker(const std::string& name);
    ~EventWaker();
    EventWaker(const EventWaker&) = delete;
    EventWaker& operator=(const EventWaker&) = delete;

    // The auto-reset Win32 event to wait on (and to give overlapped requests).
    HANDLE Event() const { return event_; }
    // At any IRQL.
    void Kick();
    // Ends the thread; at PASSIVE_LEVEL. Nothing may kick afterwards.
    void Stop();

private:
    HANDLE event_ = nullptr;
    HANDLE done_ = nullptr;
    KEVENT kick_{};
    KDPC dpc_{};
    bool stopping_ = false;
    bool stopped_ = false;
};

class WatchedDescriptors {
public:
    // Watches exactly `watches`, each readiness kicking `waker` once.
    void Rewatch(const std::vector<frontend::FdWatch>& watches, EventWaker& waker);
    void Clear();

private:
    std::vector<int> fds_;
};

}  // namespace vcomsim
