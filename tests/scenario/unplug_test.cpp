// The device leaves while an application has requests pending on it: every
// request completes, the handles still close, the stack is removed once they
// have, and nothing is left behind (the machine's shutdown checks count
// handles, requests and pool).
#include "scenario_bench.h"

using namespace simtest;
using namespace scenario;

namespace {

// What a request fails with because its device left: one on its way to the
// bus finds the device gone (STATUS_DEVICE_NOT_CONNECTED); one made after
// the surprise removal is refused by the driver (STATUS_DELETE_PENDING).
bool DeviceGoneError(win32::DWORD error)
{
    return error == win32::ERROR_DEVICE_NOT_CONNECTED || error == win32::ERROR_ACCESS_DENIED;
}

// After the device left with the pipes still open: the stack waits for the
// handles, requests on them fail, and once they close the stack goes.
void ExpectStackGoesWithTheHandles(LoopbackMachine& bench, StreamClient& client)
{
    const sim::DeviceNode* node = bench.pnp.Find(bench.pdo);
    ASSERT_NE(node, nullptr) << "the open handles hold the stack";
    EXPECT_EQ(node->state, sim::DeviceNodeState::SurpriseRemoved);
    EXPECT_TRUE(bench.Interfaces().empty()) << "the interface went with the device";

    const std::size_t before = client.Completions().size();
    if (client.Read(64)) {
        client.Settle();
    }
    ASSERT_EQ(client.Completions().size(), before + 1);
    EXPECT_FALSE(client.Last().succeeded) << "a read on a device that left";
    EXPECT_EQ(client.Last().error, win32::ERROR_ACCESS_DENIED) << "refused as the device is being removed";

    client.Close();
    EXPECT_TRUE(bench.StackRemoved());
}

TEST(Unplug, InTheMiddleOfAReadCompletesTheReadAndTheStackGoesWhenTheHandlesClose)
{
    ForEachSeed(8, [](std::uint64_t) {
        LoopbackMachine bench(DeviceSetup{});
        StreamClient client(bench.InterfacePath());
        ASSERT_TRUE(client.Open());
        // Nothing was written: the read waits for data that never comes.
        ASSERT_TRUE(client.Read(256));
        SleepMs(2);
        ASSERT_TRUE(client.Reading());

        bench.host.Unplug(1);
        client.SettleAll();
        ASSERT_EQ(client.Completions().size(), 1u);
        EXPECT_FALSE(client.Last().succeeded);
        EXPECT_EQ(client.Last().error, win32::ERROR_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(client.Last().moved, 0u);
        ExpectStackGoesWithTheHandles(bench, client);
    });
}

TEST(Unplug, InTheMiddleOfAWriteCompletesItWithTheBytesTheDeviceTook)
{
    ForEachSeed(8, [](std::uint64_t) {
        DeviceSetup setup;
        setup.capacity = 1024;
        LoopbackMachine bench(setup);
        StreamClient client(bench.InterfacePath());
        ASSERT_TRUE(client.Open());
        // Nobody reads: the device takes 1024 bytes, then refuses more.
        ASSERT_TRUE(client.Write(3000));
        EXPECT_TRUE(WaitUntil([&] { return bench.device->BufferedBytes() == 1024; }));
        SleepMs(2);
        ASSERT_TRUE(client.Writing());

        bench.host.Unplug(1);
        client.SettleAll();
        ASSERT_EQ(client.Completions().size(), 1u);
        EXPECT_FALSE(client.Last().succeeded);
        EXPECT_EQ(client.Last().error, win32::ERROR_DEVICE_NOT_CONNECTED);
        EXPECT_LE(client.Last().moved, 1024u) << "no more than the device took";
        ExpectStackGoesWithTheHandles(bench, client);
    });
}

// The device leaves at a seeded moment of a stream paced by the bus frames:
// whatever moment it is, every request ends, what came back is the start of
// what was sent, and the stack goes once the application has closed.
TEST(Unplug, AtAnyMomentOfAStreamEndsEveryRequestWithTheBytesInOrder)
{
    // Enough seeds that the device leaves while a segment is on its way to
    // the host controller's queue, not only while one waits there.
    ForEachSeed(32, [](std::uint64_t seed) {
        LoopbackMachine bench(PacedSetup());
        StreamClient client(bench.InterfacePath());
        ASSERT_TRUE(client.Open());
        sim::Rng rng(seed);
        const LONGLONG unplugAtMs = static_cast<LONGLONG>(rng.Below(40));

        KEVENT unplugged;
        KeInitializeEvent(&unplugged, NotificationEvent, FALSE);
        bench.machine.CreateThread("unplug", [&] {
            SleepMs(unplugAtMs);
            bench.host.Unplug(1);
            KeSetEvent(&unplugged, 0, FALSE);
        });
        // More than the bus can move before the latest unplug.
        RunStream(client, StreamPlan{200'000, {1, 64, 333, 4096, 7000}, 64, 16}, rng);
        KeWaitForSingleObject(&unplugged, Executive, KernelMode, FALSE, nullptr);

        EXPECT_GE(client.Failures(), 1u) << "the stream outlasts the device";
        // A failed request reports the bytes its segments moved before the
        // device left, so the writes' account is exact.
        for (const Completion& done : client.Completions()) {
            EXPECT_TRUE(done.succeeded || DeviceGoneError(done.error)) << "error " << done.error;
        }
        EXPECT_LE(client.Received().size(), client.Accepted()) << "more came back than the device took";
        EXPECT_TRUE(client.Received() == StreamClient::Expected(client.Received().size()))
            << "what came back is not the start of what was sent";
        ExpectStackGoesWithTheHandles(bench, client);
    },
    // 43 and 85 unplug while a segment is between the host controller's first
    // look at the device and its queue: the refused segment must count no bytes.
    {43, 85});
}

}  // namespace
