/*
 * Runs queued callbacks in FIFO order on worker threads created on demand. Queue hands a new item
 * to the most recently idled worker if one exists, and otherwise starts a new thread. Each worker
 * drains the shared deque, then parks itself on idle_ and blocks. After every item it checks that
 * no spin lock is held and that IRQL is back at PASSIVE_LEVEL.
 */
#include "sim/workqueue.h"

#include "kernel/irql.h"
#include "sim/machine.h"
#include "sim/verifier.h"

#include <string>

namespace sim {

void WorkQueue::Queue(std::function<void()> item)
{
    items_.push_back(std::move(item));
    if (!idle_.empty()) {
        Activity* worker = idle_.back();
        idle_.pop_back();
        machine_.Wake(worker, 0);
        return;
    }
    ++workers_;
    machine_.CreateThread("worker" + std::to_string(workers_), [this] { WorkerLoop(); });
}

void WorkQueue::WorkerLoop()
{
    Activity* self = machine_.CurrentActivity();
    for (;;) {
        if (items_.empty()) {
            idle_.push_back(self);
            machine_.Block("work items");
            // After being woken the loop checks again, so a worker that finds the deque already
            // drained just parks again.
            continue;
        }
        std::function<void()> item = std::move(items_.front());
        items_.pop_front();
        item();
        Verifier& checks = machine_.Checks();
        checks.Check(self->heldLocks.empty(), rule::kLockHeldAtExit, "a work item returned holding a spin lock");
        checks.Check(self->irql == PASSIVE_LEVEL, rule::kIrqlLeftRaised,
                     "a work item returned above PASSIVE_LEVEL");
    }
}

}  // namespace sim
