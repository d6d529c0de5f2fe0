// The system's delayed work queue: items run one by one on worker threads at
// PASSIVE_LEVEL. A new worker starts whenever an item is queued and no worker is
// idle, so an item that waits on an event never holds up the items behind it.
#pragma once

#include <deque>
#include <functional>
#include <vector>

namespace sim {

class Activity;
class Machine;

class WorkQueue {
public:
    explicit WorkQueue(Machine& machine) : machine_(machine) {}

    void Queue(std::function<void()> item);
    int Workers() const { return workers_; }
    std::size_t Pending() const { return items_.size(); }

private:
    void WorkerLoop();

    Machine& machine_;
    std::deque<std::function<void()>> items_;
    std::vector<Activity*> idle_;
    int workers_ = 0;
};

}  // namespace sim
