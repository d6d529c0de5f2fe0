// The deterministic scheduler: replay by seed, processors, DPC exclusivity,
// deadlock detection and virtual time.
#include "sim_test.h"

#include <vector>

using namespace simtest;

namespace {

// One run of the contended scenario: the recorded schedule and the order of increments, compared
// across seeds.
struct ScenarioTrace {
    std::vector<sim::ScheduleEntry> schedule;
    // The DPC also appends 99 on each run, so the order captures when timer DPCs landed as well.
    std::vector<int> order;  // which worker did each increment
};

// Three threads and a periodic DPC contend for a counter under a spin lock.
ScenarioTrace RunContendedScenario(std::uint64_t seed)
{
    sim::MachineOptions options = OptionsWithSeed(seed);
    // Without this the call to Schedule at the end of the function has nothing to return.
    options.recordSchedule = true;
    sim::Machine machine(options);
    ScenarioTrace trace;
    KSPIN_LOCK lock;
    KTIMER timer;
    KDPC dpc;
    // Declared outside Run so the count can be checked after the machine finishes.
    LONG counter = 0;
    const auto result = machine.Run([&] {
        KeInitializeSpinLock(&lock);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // Counts live workers; the last one to finish sets done.
        LONG running = 3;
        // The DPC routine is a captureless lambda, so the trace reaches it through the context
        // pointer instead.
        struct DpcContext {
            std::vector<int>* order;
        } context{&trace.order};
        KeInitializeDpc(
            &dpc,
            [](PKDPC, PVOID raw, PVOID, PVOID) { static_cast<DpcContext*>(raw)->order->push_back(99); },
            &context);
        KeInitializeTimer(&timer);
        // Due after 1 ms and then periodic, queuing the DPC at each expiry while the workers run.
        KeSetTimerEx(&timer, RelativeMs(1), 1, &dpc);
        for (int worker = 0; worker < 3; ++worker) {
            // worker is captured by value because the loop variable changes before the thread
            // runs.
            machine.CreateThread("worker" + std::to_string(worker), [&, worker] {
                for (int step = 0; step < 20; ++step) {
                    KIRQL irql;
                    KeAcquireSpinLock(&lock, &irql);
                    trace.order.push_back(worker);
                    InterlockedIncrement(&counter);
                    KeReleaseSpinLock(&lock, irql);
                    // Steps 0, 5, 10 and 15 sleep, four times per worker, giving the timer and the
                    // other workers room to run.
                    if (step % 5 == 0) {
                        SleepMs(1);
                    }
                }
                // The decrement returns the new value, so only the third worker to finish sees 0.
                if (InterlockedDecrement(&running) == 0) {
                    KeSetEvent(&done, 0, FALSE);
                }
            });
        }
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        // Stops further expiries before the lambda's locals, which the DPC context points to, go
        // out of scope.
        KeCancelTimer(&timer);
        SleepMs(5);  // lets a DPC the timer queued before the cancel run
    });
    EXPECT_FALSE(result.stopped) << result.report.message;
    // 3 workers times 20 steps gives 60.
    EXPECT_EQ(counter, 60);
    trace.schedule = machine.Schedule();
    return trace;
}

}  // namespace

TEST(Scheduler, SameSeedReplaysTheSameRunAndAnotherSeedExploresAnother)
{
    const ScenarioTrace first = RunContendedScenario(42);
    const ScenarioTrace again = RunContendedScenario(42);
    const ScenarioTrace other = RunContendedScenario(43);
    // Equal schedules and orders for seed 42 show the run is replayed exactly.
    EXPECT_EQ(first.schedule, again.schedule);
    EXPECT_EQ(first.order, again.order);
    // Only the order is compared for seed 43; it must differ for another seed to explore another
    // interleaving.
    EXPECT_NE(first.order, other.order);
}

TEST(Scheduler, ThreadsInterleaveUnderPreemptionButNotWithoutIt)
{
    // Each pass builds its own machine with seed 7, first without preemption and then with it at
    // 0.5.
    for (const double preemption : {0.0, 0.5}) {
        sim::MachineOptions options = OptionsWithSeed(7, preemption);
        std::vector<int> order;
        sim::Machine machine(options);
        const auto result = machine.Run([&] {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            LONG running = 2;
            for (int worker = 0; worker < 2; ++worker) {
                machine.CreateThread("worker", [&, worker] {
                    for (int step = 0; step < 50; ++step) {
                        LONG scratch = 0;
                        InterlockedIncrement(&scratch);  // a switch point
                        order.push_back(worker);
                    }
                    if (InterlockedDecrement(&running) == 0) {
                        KeSetEvent(&done, 0, FALSE);
                    }
                });
            }
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        });
        ASSERT_FALSE(result.stopped) << result.report.message;
        int changes = 0;
        // Counts adjacent entries from different workers; 50 of worker 0 followed by 50 of worker
        // 1 gives 1.
        for (std::size_t index = 1; index < order.size(); ++index) {
            changes += order[index] != order[index - 1];
        }
        if (preemption == 0.0) {
            EXPECT_EQ(changes, 1) << "without preemption a thread runs until it blocks or ends";
        } else {
            // With preemption the 100 entries must switch worker more than 10 times.
            EXPECT_GT(changes, 10);
        }
    }
}

