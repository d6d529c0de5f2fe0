// The simulated machine: virtual time, simulated processors and threads, and the
// deterministic scheduler that decides which one runs.
//
// Exactly one activity (a simulated thread, or a processor running its DPCs)
// runs at a time, on a fiber of its own. Control changes hands only inside
// platform calls: when the running activity blocks, ends, or passes a switch
// point and the seeded generator decides to preempt it. With the same seed and
// the same program, every run makes the same choices.
//
// Time is a single number in 100-ns units. It moves only when nothing can run
// (it jumps to the earliest deadline) or, with preemption on, when the
// generator lets a deadline pass while work is still runnable, so that timers
// race with running code as they would on real hardware.
#pragma once

#include "kernel/basetypes.h"
#include "kernel/status.h"
#include "sim/rng.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

struct KDPC;
struct DRIVER_OBJECT;

namespace sim {

class Fiber;
class Machine;
class Verifier;
class WorkQueue;
struct Processor;

using Time = std::int64_t;  // 100-ns units

constexpr Time kMillisecond = 10'000;
constexpr Time kSecond = 1000 * kMillisecond;

// What kernel entry points that return a status answer on a halted machine
// (see Machine::Halted): neither success nor a time-out, so that no caller
// takes it for a finished request or waits again.
inline constexpr NTSTATUS kRefusedByHaltedMachine = STATUS_UNSUCCESSFUL;

// Virtual time a run may last: far beyond any test's, short enough that a
// run that cannot end stops within seconds of wall-clock time.
extern const Time kDefaultTimeLimit;
// A timed wait repeating this often, while no request completes for this
// long, is a livelock.
extern const Time kDefaultLivelockWindow;
extern const std::uint64_t kDefaultLivelockRepeats;

// The seed a test uses when the environment does not choose one.
std::uint64_t SeedFromEnvironment(std::uint64_t fallback);

struct MachineOptions {
    std::uint64_t seed = 1;
    int processors = 2;
    // Probability, at each switch point, that the scheduler takes control from
    // the running activity and chooses again among everything runnable.
    double preemptionRate = 0.0;
    // Probability, at each switch point with preemption on, that the next
    // deadline is allowed to pass although work is still runnable.
    double timeSkipRate = 0.0;
    // Keep the full order of scheduling decisions, for replay comparisons.
    bool recordSchedule = false;
    // Real-time mode, for the front ends: virtual time follows the wall
    // clock, and idle time is spent waiting for the next deadline or for a
    // watched file descriptor.
    bool realTime = false;
    // Bounds on runs that go on without getting anywhere (see
    // sim/livelock.h); 0 turns one off. A test or bench that means to run
    // for longer raises them. Neither applies in real-time mode.
    Time timeLimit = kDefaultTimeLimit;
    Time livelockWindow = kDefaultLivelockWindow;
    std::uint64_t livelockRepeats = kDefaultLivelockRepeats;

    // Options for tests: seeded from the environment, preemption on.
    static MachineOptions ForTest(std::uint64_t defaultSeed = 1);
};

enum class ActivityKind { Thread, DpcProcessor };
enum class ActivityState { Ready, Running, Blocked, Finished };

// A simulated thread or a processor's DPC context.
class Activity {
public:
    Activity(Machine& machine, int id, std::string name, ActivityKind kind, std::function<void()> body);
    ~Activity();

    int Id() const { return id_; }
    const std::string& Name() const { return name_; }
    ActivityKind Kind() const { return kind_; }
    ActivityState State() const { return state_; }

