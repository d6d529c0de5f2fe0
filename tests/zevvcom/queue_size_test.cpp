// The queue sizes: the receive ring grows to the size asked, keeping its
// bytes, and never shrinks; the transmit size is recorded and reported
// only; reception stops around the change and resumes after it, also when
// the growth fails; and the change waits for the port's lock.
#include "control_test_bench.h"

#include "zevusb_ioctl.h"

#include <gtest/gtest.h>

using namespace simtest;
using namespace vcomtest;

namespace {

struct QueueCase {
    ULONG inSize;
    ULONG outSize;
    ULONG ringAfter;
};

const QueueCase kQueueCases[] = {
    {1024, 1024, 4096},
    {4096, 8192, 4096},
    {4097, 4096, 4097},
    {8192, 0, 8192},
};

std::vector<UCHAR> QueueSize(ULONG inSize, ULONG outSize)
{
    return BytesOf(SERIAL_QUEUE_SIZE{inSize, outSize});
}

}  // namespace

TEST(QueueSize, TheReceiveRingGrowsKeepingItsBytesAndNeverShrinks)
{
    for (const QueueCase& item : kQueueCases) {
        WithOpenPort([&](ReceiveBench& bench) {
            bench.Deliver({'a', 'b', 'c'});
            ASSERT_TRUE(bench.RingHolds(3));
            const RequestOutcome outcome =
                PortControl(bench.port, IOCTL_SERIAL_SET_QUEUE_SIZE, QueueSize(item.inSize, item.outSize), 0).Finish();
            EXPECT_EQ(outcome.status, STATUS_SUCCESS) << item.inSize;
            EXPECT_EQ(bench.Port()->RxRing.Size, item.ringAfter) << item.inSize;
            const SERIAL_COMMPROP properties = QueryOf<SERIAL_COMMPROP>(bench.port, IOCTL_SERIAL_GET_PROPERTIES);
            EXPECT_EQ(properties.CurrentRxQueue, item.ringAfter) << item.inSize;
            EXPECT_EQ(properties.CurrentTxQueue, item.outSize) << item.inSize;
            EXPECT_EQ(bench.Port()->TxRing.Size, VCOM_DEFAULT_QUEUE_SIZE) << "the transmit ring keeps its size";
            // Reception runs again and the bytes keep their order.
            bench.Deliver({'d', 'e'});
            ASSERT_TRUE(bench.RingHolds(5)) << item.inSize;
            EXPECT_EQ(bench.Drain(), (std::vector<UCHAR>{'a', 'b', 'c', 'd', 'e'})) << item.inSize;
        });
    }
}

TEST(QueueSize, AFailedGrowthKeepsTheOldRingAndReceptionResumes)
{
    WithOpenPort([](ReceiveBench& bench) {
        bench.Deliver({1, 2});
        ASSERT_TRUE(bench.RingHolds(2));
        sim::PoolFaultPlan plan;
        plan.failTag = VCOM_TAG_RING;
        const sim::PoolTagUsage usage = sim::PoolUsageOf(bench.machine, VCOM_TAG_RING);
        plan.failTagAllocationNumber = usage.allocations + usage.failures + 1;
        sim::SetPoolFaults(bench.machine, plan);
        const RequestOutcome outcome =
            PortControl(bench.port, IOCTL_SERIAL_SET_QUEUE_SIZE, QueueSize(16384, 2048), 0).Finish();
        EXPECT_EQ(outcome.status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(bench.Port()->RxRing.Size, VCOM_DEFAULT_QUEUE_SIZE);
        const SERIAL_COMMPROP properties = QueryOf<SERIAL_COMMPROP>(bench.port, IOCTL_SERIAL_GET_PROPERTIES);
        EXPECT_EQ(properties.CurrentRxQueue, VCOM_DEFAULT_QUEUE_SIZE);
        EXPECT_EQ(properties.CurrentTxQueue, 2048u);
        bench.Deliver({3});
        ASSERT_TRUE(bench.RingHolds(3));
        EXPECT_EQ(bench.Drain(), (std::vector<UCHAR>{1, 2, 3}));
    });
}

// A port that is not open has no receive ring: its open sizes one afresh,
// and storage made now would be overwritten there and lost.
TEST(QueueSize, APortThatIsNotOpenGetsNoReceiveRing)
{
    RunOnMachine([] {
        ControlBench bench;
        const SIZE_T ringBlocks = sim::PoolUsageOf(bench.machine, VCOM_TAG_RING).liveBlocks;
        EXPECT_EQ(bench.Send(IOCTL_SERIAL_SET_QUEUE_SIZE, QueueSize(8192, 100)).status, STATUS_SUCCESS);
        EXPECT_EQ(bench.Port()->RxRing.Data, nullptr);
        EXPECT_EQ(sim::PoolUsageOf(bench.machine, VCOM_TAG_RING).liveBlocks, ringBlocks);
        const SERIAL_COMMPROP properties = bench.Query<SERIAL_COMMPROP>(IOCTL_SERIAL_GET_PROPERTIES);
        EXPECT_EQ(properties.CurrentRxQueue, VCOM_DEFAULT_QUEUE_SIZE);
        EXPECT_EQ(properties.CurrentTxQueue, 100u);
        EXPECT_TRUE(bench.Sent(RequestSelector::Control(IOCTL_ZEVUSB_ABORT_PIPE)).empty())
            << "no engine to stop";
    });
}

// The queue-size change and the transmit purge start and stop engines: they
// wait while an open, close or power change holds the port.
TEST(QueueSize, EngineChangesWaitForThePortLock)
{
    const std::pair<ULONG, std::vector<UCHAR>> requests[] = {
        {IOCTL_SERIAL_SET_QUEUE_SIZE, QueueSize(8192, 8192)},
        {IOCTL_SERIAL_PURGE, UlongBytes(SERIAL_PURGE_TXABORT)},
    };
    for (const auto& [code, input] : requests) {
        WithOpenPort([&](ReceiveBench& bench) {
            VcomLockPort(bench.port);
            bool done = false;
            NTSTATUS status = STATUS_PENDING;
            bench.machine.CreateThread("control", [&] {
                status = PortControl(bench.port, code, input, 0).Finish().status;
                done = true;
            });
            const std::size_t abortsBefore = bench.Sent(RequestSelector::Control(IOCTL_ZEVUSB_ABORT_PIPE)).size();
            SleepMs(500);
            EXPECT_FALSE(done) << std::hex << code;
            EXPECT_EQ(bench.Sent(RequestSelector::Control(IOCTL_ZEVUSB_ABORT_PIPE)).size(), abortsBefore);
            VcomUnlockPort(bench.port);
            ASSERT_TRUE(WaitUntil([&] { return done; })) << std::hex << code;
            EXPECT_EQ(status, STATUS_SUCCESS) << std::hex << code;
        });
    }
}
