// The Plug and Play manager stops the device and starts it again (a resource
// rebalance) while an application streams through it. The requests the stop
// catches end, the handles from before are stale, and the application
// closes, opens the pipes again and goes on: the stream comes out whole.
#include "scenario_bench.h"

using namespace simtest;
using namespace scenario;

namespace {

// A rebalance run by the Plug and Play manager's caller on a thread of its
// own, `afterMs` from now.
struct Rebalancer {
    Rebalancer(LoopbackMachine& bench, LONGLONG afterMs) : bench(bench)
    {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        bench.machine.CreateThread("rebalance", [this, afterMs] {
            SleepMs(afterMs);
            status = this->bench.pnp.RebalanceDevice(this->bench.pdo);
            KeSetEvent(&done, 0, FALSE);
        });
    }

    bool Done() { return KeReadStateEvent(&done) != 0; }
    NTSTATUS Wait()
    {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return status;
    }

    LoopbackMachine& bench;
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
};

// What a request fails with because the device stopped under it: refused
// while the stop is pending or done (STATUS_DELETE_PENDING), or on a handle
// whose pipe went with the old configuration (STATUS_INVALID_HANDLE), or
// ended in the USB stack when the configuration went (cancelled).
bool StoppedError(win32::DWORD error)
{
    return error == win32::ERROR_ACCESS_DENIED || error == win32::ERROR_INVALID_HANDLE ||
           error == win32::ERROR_OPERATION_ABORTED;
}

TEST(Rebalance, WithAReadPendingTheApplicationReopensThePipesAndGoesOn)
{
    ForEachSeed(8, [](std::uint64_t seed) {
        LoopbackMachine bench(DeviceSetup{});
        StreamClient client(bench.InterfacePath());
        ASSERT_TRUE(client.Open());
        sim::Rng rng(seed);
        const StreamPlan firstHalf{6000, {1, 64, 700, 4096}, 64, 8};
        RunStream(client, firstHalf, rng);
        ASSERT_EQ(client.Failures(), 0u);

        // Everything sent came back: this read waits for data.
        ASSERT_TRUE(client.Read(64));
        EXPECT_EQ(bench.pnp.RebalanceDevice(bench.pdo), STATUS_SUCCESS);
        client.SettleAll();
        EXPECT_FALSE(client.Last().succeeded) << "the read did not outlive its configuration";
        EXPECT_TRUE(StoppedError(client.Last().error)) << "error " << client.Last().error;
        EXPECT_TRUE(bench.Started());

        // The old handles name pipes of the configuration that went.
        if (client.Read(64)) {
            client.SettleAll();
        }
        EXPECT_FALSE(client.Last().succeeded);
        EXPECT_EQ(client.Last().error, win32::ERROR_INVALID_HANDLE);
        client.Close();
        ASSERT_TRUE(client.Open()) << "the pipes open afresh";
        ExpectAStreamComesOutWhole(client, rng);
        CloseAndUnplug(bench, client);
    });
}

// The rebalance lands at a seeded moment of a stream paced by the bus. The
// application stops at the first failure, waits for the device to be back,
// reopens and sends again from the last byte the device is known to have
// taken; what comes back holds the whole stream in order.
TEST(Rebalance, AtAnyMomentOfAStreamEveryRequestEndsAndTheStreamGoesOn)
{
    ForEachSeed(16, [](std::uint64_t seed) {
        LoopbackMachine bench(PacedSetup());
        StreamClient client(bench.InterfacePath());
        ASSERT_TRUE(client.Open());
        sim::Rng rng(seed);
        const StreamPlan plan = InterruptedStreamPlan();
        Rebalancer rebalance(bench, static_cast<LONGLONG>(rng.Below(30)));

        RunStream(client, plan, rng);
        EXPECT_EQ(rebalance.Wait(), STATUS_SUCCESS);
        for (const Completion& done : client.Completions()) {
            EXPECT_TRUE(done.succeeded || StoppedError(done.error)) << "error " << done.error;
        }
        if (client.Failures() != 0) {
            client.Close();
            ASSERT_TRUE(client.Open());
            RunStream(client, plan, rng);
        }
        ExpectAllInOrder(client, plan.total);
        CloseAndUnplug(bench, client);
    });
}

}  // namespace