    KIRQL irql = 0;
    // The processor this activity runs on; it keeps it while its IRQL is at
    // DISPATCH_LEVEL or above, and may move at any switch point below that.
    Processor* processor = nullptr;
    // Spin locks in acquisition order, so releases can be checked.
    std::vector<ULONG_PTR*> heldLocks;
    // What a blocked activity waits for, for deadlock reports.
    std::string waitingFor;
    // Status delivered by whoever ends the block.
    NTSTATUS wakeStatus = 0;
    // The drivers whose routines this activity is inside, innermost last, so
    // that what a driver leaves behind can be charged to it (see
    // sim/driver_calls.h).
    std::vector<DRIVER_OBJECT*> runningDrivers;
    // The driver's call site while a kernel routine makes fallible calls on
    // its behalf (see sim/fault_injection.h), NULL otherwise.
    const void* callerSite = nullptr;

private:
    friend class Machine;
    Machine& machine_;
    int id_;
    std::string name_;
    ActivityKind kind_;
    ActivityState state_ = ActivityState::Ready;
    std::unique_ptr<Fiber> fiber_;
};

struct Processor {
    int index = 0;
    // The activity running at DISPATCH_LEVEL or above here; nothing else may
    // run on this processor until it lowers its IRQL.
    Activity* pinned = nullptr;
    Activity* dpcActivity = nullptr;
    std::vector<KDPC*> dpcQueue;  // guarded by the scheduler: FIFO
};

// A deadline in the machine's queue of timed work, ordered by (time, sequence)
// so ties resolve the same way every run.
struct TimedKey {
    Time due = 0;
    std::uint64_t sequence = 0;
    bool operator<(const TimedKey& other) const
    {
        return due != other.due ? due < other.due : sequence < other.sequence;
    }
};

// One scheduling decision: at which time which activity ran on which processor.
struct ScheduleEntry {
    Time time;
    int activity;
    int processor;
    bool operator==(const ScheduleEntry&) const = default;
};

// Why a run ended early.
struct StopReport {
    std::string rule;     // short name of the verifier rule, or "deadlock"
    std::string message;  // what happened, with the seed and the context
};

struct RunResult {
    bool stopped = false;
    StopReport report;
};

class Machine {
public:
    explicit Machine(MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine running on this host thread. Kernel routines reach their
    // machine through it.
    static Machine& Current();
    static Machine* CurrentOrNull();

    // Boots (if needed) and runs `body` as a simulated thread at PASSIVE_LEVEL,
    // scheduling every activity until it returns, the machine stops, or nothing
    // can ever run again (a deadlock, reported as a stop).
    RunResult Run(std::function<void()> body);

    Activity* CreateThread(std::string name, std::function<void()> body);

    // --- time ---
    Time Now() const { return now_; }
    Time BootTime() const { return bootTime_; }
    TimedKey Schedule(Time due, std::function<void()> work);
    bool Cancel(const TimedKey& key);
    std::size_t PendingDeadlines() const { return deadlines_.size(); }

    // --- real-time mode ---
    // Calls `ready` in the simulated interrupt context whenever poll(2)
    // reports `events` on `fd`; until Unwatch. Only in real-time mode.
    void Watch(int fd, short events, std::function<void(short revents)> ready);
    void Unwatch(int fd);
    // Ends Run at the next scheduling decision, as if the main thread had
    // returned (for front ends told to quit).
    void RequestExit() { exitRequested_ = true; }

    // --- scheduling, for the kernel routines ---
    Activity* CurrentActivity() const { return current_; }
    Processor& CurrentProcessor();
    Processor& ProcessorAt(int index) { return *processors_.at(static_cast<std::size_t>(index)); }
    int ProcessorCount() const { return static_cast<int>(processors_.size()); }
    // A place where control may change hands.
    void SwitchPoint();
    // Suspends the running activity until Wake; returns the wake status.
    NTSTATUS Block(std::string waitingFor);
    void Wake(Activity* activity, NTSTATUS status);
    // Pins the running activity to its processor (IRQL raised to DISPATCH) or releases it.
    void Pin();
    void Unpin();
    // Queues a DPC on a processor; its activity runs it when scheduled.
    void QueueDpc(Processor& processor, KDPC* dpc);
    bool RemoveDpc(KDPC* dpc);

    // --- verifier ---
    // Stops the machine with a report. From a simulated activity this does not
    // return: the activity never runs again.
    void Stop(std::string rule, std::string message);
    bool Stopped() const { return stopped_; }
    // Stopped, or being torn down: nothing will run again. Kernel entry
    // points refuse at once on a halted machine (fail, or do nothing),
    // never call into a driver, never wait and never fail a check, so
    // that the destructors run while the activities are unwound cannot
    // spin, grow without bound or take the test program with them.
    bool Halted() const { return stopped_ || tearingDown_; }
    // The same for the machine running on this host thread; true outside any.
    static bool CurrentHalted()
    {
        const Machine* machine = CurrentOrNull();
        return machine == nullptr || machine->Halted();
    }
    Verifier& Checks() { return *verifier_; }
    // Progress, for the livelock checks: IoCompleteRequest counts every
    // request that comes back to an asker outside the drivers (not the
    // drivers' own requests to the drivers below); the time of the latest.
    void NoteProgress()
    {
        ++progress_;
        lastProgress_ = now_;
    }
    std::uint64_t Progress() const { return progress_; }
    Time LastProgress() const { return lastProgress_; }
    // "'main' waiting for ...; 'pnp' waiting for ...;": the blocked threads.
    std::string DescribeWaiters() const;

    // Called before the machine shuts down cleanly; subsystems add leak checks.
    void OnShutdown(std::function<void()> check) { shutdownChecks_.push_back(std::move(check)); }

    WorkQueue& Work() { return *workQueue_; }

    // Per-machine state of a kernel subsystem (pool, I/O manager, registry...),
    // created on first use and destroyed with the machine after every activity
    // has been unwound. T is constructed from the Machine.
    template <class T>
    T& Service()
    {
        // Found by a number per type on the hot paths (the pool and the I/O
        // manager ask on every call); the map owns them and fixes the order
        // they are destroyed in.
        const std::size_t id = ServiceNumber<T>();
        if (id < serviceCache_.size() && serviceCache_[id] != nullptr && !servicesClosing_) {
            return static_cast<ServiceHolder<T>*>(serviceCache_[id])->value;
        }
        auto& slot = services_[std::type_index(typeid(T))];
        if (!slot) {
            slot = std::make_unique<ServiceHolder<T>>(*this);
        }
        if (!servicesClosing_) {
            if (id >= serviceCache_.size()) {
                serviceCache_.resize(id + 1, nullptr);
            }
            serviceCache_[id] = slot.get();
        }
        return static_cast<ServiceHolder<T>&>(*slot).value;
    }

    // The I/O manager's cancel spin lock.
    ULONG_PTR cancelSpinLock = 0;

    Rng& Random() { return rng_; }
    const MachineOptions& Options() const { return options_; }
    std::uint64_t Seed() const { return options_.seed; }
    const std::vector<ScheduleEntry>& Schedule() const { return schedule_; }
    std::uint64_t Switches() const { return switches_; }

private:
    friend class Activity;

    Activity* AddActivity(std::string name, ActivityKind kind, std::function<void()> body);
    void Loop();
    void SyncWithWallClock();
    bool WaitForOutsideWork();
    Activity* PickNext();
    void RunSlice(Activity* activity);
    bool FireNextDeadline();
    void SwitchToScheduler();
    void ReportDeadlock();
    void RunShutdownChecks();
    void DpcLoop(Processor& processor);
    void MakeReady(Activity* activity);

    struct ServiceBase {
        virtual ~ServiceBase() = default;
    };
    static std::size_t NextServiceNumber()
    {
        static std::size_t next = 0;
        return next++;
    }
    template <class T>
    static std::size_t ServiceNumber()
    {
        static const std::size_t number = NextServiceNumber();
        return number;
    }
    template <class T>
    struct ServiceHolder : ServiceBase {
        explicit ServiceHolder(Machine& machine) : value(machine) {}
        T value;
    };

    MachineOptions options_;
    Rng rng_;
    Time now_;
    Time bootTime_;
    std::vector<std::unique_ptr<Processor>> processors_;
    std::vector<std::unique_ptr<Activity>> activities_;
    std::vector<Activity*> ready_;  // runnable activities, in the order they became ready
    struct Candidate {
        Activity* activity;
        Processor* processor;  // null: any free processor
    };
    // Scratch space of PickNext, kept to spare an allocation per decision.
    std::vector<Candidate> candidates_;
    std::vector<Processor*> freeProcessors_;
    std::map<TimedKey, std::function<void()>> deadlines_;
    std::uint64_t nextSequence_ = 0;
    Activity* current_ = nullptr;
    Activity* main_ = nullptr;
    bool stopped_ = false;
    bool tearingDown_ = false;
    bool skipTimePending_ = false;  // the scheduler lets the next deadline pass before choosing
    bool exitRequested_ = false;
    struct Watched {
        int fd;
        short events;
        std::function<void(short)> ready;
    };
    std::vector<Watched> watched_;
    std::int64_t wallStart_ = 0;  // steady clock, nanoseconds, when Run began
    StopReport report_;
    std::unique_ptr<Verifier> verifier_;
    std::unique_ptr<WorkQueue> workQueue_;
    std::vector<std::function<void()>> shutdownChecks_;
    std::map<std::type_index, std::unique_ptr<ServiceBase>> services_;
    std::vector<ServiceBase*> serviceCache_;  // by ServiceNumber
    bool servicesClosing_ = false;            // being destroyed: the map alone answers
    std::vector<ScheduleEntry> schedule_;
    std::uint64_t switches_ = 0;
    std::uint64_t progress_ = 0;
    Time lastProgress_ = 0;
    int nextActivityId_ = 0;
    Machine* previousMachine_ = nullptr;
};

}  // namespace sim
