// `vcomsim demo`: a periodic timer with its DPC, a work item and two threads
// that share a spin lock, each event printed with its time.
#include "demo_command.h"

#include "exit_codes.h"

#include "kernel/wdm.h"

#include <cstdio>
#include <string>

namespace vcomsim {
namespace {

void Log(const char* what)
{
    sim::Machine& machine = sim::Machine::Current();
    const sim::Activity* self = machine.CurrentActivity();
    // Elapsed time since boot is divided by 1e4, which treats clock units as 100 ns: 25,000 units
    // print as 2.500 ms. "-" is printed when no activity is current.
    std::printf("%8.3f ms  cpu%lu  %-8s %s\n", static_cast<double>(machine.Now() - machine.BootTime()) / 1e4,
                static_cast<unsigned long>(KeGetCurrentProcessorNumber()), self ? self->Name().c_str() : "-", what);
}

LARGE_INTEGER RelativeMs(LONGLONG milliseconds)
{
    LARGE_INTEGER due;
    // A negative due time counts from now, in 100 ns units: 10 ms becomes -100,000.
    due.QuadPart = -milliseconds * 10'000;
    return due;
}

void Demo(sim::Machine& machine)
{
    KTIMER timer;
    KDPC dpc;
    KSPIN_LOCK lock;
    LONG shared = 0;
    KeInitializeSpinLock(&lock);
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { Log("timer DPC runs at DISPATCH_LEVEL"); }, nullptr);
    // First expiry after 10 ms, then every 10 ms, queueing the DPC each time.
    KeSetTimerEx(&timer, RelativeMs(10), 10, &dpc);
    Log("periodic 10 ms timer armed");

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Counts the threads still running. The thread lambdas capture these locals by reference,
    // which works only because Demo waits on done before they go out of scope.
    LONG running = 2;
    for (int index = 0; index < 2; ++index) {
        machine.CreateThread("app" + std::to_string(index), [&] {
            for (int step = 0; step < 3; ++step) {
                KIRQL irql;
                KeAcquireSpinLock(&lock, &irql);
                ++shared;
                KeReleaseSpinLock(&lock, irql);
                // The log line and the delay come after the release, because waiting while holding
                // a spin lock at DISPATCH_LEVEL is not allowed.
                Log("took the spin lock, now waits 7 ms");
                LARGE_INTEGER interval = RelativeMs(7);
                KeDelayExecutionThread(KernelMode, FALSE, &interval);
            }
            // InterlockedDecrement returns the new value, so only the last thread to finish
            // signals done.
            if (InterlockedDecrement(&running) == 0) {
                KeSetEvent(&done, 0, FALSE);
            }
        });
    }
    PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
    IoQueueWorkItem(item, [](DEVICE_OBJECT*, PVOID) { Log("work item runs at PASSIVE_LEVEL"); }, DelayedWorkQueue,
                    nullptr);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The timer is cancelled so that no DPC fires after timer and dpc leave scope.
    KeCancelTimer(&timer);
    LARGE_INTEGER settle = RelativeMs(1);
    // Gives callbacks already queued, such as the work item, 1 ms of simulated time to run before
    // the item is freed.
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
    IoFreeWorkItem(item);
    // Two threads doing three increments each should leave 6.
    std::printf("threads finished; shared counter = %ld\n", static_cast<long>(shared));
}

}  // namespace

int RunDemo(const sim::MachineOptions& options)
{
    sim::Machine machine(options);
    const sim::RunResult result = machine.Run([&] { Demo(machine); });
    // The machine stopped before Demo finished, so its report is printed instead of the switch
    // count.
    if (result.stopped) {
        std::fprintf(stderr, "%s\n", result.report.message.c_str());
        return kExitMachineStopped;
    }
    std::printf("seed %llu: %llu scheduler switches\n", static_cast<unsigned long long>(options.seed),
                static_cast<unsigned long long>(machine.Switches()));
    return kExitSuccess;
}

}  // namespace vcomsim
