// Real-time mode: the machine idles in poll(2) on watched descriptors and
// wakes the simulation when one becomes ready.
#include "sim_test.h"

#include <poll.h>
#include <unistd.h>

using namespace simtest;

TEST(RealTime, AWatchedDescriptorWakesAThreadWaitingInTheSimulation)
{
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    sim::MachineOptions options;
    options.realTime = true;
    sim::Machine machine(options);
    KEVENT readable;
    KDPC signal;
    char received = 0;
    ASSERT_EQ(::write(pipeEnds[1], "x", 1), 1);
    const sim::RunResult result = machine.Run([&] {
        KeInitializeEvent(&readable, NotificationEvent, FALSE);
        KeInitializeDpc(
            &signal, [](PKDPC, PVOID event, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE); },
            &readable);
        // The callback runs in the interrupt context, so it hands over to a DPC.
        machine.Watch(pipeEnds[0], POLLIN, [&](short) {
            if (::read(pipeEnds[0], &received, 1) == 1) {
                machine.Unwatch(pipeEnds[0]);
                KeInsertQueueDpc(&signal, nullptr, nullptr);
            }
        });
        KeWaitForSingleObject(&readable, Executive, KernelMode, FALSE, nullptr);
    });
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    EXPECT_FALSE(result.stopped) << result.report.message;
    EXPECT_EQ(received, 'x');
}
