// The port's own pipe resets: each reaches the USB driver as its pipe reset
// on the port's file object for that pipe, with the request's buffers as
// they came, and completes with what the USB driver says.
#include "transmit_test_bench.h"

#include <gtest/gtest.h>

using namespace simtest;
using namespace vcomtest;

namespace {

struct ResetCase {
    ULONG code;
    const char16_t* pipe;
};

const ResetCase kResetCases[] = {
    {IOCTL_VCOM_RESET_RX_PIPE, u"\\PIPE01"},
    {IOCTL_VCOM_RESET_TX_PIPE, u"\\PIPE00"},
};

}  // namespace

TEST(PipeReset, EachPrivateResetIsTheUsbDriversResetOfItsPipe)
{
    WithTransmitPort([](TransmitBench& bench) {
        for (const ResetCase& item : kResetCases) {
            const RequestOutcome outcome = PortControl(bench.port, item.code, UlongBytes(0x12345678), 8).Finish();
            const auto resets = bench.Sent(RequestSelector::Control(IOCTL_ZEVUSB_RESET_PIPE));
            ASSERT_FALSE(resets.empty());
            const simtest::ObservedRequest& reset = *resets.back();
            EXPECT_EQ(reset.fileName, item.pipe);
            EXPECT_EQ(reset.inputLength, 4u);
            EXPECT_EQ(reset.outputLength, 8u);
            EXPECT_EQ(reset.input, UlongBytes(0x12345678));
            EXPECT_EQ(outcome.status, STATUS_SUCCESS);
            EXPECT_EQ(reset.status, STATUS_SUCCESS);
        }
    });
}

// On a port that is not open the USB driver knows no pipe for the port's
// file objects; its refusal is the request's answer.
TEST(PipeReset, TheUsbDriversRefusalComesBackAsItIs)
{
    RunOnMachine([] {
        ReceiveBench bench;
        for (const ResetCase& item : kResetCases) {
            const RequestOutcome outcome = PortControl(bench.port, item.code, {}, 0).Finish();
            const auto resets = bench.Sent(RequestSelector::Control(IOCTL_ZEVUSB_RESET_PIPE));
            ASSERT_FALSE(resets.empty());
            EXPECT_FALSE(NT_SUCCESS(outcome.status)) << std::hex << item.code;
            EXPECT_EQ(outcome.status, resets.back()->status) << std::hex << item.code;
        }
    });
}
