/*
 * Runs simulated kernel activities as fibers on one host thread under a seeded random scheduler,
 * so a seed replays a run. Threads and one DPC activity per processor each own a Fiber. Loop picks
 * a runnable candidate and resumes it for a slice that lasts until it blocks, yields at a switch
 * point or finishes; when nothing can run, it fires the earliest deadline and moves virtual time
 * forward. The thread-local current machine is set during Run and teardown so kernel routines can
 * reach it. Stop records the first report and parks the calling activity, and the destructor
 * unwinds every fiber left unfinished.
 */
#include "sim/machine.h"

#include "../ke/dpc_owners.h"
#include "kernel/dispatcher.h"
#include "kernel/irql.h"
#include "kernel/status.h"
#include "sim/fiber.h"
#include "sim/verifier.h"
#include "sim/workqueue.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>

namespace sim {
namespace {

// Each host thread has its own value; Run and the destructor save and restore the previous one, so
// a machine can run while another is current.
thread_local Machine* tlsMachine = nullptr;

// Virtual system time starts at 2026-01-01 00:00:00 UTC, in 100-ns units since
// 1601-01-01, so absolute due times and time stamps look like real ones.
constexpr Time kBootSystemTime = 134'115'264'000'000'000;

// Thrown in the scheduler's own context (never across a fiber) when a check
// made there stops the machine.
struct MachineStopped {};

}  // namespace

const Time kDefaultTimeLimit = 3600 * kSecond;
const Time kDefaultLivelockWindow = 60 * kSecond;
const std::uint64_t kDefaultLivelockRepeats = 100;

std::uint64_t SeedFromEnvironment(std::uint64_t fallback)
{
    // With base 0, decimal, 0x hex and leading-zero octal are accepted; text that is not a number
    // yields 0, not the fallback.
    const char* text = std::getenv("VCOMSIM_SEED");
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    return std::strtoull(text, nullptr, 0);
}

MachineOptions MachineOptions::ForTest(std::uint64_t defaultSeed)
{
    MachineOptions options;
    options.seed = SeedFromEnvironment(defaultSeed);
    // About one switch point in five yields to the scheduler.
    options.preemptionRate = 0.2;
    // Deadlines fire exactly when nothing else can run, so tests can assert
    // times to the tick; campaigns over races turn time skipping on.
    options.timeSkipRate = 0.0;
    return options;
}

Activity::Activity(Machine& machine, int id, std::string name, ActivityKind kind, std::function<void()> body)
    : machine_(machine), id_(id), name_(std::move(name)), kind_(kind), fiber_(std::make_unique<Fiber>(std::move(body)))
{
}

Activity::~Activity() = default;

Machine::Machine(MachineOptions options)
    : options_(options),
      rng_(options.seed),
      now_(kBootSystemTime),
      bootTime_(kBootSystemTime),
      verifier_(std::make_unique<Verifier>(*this)),
      workQueue_(std::make_unique<WorkQueue>(*this))
{
    // Idle time for livelock checks is counted from boot until the first progress.
    lastProgress_ = now_;
    // At least one processor exists even when the options ask for zero or fewer.
    for (int index = 0; index < std::max(1, options_.processors); ++index) {
        auto processor = std::make_unique<Processor>();
        processor->index = index;
        Processor* raw = processor.get();
        // The DPC activity starts Blocked and outside ready_, so PickNext offers it only once its
        // processor's queue is non-empty. With two processors these take ids 0 and 1, and the main
        // thread gets 2.
        processor->dpcActivity = AddActivity("dpc" + std::to_string(index), ActivityKind::DpcProcessor,
                                             [this, raw] { DpcLoop(*raw); });
        processor->dpcActivity->state_ = ActivityState::Blocked;
        processors_.push_back(std::move(processor));
    }
}

Machine::~Machine()
{
    // Fibers that never finished are unwound here; nothing in them may switch.
    tearingDown_ = true;
    // Made current so destructors run by the unwinding can still reach Machine::Current.
    Machine* previous = tlsMachine;
    tlsMachine = this;
    for (auto& activity : activities_) {
        // current_ names the unwinding activity, so a Stop raised in it suspends this activity's
        // fiber.
        current_ = activity.get();
        if (activity->fiber_) {
            // Unwound while the activity still owns its fiber, so that a
            // rule broken on the way out can give the fiber up (Stop).
            activity->fiber_->Abandon();
        }
        // The Fiber object is destroyed here even when Abandon left its stack mapped.
        activity->fiber_.reset();
    }
    current_ = nullptr;
    // Services are cleared last, after every fiber and the work queue are gone, so code unwound
    // above can still use them.
    activities_.clear();
    workQueue_.reset();
    servicesClosing_ = true;
    serviceCache_.clear();
    services_.clear();
    tlsMachine = previous;
}

Machine& Machine::Current()
{
    if (tlsMachine == nullptr) {
        std::fprintf(stderr, "sim: a kernel routine was called outside a simulated machine\n");
        std::abort();
    }
    return *tlsMachine;
}

Machine* Machine::CurrentOrNull()
{
    return tlsMachine;
}

RunResult Machine::Run(std::function<void()> body)
{
    previousMachine_ = tlsMachine;
    tlsMachine = this;
    // The loop ends when this thread finishes, whatever other threads are still doing.
    main_ = CreateThread("main", std::move(body));
    try {
        Loop();
        // Shutdown checks run only when the loop ended without a stop.
        if (!stopped_) {
            RunShutdownChecks();
        }
    } catch (const MachineStopped&) {
        // The report is already recorded.
    }
    tlsMachine = previousMachine_;
    return RunResult{stopped_, report_};
}

Activity* Machine::CreateThread(std::string name, std::function<void()> body)
{
    // Captured before the body runs, because current_ names this activity only while its fiber
    // runs. FiberAbandoned is not a std::exception, so an abandoned thread unwinds past this
    // handler and skips the exit checks.
    auto wrapped = [this, body = std::move(body)]() mutable {
        Activity* self = current_;
        try {
            body();
        } catch (const std::exception& error) {
            verifier_->Fail(rule::kException, std::string("uncaught exception: ") + error.what());
        }
        // Exit checks also run after an uncaught exception was reported; outside teardown a failed
        // check parks the thread in Stop, so only the first one takes effect.
        if (!self->heldLocks.empty()) {
            verifier_->Fail(rule::kLockHeldAtExit, "thread '" + self->name_ + "' ended holding a spin lock");
        }
        if (self->irql != PASSIVE_LEVEL) {
            verifier_->Fail(rule::kIrqlLeftRaised, "thread '" + self->name_ + "' ended above PASSIVE_LEVEL");
        }
    };
    Activity* activity = AddActivity(std::move(name), ActivityKind::Thread, std::move(wrapped));
    MakeReady(activity);
    return activity;
}

Activity* Machine::AddActivity(std::string name, ActivityKind kind, std::function<void()> body)
{
    activities_.push_back(std::make_unique<Activity>(*this, nextActivityId_++, std::move(name), kind, std::move(body)));
    return activities_.back().get();
}

TimedKey Machine::Schedule(Time due, std::function<void()> work)
{
    // A due time in the past is clamped to now; the fresh sequence number keeps every key unique,
    // so works due at the same time all stay in the map.
    TimedKey key{std::max(due, now_), nextSequence_++};
    deadlines_.emplace(key, std::move(work));
    return key;
}

bool Machine::Cancel(const TimedKey& key)
{
    // False when the work already fired or was cancelled.
    return deadlines_.erase(key) != 0;
}

Processor& Machine::CurrentProcessor()
{
    // The processor is the one PickNext last gave this activity.
    if (current_ != nullptr && current_->processor != nullptr) {
        return *current_->processor;
    }
    // Interrupt context: the interrupt lands on any processor.
    return *processors_[rng_.Below(processors_.size())];
}

void Machine::MakeReady(Activity* activity)
{
    // Nothing here stops an activity entering ready_ twice; Wake readies only Blocked activities.
    activity->state_ = ActivityState::Ready;
    ready_.push_back(activity);
}

void Machine::SwitchPoint()
{
    // With a zero preemption rate, time skipping never happens either.
    if (current_ == nullptr || tearingDown_ || options_.preemptionRate <= 0.0) {
        return;
    }
    // The time-skip draw is taken only while deadlines are pending, and when it wins the
    // preemption draw is skipped.
    const bool letTimePass = !deadlines_.empty() && rng_.Chance(options_.timeSkipRate);
    if (!letTimePass && !rng_.Chance(options_.preemptionRate)) {
        return;
    }
    // The next Loop pass fires the earliest deadline before picking anything, so time passes while
    // this activity waits in ready_.
    skipTimePending_ = letTimePass;
    MakeReady(current_);
    SwitchToScheduler();
}

NTSTATUS Machine::Block(std::string waitingFor)
{
    Activity* self = current_;
    // The status returned is the one the waking call supplied; since Wake ignores activities that
    // are not Blocked, the first of several wakes wins.
    self->state_ = ActivityState::Blocked;
    self->waitingFor = std::move(waitingFor);
    SwitchToScheduler();
    self->waitingFor.clear();
    return self->wakeStatus;
}

void Machine::Wake(Activity* activity, NTSTATUS status)
{
    if (activity->state_ != ActivityState::Blocked) {
        return;
    }
    activity->wakeStatus = status;
    MakeReady(activity);
}

void Machine::Pin()
{
    // Assumes the current activity already runs on a processor; a pinned processor is left out of
    // PickNext's free list, so only its pinned activity runs there.
    current_->processor->pinned = current_;
}

void Machine::Unpin()
{
    if (current_->processor != nullptr && current_->processor->pinned == current_) {
        current_->processor->pinned = nullptr;
    }
}

void Machine::QueueDpc(Processor& processor, KDPC* dpc)
{
    // FIFO with no duplicate check; DpcLoop runs the front first.
    processor.dpcQueue.push_back(dpc);
}

bool Machine::RemoveDpc(KDPC* dpc)
{
    // Only the first match is removed, searching processors in index order.
    for (auto& processor : processors_) {
        auto& queue = processor->dpcQueue;
        auto found = std::find(queue.begin(), queue.end(), dpc);
        if (found != queue.end()) {
            queue.erase(found);
            return true;
        }
    }
    return false;
}

void Machine::SwitchToScheduler()
{
    // During teardown the activity is being unwound, so callers just carry on without switching.
    if (tearingDown_) {
        return;
    }
    current_->fiber_->Suspend();
}

void Machine::Stop(std::string rule, std::string message)
{
    // Only the first stop records a report; later calls still park or throw. The time is virtual
    // milliseconds since boot.
    if (!stopped_) {
        stopped_ = true;
        std::ostringstream text;
        text << "machine stopped: " << rule << ": " << message << " [seed " << options_.seed << ", time "
             << (now_ - bootTime_) / kMillisecond << " ms";
        if (current_ != nullptr) {
            text << ", in '" << current_->name_ << "'";
        }
        text << "; replay with VCOMSIM_SEED=" << options_.seed << "]";
        report_ = StopReport{std::move(rule), text.str()};
    }
    if (tearingDown_) {
        // A destructor run while an activity is unwound broke a rule. The
        // caller counts on Stop not returning, and a throw from here would
        // leave through a destructor: the activity's unwinding ends here
        // instead, and the rest of its stack is given up (see
        // Fiber::Abandon). The program and the tests after it go on.
        std::fprintf(stderr, "sim: while the machine was torn down: %s: %s\n", rule.c_str(), message.c_str());
        if (current_ != nullptr) {
            current_->fiber_->Suspend();
        }
        return;
    }
    if (current_ != nullptr) {
        // This activity never runs again; the machine unwinds it at teardown.
        current_->state_ = ActivityState::Blocked;
        current_->waitingFor = "the stopped machine";
        current_->fiber_->Suspend();
        return;  // not reached: a stopped machine resumes nothing
    }
    // Reached only in scheduler context, such as a deadline's work, a deadlock report or a
    // shutdown check; Run catches it.
    throw MachineStopped{};
}

void Machine::Loop()
{
    // Offset so that (wall ns - wallStart_) / 100 equals the virtual ticks already elapsed: after
    // 50,000 ticks (5 ms), wallStart_ is now minus 5,000,000 ns and virtual time continues without
    // a jump.
    wallStart_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count() -
                 (now_ - bootTime_) * 100;
    // Activities still alive when the loop ends are unwound by the destructor.
    while (!stopped_ && !exitRequested_ && main_->state_ != ActivityState::Finished) {
        if (options_.realTime) {
            // Deadlines fire as the wall clock reaches them, busy or not.
            SyncWithWallClock();
            // Every deadline due by now fires before any activity runs.
            while (!deadlines_.empty() && deadlines_.begin()->first.due <= now_) {
                FireNextDeadline();
            }
            if (Activity* next = PickNext()) {
                RunSlice(next);
            } else if (!WaitForOutsideWork()) {
                ReportDeadlock();
            }
            continue;
        }
        if (skipTimePending_) {
            skipTimePending_ = false;
            FireNextDeadline();
            continue;
        }
        Activity* next = PickNext();
        if (next != nullptr) {
            RunSlice(next);
            continue;
        }
        // In virtual time an idle machine jumps straight to the next deadline; with none pending,
        // nothing can ever run again.
        if (!FireNextDeadline()) {
            ReportDeadlock();
        }
    }
}

Activity* Machine::PickNext()
{
    // Member vectors are reused, cleared on each call.
    auto& candidates = candidates_;
    auto& free = freeProcessors_;
    candidates.clear();
    free.clear();
    for (auto& processor : processors_) {
        if (processor->pinned == nullptr) {
            free.push_back(processor.get());
        }
    }
    for (Activity* activity : ready_) {
        Processor* processor = activity->processor;
        // An activity pinned to its processor is offered only there; any other ready activity is
        // offered only while some processor is free.
        if (processor != nullptr && processor->pinned == activity) {
            candidates.push_back({activity, processor});
        } else if (!free.empty()) {
            candidates.push_back({activity, nullptr});
        }
    }
    for (Processor* processor : free) {
        // A DPC activity is offered once its unpinned processor has queued DPCs and it is parked
        // in Blocked.
        if (!processor->dpcQueue.empty() && processor->dpcActivity->state_ == ActivityState::Blocked) {
            candidates.push_back({processor->dpcActivity, processor});
        }
    }
    if (candidates.empty()) {
        return nullptr;
    }
    // A lone candidate takes no random draw, so the random sequence depends on how many choices
    // existed.
    const Candidate chosen = candidates.size() == 1 ? candidates[0] : candidates[rng_.Below(candidates.size())];
    Activity* activity = chosen.activity;
    auto inReady = std::find(ready_.begin(), ready_.end(), activity);
    if (inReady != ready_.end()) {
        // DPC activities are never in ready_, so they may not be found.
        ready_.erase(inReady);
    }
    if (chosen.processor != nullptr) {
        activity->processor = chosen.processor;
    } else {
        // An unpinned activity lands on a random free processor, so it may move between slices.
        activity->processor = free.size() == 1 ? free[0] : free[rng_.Below(free.size())];
    }
    if (activity->kind_ == ActivityKind::DpcProcessor) {
        // The DPC activity keeps its processor pinned until its queue drains, so no thread runs
        // there meanwhile.
        activity->processor->pinned = activity;
    }
    return activity;
}

void Machine::RunSlice(Activity* activity)
{
    activity->state_ = ActivityState::Running;
    current_ = activity;
    ++switches_;
    if (options_.recordSchedule) {
        // Entries hold raw virtual ticks since boot, not milliseconds.
        schedule_.push_back({now_ - bootTime_, activity->id_, activity->processor->index});
    }
    // Returns once the fiber suspends or finishes.
    activity->fiber_->Resume();
    current_ = nullptr;
    if (activity->fiber_->Finished()) {
        activity->state_ = ActivityState::Finished;
        if (activity->processor != nullptr && activity->processor->pinned == activity) {
            activity->processor->pinned = nullptr;
        }
        activity->fiber_.reset();
    }
}

bool Machine::FireNextDeadline()
{
    if (deadlines_.empty()) {
        return false;
    }
    auto first = deadlines_.begin();
    now_ = std::max(now_, first->first.due);
    // Checked before the work runs: Stop throws here in scheduler context, so the work is not run.
    // Real-time runs have no virtual bound.
    if (options_.timeLimit > 0 && now_ - bootTime_ > options_.timeLimit && !options_.realTime) {
        Stop(rule::kVirtualTimeLimit, "the run went past its bound of " +
                                          std::to_string(options_.timeLimit / kSecond) +
                                          " s of virtual time; " + DescribeWaiters());
    }
    // Moved out and erased before the call, so the work may schedule or cancel deadlines, even
    // ones due at the same time.
    std::function<void()> work = std::move(first->second);
    deadlines_.erase(first);
    work();
    return true;
}

void Machine::SyncWithWallClock()
{
    const std::int64_t wall =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    // Virtual time never moves backward, even if it ran ahead of the wall clock.
    now_ = std::max(now_, bootTime_ + (wall - wallStart_) / 100);
}

// Real-time idle: fires what is due, otherwise sleeps in poll(2) until the
// next deadline or a watched descriptor. False when nothing can ever happen.
bool Machine::WaitForOutsideWork()
{
    if (!deadlines_.empty() && deadlines_.begin()->first.due <= now_) {
        FireNextDeadline();
        return true;
    }
    if (deadlines_.empty() && watched_.empty()) {
        return false;
    }
    // ppoll rather than poll: a paced UART's next byte is due in tens of
    // microseconds, and waits rounded up to whole milliseconds would hold a
    // 115200-baud line to a thousand characters a second.
    timespec timeout{};
    const timespec* until = nullptr;
    if (!deadlines_.empty()) {
        // wait is positive here, since a due deadline was fired above; 350 ticks become 35,000 ns,
        // so tv_sec 0 and tv_nsec 35000.
        const Time wait = deadlines_.begin()->first.due - now_;
        const std::int64_t nanoseconds = wait * 100;
        timeout.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
        timeout.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
        until = &timeout;
    }
    std::vector<pollfd> fds;
    for (const Watched& watch : watched_) {
        fds.push_back(pollfd{watch.fd, watch.events, 0});
    }
    // With no deadline the timeout is null and ppoll blocks until a descriptor is ready; an error
    // counts as nothing ready and the loop tries again.
    const int ready = ::ppoll(fds.data(), fds.size(), until, nullptr);
    SyncWithWallClock();
    if (ready > 0) {
        // Callbacks may watch or unwatch: work on a copy.
        const std::vector<Watched> watched = watched_;
        for (std::size_t index = 0; index < fds.size(); ++index) {
            if (fds[index].revents != 0) {
                watched[index].ready(fds[index].revents);
            }
        }
    }
    return true;
}

void Machine::Watch(int fd, short events, std::function<void(short)> ready)
{
    // One watch per descriptor: a new one replaces the old.
    Unwatch(fd);
    watched_.push_back(Watched{fd, events, std::move(ready)});
}

void Machine::Unwatch(int fd)
{
    watched_.erase(std::remove_if(watched_.begin(), watched_.end(), [fd](const Watched& w) { return w.fd == fd; }),
                   watched_.end());
}

std::string Machine::DescribeWaiters() const
{
    std::ostringstream text;
    text << "blocked:";
    for (const auto& activity : activities_) {
        // Only threads are listed; DPC activities waiting for DPCs are left out.
        if (activity->state_ == ActivityState::Blocked && activity->kind_ == ActivityKind::Thread) {
            text << " '" << activity->name_ << "' waiting for " << activity->waitingFor << ";";
        }
    }
    return text.str();
}

void Machine::ReportDeadlock()
{
    Stop(rule::kDeadlock, "nothing can run and no deadline is pending; " + DescribeWaiters());
}

void Machine::RunShutdownChecks()
{
    for (auto& check : shutdownChecks_) {
        // Checks run in registration order; one that stops the machine throws from here, so the
        // rest are skipped.
        check();
    }
}

void Machine::DpcLoop(Processor& processor)
{
    Activity* self = current_;
    for (;;) {
        while (!processor.dpcQueue.empty()) {
            KDPC* dpc = processor.dpcQueue.front();
            // Dequeued and marked not inserted before the routine runs, so the routine may queue
            // the same DPC again.
            processor.dpcQueue.erase(processor.dpcQueue.begin());
            dpc->Inserted = FALSE;
            verifier_->UntrackArmed(dpc);
            // IRQL is reset for every DPC, and the checks below test each DPC on its own.
            self->irql = DISPATCH_LEVEL;
            {
                // The call is attributed to the driver recorded as the DPC's owner.
                DriverCallScope inDriver(Service<DpcOwners>().OwnerOf(dpc));
                dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
            }
            verifier_->Check(self->heldLocks.empty(), rule::kLockHeldAtExit, "a DPC returned holding a spin lock");
            verifier_->Check(self->irql == DISPATCH_LEVEL, rule::kIrqlLeftRaised,
                             "a DPC returned at another IRQL than DISPATCH_LEVEL");
            // May yield between DPCs; the processor stays pinned, so no thread runs on it.
            SwitchPoint();
        }
        // Unpinned before blocking so threads may use the processor; PickNext pins it again when
        // its queue fills.
        processor.pinned = nullptr;
        self->state_ = ActivityState::Blocked;
        self->waitingFor = "DPCs";
        SwitchToScheduler();
    }
}

}  // namespace sim