TEST(Scheduler, NothingElseRunsOnAProcessorWhileItsDpcRuns)
{
    // Repeated for every campaign seed so the check covers many interleavings.
    for (const std::uint64_t seed : CampaignSeeds()) {
        sim::MachineOptions options = OptionsWithSeed(seed, 0.5);
        options.recordSchedule = true;
        sim::Machine machine(options);
        // The range [begin, end) of switch indices taken during one DPC run, and the processor it
        // ran on.
        struct Span {
            std::size_t begin, end;
            int processor;
        };
        std::vector<Span> spans;
        const auto result = machine.Run([&] {
            struct Context {
                sim::Machine* machine;
                std::vector<Span>* spans;
                KEVENT ran;
            } context{&machine, &spans, {}};
            // A synchronization event resets after each satisfied wait, so each round waits for
            // its own DPC run.
            KeInitializeEvent(&context.ran, SynchronizationEvent, FALSE);
            KDPC dpc;
            KeInitializeDpc(
                &dpc,
                [](PKDPC, PVOID raw, PVOID, PVOID) {
                    auto* context = static_cast<Context*>(raw);
                    // Switches() at entry is the index into Schedule of the first slice this DPC
                    // could share with others.
                    Span span{context->machine->Switches(), 0, static_cast<int>(KeGetCurrentProcessorNumber())};
                    LONG scratch = 0;
                    for (int step = 0; step < 20; ++step) {
                        InterlockedIncrement(&scratch);  // switch points inside the DPC
                    }
                    span.end = context->machine->Switches();
                    context->spans->push_back(span);
                    KeSetEvent(&context->ran, 0, FALSE);
                },
                &context);
            // Waiting at the end of each round means the DPC is not already queued when it is
            // inserted again, giving 10 spans.
            for (int round = 0; round < 10; ++round) {
                KeInsertQueueDpc(&dpc, nullptr, nullptr);
                LONG scratch = 0;
                for (int step = 0; step < 20; ++step) {
                    InterlockedIncrement(&scratch);
                }
                KeWaitForSingleObject(&context.ran, Executive, KernelMode, FALSE, nullptr);
            }
        });
        ASSERT_FALSE(result.stopped) << result.report.message;
        ASSERT_EQ(spans.size(), 10u);
        const auto& schedule = machine.Schedule();
        for (const Span& span : spans) {
            // Every slice on the DPC's processor inside its span must belong to that processor's
            // DPC activity.
            const int dpcActivity = machine.ProcessorAt(span.processor).dpcActivity->Id();
            for (std::size_t index = span.begin; index < span.end; ++index) {
                // Slices on other processors are skipped; they may run anything meanwhile.
                if (schedule[index].processor == span.processor) {
                    EXPECT_EQ(schedule[index].activity, dpcActivity) << "seed " << seed << " slice " << index;
                }
            }
        }
    }
}

TEST(Scheduler, AWaitThatCanNeverEndIsReportedAsADeadlock)
{
    ExpectStop(sim::rule::kDeadlock, [] {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        // Nothing else can set this event, so the wait can never end and the verifier reports
        // kDeadlock.
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    });
}

TEST(Scheduler, TheStopReportNamesTheSeedForReplay)
{
    sim::MachineOptions options = OptionsWithSeed(1234);
    sim::Machine machine(options);
    const auto result = machine.Run([] {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        // Lowering to APC_LEVEL is allowed; the next call then goes back above the current level.
        KeLowerIrql(APC_LEVEL);
        KeLowerIrql(DISPATCH_LEVEL);  // lowering "up" is a fault
    });
    ASSERT_TRUE(result.stopped);
    EXPECT_EQ(result.report.rule, sim::rule::kIrqlRaiseLower);
    // The message must carry the seed in this form so the failing run can be replayed.
    EXPECT_NE(result.report.message.find("VCOMSIM_SEED=1234"), std::string::npos) << result.report.message;
}
