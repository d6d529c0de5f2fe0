// vcomsim: boots a simulated machine and runs scenarios on it.
//
// `plug` runs the USB stack end to end as far as it is built; `demo`
// exercises the simulated kernel alone: a periodic timer with its DPC, a work
// item and two threads that share a spin lock, each event with its time.
#include "kernel/wdm.h"
#include "plug_command.h"
#include "sim/machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Log(const char* what)
{
    sim::Machine& machine = sim::Machine::Current();
    const sim::Activity* self = machine.CurrentActivity();
    std::printf("%8.3f ms  cpu%lu  %-8s %s\n", static_cast<double>(machine.Now() - machine.BootTime()) / 1e4,
                static_cast<unsigned long>(KeGetCurrentProcessorNumber()), self ? self->Name().c_str() : "-", what);
}

LARGE_INTEGER RelativeMs(LONGLONG milliseconds)
{
    LARGE_INTEGER due;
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
    KeSetTimerEx(&timer, RelativeMs(10), 10, &dpc);
    Log("periodic 10 ms timer armed");

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    LONG running = 2;
    for (int index = 0; index < 2; ++index) {
        machine.CreateThread("app" + std::to_string(index), [&] {
            for (int step = 0; step < 3; ++step) {
                KIRQL irql;
                KeAcquireSpinLock(&lock, &irql);
                ++shared;
                KeReleaseSpinLock(&lock, irql);
                Log("took the spin lock, now waits 7 ms");
                LARGE_INTEGER interval = RelativeMs(7);
                KeDelayExecutionThread(KernelMode, FALSE, &interval);
            }
            if (InterlockedDecrement(&running) == 0) {
                KeSetEvent(&done, 0, FALSE);
            }
        });
    }
    PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
    IoQueueWorkItem(item, [](DEVICE_OBJECT*, PVOID) { Log("work item runs at PASSIVE_LEVEL"); }, DelayedWorkQueue,
                    nullptr);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    KeCancelTimer(&timer);
    LARGE_INTEGER settle = RelativeMs(1);
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
    IoFreeWorkItem(item);
    std::printf("threads finished; shared counter = %ld\n", static_cast<long>(shared));
}

int Usage(FILE* out, int code)
{
    std::fprintf(out,
                 "usage: vcomsim COMMAND [options]\n"
                 "commands:\n"
                 "  plug   plug a loopback device into a simulated host controller with zevusbdv,\n"
                 "         open its bulk pipes through the device interface, unplug it\n"
                 "  demo   run a short scenario on the simulated kernel and print its events\n"
                 "options:\n"
                 "  --seed N          seed of the scheduler (default: VCOMSIM_SEED or 1)\n"
                 "  --preempt RATE    preemption probability at each switch point (default 0)\n"
                 "  --realtime        run on the wall clock instead of virtual time\n"
                 "  --trace           (plug) print every URB and hub request with its time\n"
                 "  --capture FILE    (plug) write the bus capture as a pcap file (USBPcap)\n"
                 "exit status: 0 done, 1 the machine stopped (the report says why), 2 bad usage\n");
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        return Usage(argc < 2 ? stderr : stdout, argc < 2 ? 2 : 0);
    }
    const std::string command = argv[1];
    if (command != "demo" && command != "plug") {
        std::fprintf(stderr, "vcomsim: unknown command '%s'\n", argv[1]);
        return Usage(stderr, 2);
    }
    sim::MachineOptions options;
    options.seed = sim::SeedFromEnvironment(1);
    vcomsim::PlugOptions plug;
    for (int index = 2; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--help" || argument == "-h") {
            return Usage(stdout, 0);
        }
        if (argument == "--realtime") {
            options.realTime = true;
            continue;
        }
        if (argument == "--trace") {
            plug.trace = true;
            continue;
        }
        if (index + 1 >= argc) {
            std::fprintf(stderr, "vcomsim: %s needs a value\n", argument.c_str());
            return 2;
        }
        if (argument == "--seed") {
            options.seed = std::strtoull(argv[++index], nullptr, 0);
        } else if (argument == "--preempt") {
            options.preemptionRate = std::strtod(argv[++index], nullptr);
        } else if (argument == "--capture") {
            plug.capturePath = argv[++index];
        } else {
            std::fprintf(stderr, "vcomsim: unknown option '%s'\n", argument.c_str());
            return 2;
        }
    }
    if (command == "plug") {
        return vcomsim::RunPlug(plug, options);
    }
    sim::Machine machine(options);
    const sim::RunResult result = machine.Run([&] { Demo(machine); });
    if (result.stopped) {
        std::fprintf(stderr, "%s\n", result.report.message.c_str());
        return 1;
    }
    std::printf("seed %llu: %llu scheduler switches\n", static_cast<unsigned long long>(options.seed),
                static_cast<unsigned long long>(machine.Switches()));
    return 0;
}
