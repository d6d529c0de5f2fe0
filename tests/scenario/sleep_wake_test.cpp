// The machine sleeps and wakes while an application streams through the
// loopback device. Before the device leaves its working state the driver
// ends what is pending and refuses new transfers; once the machine is awake
// the same handles carry on and the stream comes out whole.
#include "scenario_bench.h"

#include "sim/power_manager.h"

using namespace simtest;
using namespace scenario;

namespace {

// What a request fails with because the device went to sleep under it:
// ended in the USB stack as the driver aborted its pipes (cancelled), or
// refused while the device is not in its working state.
bool AsleepError(win32::DWORD error)
{
    return error == win32::ERROR_OPERATION_ABORTED ||
           error == win32::RtlNtStatusToDosError(STATUS_POWER_STATE_INVALID);
}

TEST(SleepAndWake, WithAReadPendingTheReadEndsAndTheSameHandlesGoOnAfterTheWake)
{
    ForEachSeed(8, [](std::uint64_t seed) {
        LoopbackMachine bench(DeviceSetup{});
        sim::PowerManager& power = sim::PowerManager::Of(bench.machine);
        StreamClient client(bench.InterfacePath());
        ASSERT_TRUE(client.Open());
        sim::Rng rng(seed);
        RunStream(client, StreamPlan{6000, {1, 64, 700, 4096}, 64, 8}, rng);
        ASSERT_EQ(client.Failures(), 0u);

        // Everything sent came back: this read waits for data.
        ASSERT_TRUE(client.Read(64));
        ASSERT_EQ(power.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(power.DeviceState(bench.pdo), PowerDeviceD2) << "suspended, as the hub maps S3 for a USB device";
        client.SettleAll();
        EXPECT_FALSE(client.Last().succeeded);
        EXPECT_EQ(client.Last().error, win32::ERROR_OPERATION_ABORTED);

        if (client.Write(10)) {
            client.SettleAll();
        }
        EXPECT_FALSE(client.Last().succeeded) << "a write while the device sleeps";
        EXPECT_EQ(client.Last().error, win32::RtlNtStatusToDosError(STATUS_POWER_STATE_INVALID));

        ASSERT_EQ(power.Wake(), STATUS_SUCCESS);
        EXPECT_EQ(power.DeviceState(bench.pdo), PowerDeviceD0);
        ExpectAStreamComesOutWhole(client, rng, "the same handles work after the wake");
        CloseAndUnplug(bench, client);
    });
}

// The machine goes to sleep at a seeded moment of a stream paced by the bus
// and wakes a seeded while later. The application stops at the first
// failure, waits for the wake, and sends again from the last byte the device
// is known to have taken: every request ends and the stream comes out whole.
TEST(SleepAndWake, AtAnyMomentOfAStreamEveryRequestEndsAndTheStreamGoesOn)
{
    ForEachSeed(16, [](std::uint64_t seed) {
        LoopbackMachine bench(PacedSetup());
        sim::PowerManager& power = sim::PowerManager::Of(bench.machine);
        StreamClient client(bench.InterfacePath());
        ASSERT_TRUE(client.Open());
        sim::Rng rng(seed);
        const StreamPlan plan = InterruptedStreamPlan();
        const LONGLONG sleepAtMs = static_cast<LONGLONG>(rng.Below(30));
        const LONGLONG asleepMs = static_cast<LONGLONG>(1 + rng.Below(20));

        KEVENT awake;
        KeInitializeEvent(&awake, NotificationEvent, FALSE);
        NTSTATUS slept = STATUS_PENDING;
        NTSTATUS woke = STATUS_PENDING;
        bench.machine.CreateThread("power", [&] {
            SleepMs(sleepAtMs);
            slept = power.Sleep(PowerSystemSleeping3);
            SleepMs(asleepMs);
            woke = power.Wake();
            KeSetEvent(&awake, 0, FALSE);
        });

        RunStream(client, plan, rng);
        KeWaitForSingleObject(&awake, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(slept, STATUS_SUCCESS);
        EXPECT_EQ(woke, STATUS_SUCCESS);
        for (const Completion& done : client.Completions()) {
            EXPECT_TRUE(done.succeeded || AsleepError(done.error)) << "error " << done.error;
        }
        if (client.Received().size() < plan.total) {
            RunStream(client, plan, rng);
        }
        ExpectAllInOrder(client, plan.total);
        CloseAndUnplug(bench, client);
    });
}

}  // namespace
