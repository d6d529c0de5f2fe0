// Wait-on-mask: the mask, the events remembered until a wait takes them, the
// one parked wait and every way it ends.
#include "receive_test_bench.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vcomtest {
namespace {

// Three delivered bytes raise RXCHAR while no mask is set; the event is kept, so the first wait
// after the mask takes it at once rather than pending, returns one ULONG holding RXCHAR with the
// serial priority boost, and leaves no events remembered.
TEST(WaitOnMaskTest, EventsBeforeTheMaskIsSetCompleteTheFirstWaitAtOnce)
{
    WithOpenPort([](ReceiveBench& bench) {
        bench.Deliver({1, 2, 3});
        ASSERT_TRUE(bench.RingHolds(3));
        ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_RXCHAR).status, STATUS_SUCCESS);
        auto wait = bench.WaitOnMask();
        EXPECT_NE(wait->sent, STATUS_PENDING);
        const RequestOutcome outcome = wait->Finish();
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.information, sizeof(ULONG));
        EXPECT_EQ(wait->OutputUlong(), SERIAL_EV_RXCHAR);
        EXPECT_EQ(wait->priorityBoost, IO_SERIAL_INCREMENT);
        EXPECT_EQ(bench.Port()->PendingEvents, 0u);
    });
}

// The mask holds only CTS, so the delivered byte's RXCHAR is remembered but does not end the wait;
// reporting CTS and then signalling ends it with CTS alone, and both remembered events are
// cleared.
TEST(WaitOnMaskTest, UnmaskedEventStaysPendingAndAMaskedOneDeliversOnlyItselfAndClearsBoth)
{
    WithOpenPort([](ReceiveBench& bench) {
        ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_CTS).status, STATUS_SUCCESS);
        auto wait = bench.WaitOnMask();
        bench.Deliver({1});
        ASSERT_TRUE(bench.RingHolds(1));
        EXPECT_FALSE(wait->Completed());
        EXPECT_EQ(bench.Port()->PendingEvents, static_cast<ULONG>(SERIAL_EV_RXCHAR));

        VcomReportEvents(bench.port, SERIAL_EV_CTS);
        VcomSignalWaitEvents(bench.port);
        EXPECT_EQ(wait->Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(wait->OutputUlong(), SERIAL_EV_CTS);
        EXPECT_EQ(bench.Port()->PendingEvents, 0u);
    });
}

// Only one wait can be parked: the second is refused with no output, and the first still ends
// normally on the next delivered byte.
TEST(WaitOnMaskTest, SecondWaitIsRefusedAndTheFirstStaysParked)
{
    WithOpenPort([](ReceiveBench& bench) {
        ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_RXCHAR).status, STATUS_SUCCESS);
        auto first = bench.WaitOnMask();
        auto second = bench.WaitOnMask();
        EXPECT_EQ(second->Finish().status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(second->Finish().information, 0u);
        EXPECT_FALSE(first->Completed());
        bench.Deliver({1});
        EXPECT_EQ(first->Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(first->OutputUlong(), SERIAL_EV_RXCHAR);
    });
}

// Setting a new mask ends the parked wait at once with a zero event word, full ULONG length and no
// priority boost, and no wait stays parked.
TEST(WaitOnMaskTest, NewMaskEndsTheParkedWaitWithNoEvents)
{
    WithOpenPort([](ReceiveBench& bench) {
        ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_CTS).status, STATUS_SUCCESS);
        auto wait = bench.WaitOnMask();
        ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_RXCHAR).status, STATUS_SUCCESS);
        const RequestOutcome outcome = wait->Wait();
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.information, sizeof(ULONG));
        EXPECT_EQ(wait->OutputUlong(), 0u);
        EXPECT_EQ(wait->priorityBoost, IO_NO_INCREMENT);
        EXPECT_EQ(bench.Port()->WaitOnMaskIrp, nullptr);
    });
}

// TXEMPTY is reported before the wait but is outside the RXCHAR mask, so the wait parks; the
// release ends it with success and zero length, and the remembered TXEMPTY is left for a later
// wait.
TEST(WaitOnMaskTest, ReleaseAtCleanupEndsTheWaitWithSuccessAndNoOutput)
{
    WithOpenPort([](ReceiveBench& bench) {
        ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_RXCHAR).status, STATUS_SUCCESS);
        VcomReportEvents(bench.port, SERIAL_EV_TXEMPTY);
        auto wait = bench.WaitOnMask();
        VcomCompletePendingWait(bench.port);
        const RequestOutcome outcome = wait->Wait();
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.information, 0u);
        EXPECT_EQ(wait->OutputUlong(), 0u);
        EXPECT_EQ(bench.Port()->PendingEvents, static_cast<ULONG>(SERIAL_EV_TXEMPTY)) << "the release took events";
    });
}

// A cancelled parked wait ends cancelled with no output and frees the slot, so the next wait is
// accepted as pending instead of being refused as a second wait.
TEST(WaitOnMaskTest, CancelledWaitEndsCancelledAndANewWaitCanPark)
{
    WithOpenPort([](ReceiveBench& bench) {
        ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_RXCHAR).status, STATUS_SUCCESS);
        auto wait = bench.WaitOnMask();
        IoCancelIrp(wait->irp);
        const RequestOutcome outcome = wait->Wait();
        EXPECT_EQ(outcome.status, STATUS_CANCELLED);
        EXPECT_EQ(outcome.information, 0u);
        auto next = bench.WaitOnMask();
        EXPECT_EQ(next->sent, STATUS_PENDING);
        bench.Deliver({1});
        EXPECT_EQ(next->Wait().status, STATUS_SUCCESS);
    });
}

