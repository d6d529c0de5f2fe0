/*
 * EventWaker passes kicks from any IRQL on to a Win32 event. Kick queues a DPC that sets kick_,
 * and the waker's thread, waiting on kick_, sets event_. Stop raises stopping_, wakes the thread,
 * waits on done_ and then removes any DPC still queued. Each watch unwatches its own descriptor
 * before kicking, so one readiness gives one kick until Rewatch runs again.
 */
#include "event_waker.h"

#include "sim/machine.h"

namespace vcomsim {

EventWaker::EventWaker(const std::string& name)
    : event_(win32::CreateEvent(nullptr, FALSE, FALSE, nullptr)), done_(win32::CreateEvent(nullptr, TRUE, FALSE, nullptr))
{
    KeInitializeEvent(&kick_, SynchronizationEvent, FALSE);
    KeInitializeDpc(
        &dpc_, [](PKDPC, PVOID event, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE); }, &kick_);
    sim::Machine::Current().CreateThread("waker " + name, [this] {
        while (!stopping_) {
            // kick_ is a synchronization event, so several kicks made before this wait wake the
            // thread only once.
            KeWaitForSingleObject(&kick_, Executive, KernelMode, FALSE, nullptr);
            win32::SetEvent(event_);
        }
        win32::SetEvent(done_);
    });
}

EventWaker::~EventWaker()
{
    Stop();
    win32::CloseHandle(event_);
    win32::CloseHandle(done_);
}

void EventWaker::Kick()
{
    if (!stopping_) {
        KeInsertQueueDpc(&dpc_, nullptr, nullptr);
    }
}

void EventWaker::Stop()
{
    if (stopped_) {
        return;
    }
    stopping_ = true;
    // Setting kick_ lets the loop see stopping_; that last pass still sets event_ once more.
    KeSetEvent(&kick_, 0, FALSE);
    win32::WaitForSingleObject(done_, win32::INFINITE);
    // A DPC queued before stopping_ took effect is removed here, so it cannot set kick_ after
    // Stop.
    KeRemoveQueueDpc(&dpc_);
    stopped_ = true;
}

void WatchedDescriptors::Rewatch(const std::vector<frontend::FdWatch>& watches, EventWaker& waker)
{
    Clear();
    sim::Machine& machine = sim::Machine::Current();
    for (const frontend::FdWatch& watch : watches) {
        // The waker is held by reference, so it must outlive these watches or the next Clear.
        machine.Watch(watch.fd, watch.events, [&waker, fd = watch.fd](short) {
            sim::Machine::Current().Unwatch(fd);
            waker.Kick();
        });
        fds_.push_back(watch.fd);
    }
}

void WatchedDescriptors::Clear()
{
    sim::Machine& machine = sim::Machine::Current();
    for (int fd : fds_) {
        machine.Unwatch(fd);
    }
    fds_.clear();
}

}  // namespace vcomsim
