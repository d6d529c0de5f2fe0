// The immediate character: one at a time, sent as a write of its own on
// the transmit pipe, counted in the output queue while in flight, and
// reporting the transmit queue's emptying when it leaves it empty.
#include "control_test_bench.h"
#include "transmit_test_bench.h"

#include <gtest/gtest.h>

using namespace simtest;
using namespace vcomtest;

namespace {

std::unique_ptr<PortControl> ImmediateChar(TransmitBench& bench, UCHAR character)
{
    return std::make_unique<PortControl>(bench.port, IOCTL_SERIAL_IMMEDIATE_CHAR, std::vector<UCHAR>{character}, 0);
}

}  // namespace

TEST(ImmediateChar, ASecondIsRefusedWhileTheFirstIsInFlight)
{
    WithTransmitPort([](TransmitBench& bench) {
        bench.RefuseData();
        auto first = ImmediateChar(bench, 'A');
        ASSERT_EQ(first->sent, STATUS_PENDING);
        const SERIAL_STATUS during = QueryOf<SERIAL_STATUS>(bench.port, IOCTL_SERIAL_GET_COMMSTATUS);
        EXPECT_TRUE(during.WaitForImmediate);
        EXPECT_EQ(during.AmountInOutQueue, 1u);

        const RequestOutcome second = ImmediateChar(bench, 'B')->Finish();
        EXPECT_EQ(second.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(second.information, 0u);
        EXPECT_FALSE(first->Completed());

        bench.AcceptData();
        const RequestOutcome done = first->Wait();
        EXPECT_EQ(done.status, STATUS_SUCCESS);
        EXPECT_EQ(done.information, 1u);
        const SERIAL_STATUS after = QueryOf<SERIAL_STATUS>(bench.port, IOCTL_SERIAL_GET_COMMSTATUS);
        EXPECT_FALSE(after.WaitForImmediate);
        EXPECT_EQ(after.AmountInOutQueue, 0u);

        EXPECT_EQ(ImmediateChar(bench, 'C')->Finish().status, STATUS_SUCCESS);
        ASSERT_TRUE(WaitUntil([&] { return bench.farEnd->Available() == 2; }, 100));
        EXPECT_EQ(bench.farEnd->Take(), (std::vector<UCHAR>{'A', 'C'}));
        // Each went down as a one-byte write of the transmit pipe.
        const auto writes = bench.Sent(RequestSelector::Control(IOCTL_ZEVUSB_WRITE_PIPE));
        ASSERT_EQ(writes.size(), 2u);
        for (const simtest::ObservedRequest* write : writes) {
            EXPECT_EQ(write->inputLength, 1u);
            EXPECT_EQ(write->outputLength, 0u);
            EXPECT_EQ(write->fileName, u"\\PIPE00");
        }
    });
}

// The wait is completed once StatusLock is released: completing a request
// under a spin lock stops the machine.
TEST(ImmediateChar, ItsCompletionReportsTheEmptyTransmitQueueToAParkedWait)
{
    for (ULONG txAsync : {0u, 1u}) {
        WithTransmitPort(
            [&](TransmitBench& bench) {
                ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_TXEMPTY).status, STATUS_SUCCESS);
                auto wait = bench.WaitOnMask();
                ASSERT_EQ(wait->sent, STATUS_PENDING);
                EXPECT_EQ(ImmediateChar(bench, 0x1B)->Finish().status, STATUS_SUCCESS);
                EXPECT_EQ(wait->Wait().status, STATUS_SUCCESS) << txAsync;
                EXPECT_EQ(wait->OutputUlong(), SERIAL_EV_TXEMPTY) << txAsync;
            },
            {sim::InstallValue::Dword(u"TxAsync", txAsync)});
    }
}
