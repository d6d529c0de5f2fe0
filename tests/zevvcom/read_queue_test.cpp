// Reads that wait: the read queue, the current read's timers, cancellation,
// the purge, many small reads served by one delivery, and a time-out that
// falls in the same instant as the delivery completing its read.
#include "receive_test_bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vcomtest {
namespace {

Values WholeDeliveries()
{
    // Bulk-in reads of 512 bytes: a burst of up to 512 bytes is one delivery.
    return {sim::InstallValue::Dword(u"RxReqSize", 512)};
}

// Whether the pending read has taken `count` bytes within 10 ms.
bool HasTaken(PortRead& read, ULONG_PTR count)
{
    return simtest::WaitUntil([&] { return read.irp->IoStatus.Information == count; }, 10);
}

TEST(ReadQueueTest, QueuedReadsTotalTimeoutStartsWhenItBecomesCurrent)
{
    WithOpenPort([](ReceiveBench& bench) {
        bench.SetTimeouts(Timed(0, 0, 100));
        const LONGLONG start = NowMs();
        PortRead first(bench.port, 4);
        simtest::SleepMs(30);
        PortRead second(bench.port, 4);
        EXPECT_EQ(first.Wait().status, STATUS_TIMEOUT);
        EXPECT_EQ(NowMs() - start, 100);
        EXPECT_EQ(second.Wait().status, STATUS_TIMEOUT);
        EXPECT_EQ(NowMs() - start, 200) << "the second read's time-out ran while it waited in the queue";
    });
}

TEST(ReadQueueTest, CancellingTheCurrentReadDiscardsItsBytesAndTheNextReadTakesOver)
{
    WithOpenPort([](ReceiveBench& bench) {
        bench.SetTimeouts(Untimed());
        PortRead current(bench.port, 10);
        PortRead next(bench.port, 3);
        bench.Deliver({1, 2, 3, 4});
        ASSERT_TRUE(HasTaken(current, 4));
        IoCancelIrp(current.irp);
        const RequestOutcome cancelled = current.Wait();
        EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
        EXPECT_EQ(cancelled.information, 0u);
        EXPECT_EQ(current.priorityBoost, IO_NO_INCREMENT);
        bench.Deliver({5, 6, 7});
        EXPECT_EQ(next.Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(next.Data(), (std::vector<UCHAR>{5, 6, 7}));
    });
}

TEST(ReadQueueTest, CancellingAQueuedReadLeavesTheCurrentOne)
{
    WithOpenPort([](ReceiveBench& bench) {
        bench.SetTimeouts(Untimed());
        PortRead current(bench.port, 2);
        PortRead queued(bench.port, 2);
        PortRead last(bench.port, 2);
        IoCancelIrp(queued.irp);
        EXPECT_EQ(queued.Wait().status, STATUS_CANCELLED);
        EXPECT_FALSE(current.Completed());
        bench.Deliver({1, 2, 3, 4});
        EXPECT_EQ(current.Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(last.Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(current.Data(), (std::vector<UCHAR>{1, 2}));
        EXPECT_EQ(last.Data(), (std::vector<UCHAR>{3, 4}));
    });
}

TEST(ReadQueueTest, ReadCancelledBeforeItArrivesIsNotQueued)
{
    WithOpenPort([](ReceiveBench& bench) {
        bench.SetTimeouts(Untimed());
        PortRead read(bench.port, 2);  // current
        ClientIrp cancelled(bench.port, IRP_MJ_READ, nullptr, IrpBuffers{read.buffer.data()},
                            [](PIRP irp, PIO_STACK_LOCATION location) {
                                location->Parameters.Read.Length = 1;
                                irp->Cancel = TRUE;
                            });
        EXPECT_EQ(cancelled.Finish().status, STATUS_CANCELLED);
        EXPECT_EQ(cancelled.Finish().information, 0u);
        bench.Deliver({1, 2});
        EXPECT_EQ(read.Wait().status, STATUS_SUCCESS);
    });
}

TEST(ReadQueueTest, PurgeCancelsTheCurrentAndEveryQueuedRead)
{
    WithOpenPort([](ReceiveBench& bench) {
        bench.SetTimeouts(Timed(0, 0, 1000));
        PortRead current(bench.port, 4);
        PortRead queued(bench.port, 4);
        PortRead third(bench.port, 4);
        bench.Deliver({1, 2, 3});
        ASSERT_TRUE(HasTaken(current, 3));
        VcomPurgeReads(bench.port);
        for (PortRead* read : {&current, &queued, &third}) {
            const RequestOutcome outcome = read->Wait();
            EXPECT_EQ(outcome.status, STATUS_CANCELLED);
            EXPECT_EQ(outcome.information, 0u);
            EXPECT_EQ(read->priorityBoost, IO_NO_INCREMENT);
        }
        // No timer of a purged read is left to end a read that follows.
        bench.SetTimeouts(Untimed());
        PortRead after(bench.port, 2);
        simtest::SleepMs(1500);
        EXPECT_FALSE(after.Completed());
        bench.Deliver({4, 5});
        EXPECT_EQ(after.Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(after.Data(), (std::vector<UCHAR>{4, 5}));
    });
}

TEST(ReadQueueTest, PurgeLeavesTheRingsBytesForTheNextRead)
{
    WithOpenPort([](ReceiveBench& bench) {
        bench.Deliver({1, 2, 3});
        ASSERT_TRUE(bench.RingHolds(3));
        VcomPurgeReads(bench.port);
        PortRead after(bench.port, 8);
        EXPECT_EQ(after.Finish().status, STATUS_SUCCESS);
        EXPECT_EQ(after.Data(), (std::vector<UCHAR>{1, 2, 3}));
    });
}

// A read of one byte whose completion routine notes how deep in its stack
// it runs.
struct StackProbeRead {
    StackProbeRead(PDEVICE_OBJECT port, std::vector<std::uintptr_t>& depths) : depths(depths)
    {
        irp = IoAllocateIrp(port->StackSize, FALSE);
        irp->AssociatedIrp.SystemBuffer = &byte;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_READ;
        next->Parameters.Read.Length = 1;
        IoSetCompletionRoutine(irp, Completed, this, TRUE, TRUE, TRUE);
        IoCallDriver(port, irp);
    }
    ~StackProbeRead() { IoFreeIrp(irp); }

    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        auto* read = static_cast<StackProbeRead*>(context);
        const volatile UCHAR here = 0;
        read->depths.push_back(reinterpret_cast<std::uintptr_t>(&here));
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PIRP irp = nullptr;
    UCHAR byte = 0;
    std::vector<std::uintptr_t>& depths;
};

TEST(ReadQueueTest, FiveHundredQueuedOneByteReadsAreServedByOneDeliveryWithoutStackGrowth)
{
    WithOpenPort(
        [](ReceiveBench& bench) {
            bench.SetTimeouts(Untimed());
            constexpr ULONG kReads = 500;
            std::vector<std::uintptr_t> depths;
            std::vector<std::unique_ptr<StackProbeRead>> reads;
            for (ULONG index = 0; index < kReads; ++index) {
                reads.push_back(std::make_unique<StackProbeRead>(bench.port, depths));
            }
            std::vector<UCHAR> bytes(kReads);
            for (ULONG index = 0; index < kReads; ++index) {
                bytes[index] = static_cast<UCHAR>(index * 7 + 1);
            }
            bench.Deliver(bytes);
            ASSERT_TRUE(simtest::WaitUntil([&] { return depths.size() == kReads; }, 100));
            for (ULONG index = 0; index < kReads; ++index) {
                ASSERT_EQ(reads[index]->irp->IoStatus.Status, STATUS_SUCCESS) << index;
                ASSERT_EQ(reads[index]->byte, bytes[index]) << "read " << index << " got another byte";
            }
            const auto [lowest, highest] = std::minmax_element(depths.begin(), depths.end());
            EXPECT_LT(*highest - *lowest, 4096u) << "each queued read took the next one's frames on the stack";
        },
        WholeDeliveries());
}

struct Ending {
    NTSTATUS status;
    ULONG_PTR bytes;
    LONGLONG atMs;
};

// Two reads of four bytes with a total time-out of 50 ms; the four bytes
// arrive at 50 ms, when the first read's time-out expires. Seed 54 once
// found the expired timer ending the read behind it.
TEST(ReadQueueTest, TimeoutInTheInstantOfTheCompletingDeliveryEndsEachReadOnce)
{
    for (std::uint64_t seed : simtest::CampaignSeedsWith({54}, 24)) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        WithOpenPort(
            [](ReceiveBench& bench) {
                bench.SetTimeouts(Timed(0, 0, 50));
                const LONGLONG start = NowMs();
                PortRead first(bench.port, 4);
                PortRead second(bench.port, 4);
                simtest::SleepMs(start + 50 - NowMs());
                bench.Deliver({1, 2, 3, 4});
                first.Wait();
                const Ending a{first.irp->IoStatus.Status, first.irp->IoStatus.Information, NowMs() - start};
                second.Wait();
                const Ending b{second.irp->IoStatus.Status, second.irp->IoStatus.Information, NowMs() - start};
                EXPECT_EQ(first.completions, 1);
                EXPECT_EQ(second.completions, 1);

                // The first read got the bytes or timed out empty.
                EXPECT_TRUE((a.status == STATUS_SUCCESS && a.bytes == 4) || (a.status == STATUS_TIMEOUT && a.bytes == 0))
                    << std::hex << a.status << " with " << a.bytes << " bytes";
                // The second read becomes current at 50 ms at the earliest:
                // only a timer the first read left behind could end it sooner.
                if (b.status == STATUS_TIMEOUT) {
                    EXPECT_GE(b.atMs, 100) << "the first read's time-out ended the second read";
                }
                // Time skips may let both time-outs pass before the delivery
                // is taken in; every byte ends up in one place, once.
                ASSERT_TRUE(simtest::WaitUntil(
                    [&] { return a.bytes + b.bytes + bench.Port()->RxRing.Count == 4; }, 100));
                std::vector<UCHAR> all = first.Data();
                const std::vector<UCHAR> fromSecond = second.Data();
                all.insert(all.end(), fromSecond.begin(), fromSecond.end());
                const std::vector<UCHAR> drained = bench.Drain();
                all.insert(all.end(), drained.begin(), drained.end());
                EXPECT_EQ(all, (std::vector<UCHAR>{1, 2, 3, 4})) << "bytes were lost or doubled";
            },
            {}, simtest::OptionsWithSeed(seed));
    }
}

}  // namespace
}  // namespace vcomtest
