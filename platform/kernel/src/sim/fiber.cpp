#include "sim/fiber.h"

#include "sim/sanitizer.h"

#include <sys/mman.h>
#include <unistd.h>
#include <valgrind/valgrind.h>

#include <cstdio>
#include <cstdlib>
#include <utility>


namespace sim {
namespace {

// mmap'd stacks with a guard page below, so an overflow faults instead of
// silently corrupting a neighbour; registered with valgrind, which would
// otherwise take every switch for a wild stack-pointer change.
class GuardedStack {
public:
    GuardedStack(std::size_t size, const void** bottom) : size_(size), bottom_(bottom) {}

    boost::context::stack_context allocate()
    {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t total = size_ + page;
        void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) {
            std::fprintf(stderr, "sim: cannot map a fiber stack of %zu bytes\n", total);
            std::abort();
        }
        ::mprotect(base, page, PROT_NONE);
        boost::context::stack_context context;
        context.size = size_;
        context.sp = static_cast<char*>(base) + total;
        valgrindId_ = VALGRIND_STACK_REGISTER(static_cast<char*>(base) + page, context.sp);
        *bottom_ = static_cast<char*>(base) + page;
        return context;
    }

    void deallocate(boost::context::stack_context& context) noexcept
    {
        VALGRIND_STACK_DEREGISTER(valgrindId_);
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* base = static_cast<char*>(context.sp) - context.size - page;
        ::munmap(base, context.size + page);
    }

private:
    std::size_t size_;
    const void** bottom_;
    unsigned valgrindId_ = 0;
};

// Thrown inside an abandoned fiber; deliberately not a std::exception, so
// handlers for ordinary errors let it pass.
struct FiberAbandoned {};

}  // namespace

Fiber::Fiber(std::function<void()> body, std::size_t stackSize) : body_(std::move(body)), stackSize_(stackSize)
{
    self_ = boost::context::fiber(std::allocator_arg, GuardedStack(stackSize, &stackBottom_), [this](boost::context::fiber&& caller) {
        caller_ = std::move(caller);
        ArriveInFiber();
        try {
            if (!abandoned_) {
                body_();
            }
        } catch (const FiberAbandoned&) {
            // unwound on purpose: nothing more to run
        }
        finished_ = true;
        LeaveFiber(true);
        return std::move(caller_);
    });
}

Fiber::~Fiber()
{
    Abandon();
}

void Fiber::Abandon()
{
    if (finished_ || !self_) {
        return;
    }
    abandoned_ = true;
    Resume();
    if (!finished_) {
        // The unwinding stopped part way (a destructor on the stack broke a
        // rule of a machine being torn down). Resuming it or letting the
        // context unwind itself would run the rest of that destructor or
        // throw through it; its stack is left mapped and never touched again.
        static_cast<void>(new boost::context::fiber(std::move(self_)));
    }
}

void Fiber::Resume()
{
#if SIM_ASAN
    __sanitizer_start_switch_fiber(&schedulerFakeStack_, stackBottom_, stackSize_);
#endif
    self_ = std::move(self_).resume();
    ArriveInScheduler();
}

void Fiber::Suspend()
{
    LeaveFiber(false);
    caller_ = std::move(caller_).resume();
    ArriveInFiber();
    if (abandoned_) {
        throw FiberAbandoned{};
    }
}

void Fiber::ArriveInFiber()
{
#if SIM_ASAN
    __sanitizer_finish_switch_fiber(fiberFakeStack_, &schedulerStackBottom_, &schedulerStackSize_);
#endif
}

void Fiber::LeaveFiber(bool forever)
{
#if SIM_ASAN
    __sanitizer_start_switch_fiber(forever ? nullptr : &fiberFakeStack_, schedulerStackBottom_, schedulerStackSize_);
#else
    (void)forever;
#endif
}

void Fiber::ArriveInScheduler()
{
#if SIM_ASAN
    __sanitizer_finish_switch_fiber(schedulerFakeStack_, &stackBottom_, &stackSize_);
#endif
}

}  // namespace sim
