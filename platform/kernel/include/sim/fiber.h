// A stackful coroutine for one simulated activity. The scheduler runs on the
// host thread's own stack and resumes one fiber at a time; a fiber gives control
// back only by suspending. Stack switches are announced to AddressSanitizer and
// the stacks registered with valgrind, so both keep working across switches.
#pragma once

#include <boost/context/fiber.hpp>

#include <cstddef>
#include <functional>

namespace sim {

class Fiber {
public:
    static constexpr std::size_t kDefaultStackSize = 512 * 1024;

    Fiber(std::function<void()> body, std::size_t stackSize = kDefaultStackSize);
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // From the scheduler: runs the fiber until it suspends or its body returns.
    void Resume();
    // From inside the fiber: returns control to the scheduler.
    void Suspend();

    bool Finished() const { return finished_; }

    // Unwinds a fiber that will never be resumed again: it continues from its
    // last suspension by throwing, so every frame on its stack is destroyed,
    // through the same annotated switches as any other resume. A fiber that
    // suspends again while unwinding is given up where it stands: its stack
    // is never touched again nor freed.
    void Abandon();

private:
    void ArriveInFiber();
    void LeaveFiber(bool forever);
    void ArriveInScheduler();

    boost::context::fiber self_;    // the fiber, while it is suspended
    boost::context::fiber caller_;  // the scheduler, while the fiber runs
    std::function<void()> body_;
    bool finished_ = false;
    bool abandoned_ = false;
    const void* stackBottom_ = nullptr;
    std::size_t stackSize_ = 0;
    // AddressSanitizer bookkeeping for the switches.
    void* schedulerFakeStack_ = nullptr;
    void* fiberFakeStack_ = nullptr;
    const void* schedulerStackBottom_ = nullptr;
    std::size_t schedulerStackSize_ = 0;
};

}  // namespace sim