// The prepare step marks the request cancelled before it is sent, so the port ends it at once and
// never holds it as the parked wait.
TEST(WaitOnMaskTest, WaitSentAlreadyCancelledIsNotParked)
{
    WithOpenPort([](ReceiveBench& bench) {
        ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_RXCHAR).status, STATUS_SUCCESS);
        auto wait = bench.WaitOnMask([](PIRP irp, PIO_STACK_LOCATION) { irp->Cancel = TRUE; });
        EXPECT_EQ(wait->Finish().status, STATUS_CANCELLED);
        EXPECT_EQ(wait->Finish().information, 0u);
        EXPECT_EQ(bench.Port()->WaitOnMaskIrp, nullptr);
    });
}

// No mask was set on this port, so the wait has nothing it could end on and is refused.
TEST(WaitOnMaskTest, WaitWithAnEmptyMaskIsRefused)
{
    WithOpenPort([](ReceiveBench& bench) {
        auto wait = bench.WaitOnMask();
        EXPECT_EQ(wait->Finish().status, STATUS_INVALID_PARAMETER);
    });
}

// BREAK and ERR are never reported here, and the delivered bytes raise only RXCHAR; the sleep
// gives the port time to act on them before the check, and only the release ends the wait.
TEST(WaitOnMaskTest, MaskOfEventsNeverReportedWaitsUntilReleased)
{
    WithOpenPort([](ReceiveBench& bench) {
        ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_BREAK | SERIAL_EV_ERR).status, STATUS_SUCCESS);
        auto wait = bench.WaitOnMask();
        bench.Deliver({1, 2});
        simtest::SleepMs(100);
        EXPECT_FALSE(wait->Completed());
        VcomCompletePendingWait(bench.port);
        EXPECT_EQ(wait->Wait().status, STATUS_SUCCESS);
    });
}

// The set mask is stored as given, high bits included, and a get returns it unchanged.
TEST(WaitOnMaskTest, MaskIsReadBackAsSetWithoutValidation)
{
    WithOpenPort([](ReceiveBench& bench) {
        ASSERT_EQ(bench.SetWaitMask(0xFFFF0001).status, STATUS_SUCCESS);
        PortControl get(bench.port, IOCTL_SERIAL_GET_WAIT_MASK, {}, sizeof(ULONG));
        const RequestOutcome outcome = get.Finish();
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.information, sizeof(ULONG));
        EXPECT_EQ(get.OutputUlong(), 0xFFFF0001u);
    });
}

// One short-buffer case: the control code and the input and output lengths it is sent with; the
// name labels the instance.
struct ShortBufferCase {
    std::string name;
    ULONG code;
    ULONG inputLength;
    ULONG outputLength;
};

// Prints the case by its name only, so gtest messages show a readable label instead of the raw
// struct bytes.
void PrintTo(const ShortBufferCase& c, std::ostream* out)
{
    *out << c.name;
}

class WaitMaskShortBufferTest : public ::testing::TestWithParam<ShortBufferCase> {};

// The mask is first set to RXCHAR so a refused request that still took effect would show up as a
// changed mask or a parked wait.
TEST_P(WaitMaskShortBufferTest, IsRefusedWithNoOutputAndNothingChanged)
{
    const ShortBufferCase& c = GetParam();
    WithOpenPort([&](ReceiveBench& bench) {
        ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_RXCHAR).status, STATUS_SUCCESS);
        // Three bytes are one short of a ULONG; the input is filled with 0x5A so any partial read
        // would leave a mask other than RXCHAR.
        PortControl request(bench.port, c.code, std::vector<UCHAR>(c.inputLength, 0x5A), c.outputLength);
        const RequestOutcome outcome = request.Finish();
        EXPECT_EQ(outcome.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(outcome.information, 0u);
        EXPECT_EQ(bench.Port()->WaitMask, static_cast<ULONG>(SERIAL_EV_RXCHAR));
        EXPECT_EQ(bench.Port()->WaitOnMaskIrp, nullptr);
    });
}

// The name generator uses each case's name as the instance suffix, so each name must be unique and
// a valid test name.
INSTANTIATE_TEST_SUITE_P(
    WaitMask, WaitMaskShortBufferTest,
    ::testing::Values(ShortBufferCase{"SetWithThreeBytes", IOCTL_SERIAL_SET_WAIT_MASK, 3, 0},
                      ShortBufferCase{"GetIntoThreeBytes", IOCTL_SERIAL_GET_WAIT_MASK, 0, 3},
                      ShortBufferCase{"WaitIntoThreeBytes", IOCTL_SERIAL_WAIT_ON_MASK, 0, 3}),
    [](const ::testing::TestParamInfo<ShortBufferCase>& info) { return info.param.name; });

// A port marked surprise-removed still takes mask sets but refuses a wait with delete pending and
// no output.
TEST(WaitOnMaskTest, RemovedPortRefusesWaitsButKeepsTheMaskRequests)
{
    WithOpenPort([](ReceiveBench& bench) {
        bench.Port()->SurpriseRemoved = TRUE;
        const RequestOutcome set = bench.SetWaitMask(SERIAL_EV_RXCHAR);
        auto wait = bench.WaitOnMask();
        const RequestOutcome waited = wait->Finish();
        // The flag is cleared right after the two requests, before the checks, so nothing later in
        // the test sees the port marked removed.
        bench.Port()->SurpriseRemoved = FALSE;
        EXPECT_EQ(set.status, STATUS_SUCCESS);
        EXPECT_EQ(waited.status, STATUS_DELETE_PENDING);
        EXPECT_EQ(waited.information, 0u);
    });
}

}  // namespace
}  // namespace vcomtest
