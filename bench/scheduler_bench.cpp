// The cost of handing control from one simulated activity to another.
#include "kernel/wdm.h"
#include "sim/fiber.h"
#include "sim/machine.h"

#include <benchmark/benchmark.h>

// One resume of a fiber and its suspend back: two stack switches.
static void BM_FiberResumeSuspend(benchmark::State& state)
{
    sim::Fiber* self = nullptr;
    sim::Fiber fiber([&] {
        for (;;) {
            self->Suspend();
        }
    });
    self = &fiber;
    for (auto _ : state) {
        fiber.Resume();
    }
}
BENCHMARK(BM_FiberResumeSuspend);

// One scheduler switch: the running thread passes a switch point, the
// scheduler preempts it (rate 1) and picks the next of two runnable threads.
static void BM_SchedulerSwitch(benchmark::State& state)
{
    const long perThread = 1 << 16;
    std::uint64_t switches = 0;
    for (auto _ : state) {
        sim::MachineOptions options;
        options.preemptionRate = 1.0;
        sim::Machine machine(options);
        machine.Run([&] {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            LONG running = 2;
            for (int thread = 0; thread < 2; ++thread) {
                machine.CreateThread("spinner", [&] {
                    for (long step = 0; step < perThread; ++step) {
                        machine.SwitchPoint();
                    }
                    if (InterlockedDecrement(&running) == 0) {
                        KeSetEvent(&done, 0, FALSE);
                    }
                });
            }
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        });
        switches += machine.Switches();
    }
    state.SetItemsProcessed(static_cast<int64_t>(switches));
    state.counters["ns_per_switch"] =
        benchmark::Counter(static_cast<double>(switches), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SchedulerSwitch)->Unit(benchmark::kMillisecond);

// Two threads hand a token back and forth through synchronization events,
// without preemption: each handover is a wait, a set and a switch.
static void BM_EventPingPong(benchmark::State& state)
{
    const int rounds = 1 << 15;
    for (auto _ : state) {
        sim::Machine machine;
        machine.Run([&] {
            KEVENT ping, pong;
            KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
            KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
            machine.CreateThread("ponger", [&] {
                for (int round = 0; round < rounds; ++round) {
                    KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
                    KeSetEvent(&pong, 0, FALSE);
                }
            });
            for (int round = 0; round < rounds; ++round) {
                KeSetEvent(&ping, 0, FALSE);
                KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
            }
        });
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rounds);
}
BENCHMARK(BM_EventPingPong)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
