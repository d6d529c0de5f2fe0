// The serial control dispatcher: codes answered without action, codes it
// does not know, and the refusal of a departing port's gated codes.
#include "receive_test_bench.h"

#include <gtest/gtest.h>

#include <vector>

namespace vcomtest {
namespace {

// These codes complete with STATUS_SUCCESS and zero information, whether or not the port has been
// surprise-removed.
const std::vector<ULONG> kAcceptedWithoutAction = {
    IOCTL_SERIAL_RESET_DEVICE,  IOCTL_SERIAL_SET_XOFF,      IOCTL_SERIAL_SET_XON,
    IOCTL_SERIAL_XOFF_COUNTER,  IOCTL_SERIAL_LSRMST_INSERT, IOCTL_SERIAL_SET_FIFO_CONTROL,
};

const std::vector<ULONG> kGated = {
    IOCTL_SERIAL_SET_BAUD_RATE,     IOCTL_SERIAL_SET_QUEUE_SIZE,   IOCTL_SERIAL_SET_LINE_CONTROL,
    IOCTL_SERIAL_SET_BREAK_ON,      IOCTL_SERIAL_SET_BREAK_OFF,    IOCTL_SERIAL_SET_TIMEOUTS,
    IOCTL_SERIAL_GET_TIMEOUTS,      IOCTL_SERIAL_SET_DTR,          IOCTL_SERIAL_CLR_DTR,
    IOCTL_SERIAL_SET_RTS,           IOCTL_SERIAL_CLR_RTS,          IOCTL_SERIAL_WAIT_ON_MASK,
    IOCTL_SERIAL_GET_BAUD_RATE,     IOCTL_SERIAL_GET_LINE_CONTROL, IOCTL_SERIAL_GET_CHARS,
    IOCTL_SERIAL_SET_CHARS,         IOCTL_SERIAL_GET_HANDFLOW,     IOCTL_SERIAL_SET_HANDFLOW,
    IOCTL_SERIAL_GET_COMMSTATUS,    IOCTL_SERIAL_GET_PROPERTIES,   IOCTL_SERIAL_GET_DTRRTS,
    IOCTL_SERIAL_GET_STATS,         IOCTL_SERIAL_GET_MODEM_CONTROL, IOCTL_SERIAL_SET_MODEM_CONTROL,
    IOCTL_VCOM_RESET_RX_PIPE,       IOCTL_VCOM_RESET_TX_PIPE,
};

// Sends `code` with a ULONG of input and room for a large output.
RequestOutcome Send(ReceiveBench& bench, ULONG code)
{
    PortControl request(bench.port, code, UlongBytes(0), 64);
    const RequestOutcome outcome = request.Finish();
    // Every completion these tests cause must use IO_NO_INCREMENT, whatever its status.
    EXPECT_EQ(request.priorityBoost, IO_NO_INCREMENT) << std::hex << code;
    return outcome;
}

TEST(DeviceControlTest, RequestsWithNothingToDoSucceedAlsoOnARemovedPort)
{
    WithOpenPort([](ReceiveBench& bench) {
        // Each code is tried on a live port first, then on a surprise-removed one.
        for (BOOLEAN removed : {FALSE, TRUE}) {
            bench.Port()->SurpriseRemoved = removed;
            for (ULONG code : kAcceptedWithoutAction) {
                const RequestOutcome outcome = Send(bench, code);
                EXPECT_EQ(outcome.status, STATUS_SUCCESS) << std::hex << code;
                EXPECT_EQ(outcome.information, 0u) << std::hex << code;
            }
        }
        // The flag is reset so the bench tears down a live port.
        bench.Port()->SurpriseRemoved = FALSE;
    });
}

TEST(DeviceControlTest, UnknownCodesAreRefusedAndNotPassedDown)
{
    WithOpenPort([](ReceiveBench& bench) {
        // Unknown codes must be completed here. The number of device-control IRPs sent below must
        // not change.
        const std::size_t sentBefore = bench.Sent(simtest::RequestSelector::Major(IRP_MJ_DEVICE_CONTROL)).size();
        for (ULONG code : {IOCTL_SERIAL_GET_COMMCONFIG, IOCTL_SERIAL_SET_COMMCONFIG,
                           CTL_CODE(FILE_DEVICE_SERIAL_PORT, 202, METHOD_BUFFERED, FILE_ANY_ACCESS), 0x220000u}) {
            const RequestOutcome outcome = Send(bench, code);
            EXPECT_EQ(outcome.status, STATUS_NOT_SUPPORTED) << std::hex << code;
            EXPECT_EQ(outcome.information, 0u) << std::hex << code;
        }
        EXPECT_EQ(bench.Sent(simtest::RequestSelector::Major(IRP_MJ_DEVICE_CONTROL)).size(), sentBefore);
    });
}

TEST(DeviceControlTest, GatedCodesAreRefusedAsDeletePendingOnceThePortIsRemoved)
{
    WithOpenPort([](ReceiveBench& bench) {
        // Each flag is set on its own and cleared afterwards, so each pass checks one flag alone.
        for (BOOLEAN* flag : {&bench.Port()->Removed, &bench.Port()->SurpriseRemoved}) {
            *flag = TRUE;
            for (ULONG code : kGated) {
                const RequestOutcome outcome = Send(bench, code);
                EXPECT_EQ(outcome.status, STATUS_DELETE_PENDING) << std::hex << code;
                EXPECT_EQ(outcome.information, 0u) << std::hex << code;
            }
            *flag = FALSE;
        }
    });
}

TEST(DeviceControlTest, UngatedWaitMaskRequestsStillRunOnARemovedPort)
{
    WithOpenPort([](ReceiveBench& bench) {
        bench.Port()->SurpriseRemoved = TRUE;
        const RequestOutcome set = bench.SetWaitMask(SERIAL_EV_RING);
        PortControl get(bench.port, IOCTL_SERIAL_GET_WAIT_MASK, {}, sizeof(ULONG));
        const RequestOutcome got = get.Finish();
        // The flag is reset before the checks, so the bench closes a live port whatever they find.
        bench.Port()->SurpriseRemoved = FALSE;
        EXPECT_EQ(set.status, STATUS_SUCCESS);
        EXPECT_EQ(got.status, STATUS_SUCCESS);
        // The get must return the mask set on the surprise-removed port.
        EXPECT_EQ(get.OutputUlong(), static_cast<ULONG>(SERIAL_EV_RING));
    });
}

}  // namespace
}  // namespace vcomtest
