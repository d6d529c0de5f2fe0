// What the port reports of itself: the properties record byte for byte,
// the communication status with its live queue amounts and its errors
// cleared by reading, the statistics, the input lines and the
// configuration size; and every query and setter against short buffers.
#include "control_test_bench.h"

#include <gtest/gtest.h>

using namespace simtest;
using namespace vcomtest;

TEST(CommStatus, PropertiesAreTheFixedRecordWithTheCurrentQueueSizes)
{
    RunOnMachine([] {
        ControlBench bench(1);
        bench.Port()->TxQueueSize = 1024;
        bench.Port()->RxBufferSize = 0x12345;
        PortControl request(bench.port, IOCTL_SERIAL_GET_PROPERTIES, {}, sizeof(SERIAL_COMMPROP));
        const RequestOutcome outcome = request.Finish();
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        ASSERT_EQ(outcome.information, 64u);
        const std::vector<UCHAR> expected = {
            0x40, 0x00, 0x02, 0x00,  // PacketLength 64, PacketVersion 2
            0x01, 0x00, 0x00, 0x00,  // ServiceMask: serial communication
            0x00, 0x00, 0x00, 0x00,  // Reserved1
            0x00, 0x00, 0x00, 0x00,  // MaxTxQueue: no maximum
            0x00, 0x00, 0x00, 0x00,  // MaxRxQueue: no maximum
            0x00, 0x00, 0x02, 0x00,  // MaxBaud: 115200
            0x01, 0x00, 0x00, 0x00,  // ProvSubType: RS-232
            0xF7, 0x00, 0x00, 0x00,  // ProvCapabilities: all but parity check
            0x5F, 0x00, 0x00, 0x00,  // SettableParams: all but parity check
            0x60, 0x6B, 0x02, 0x00,  // SettableBaud: 600 to 38400 and 115200
            0x0C, 0x00, 0x05, 0x07,  // SettableData 7 and 8; one or two stop bits, no, odd or even parity
            0x00, 0x04, 0x00, 0x00,  // CurrentTxQueue
            0x45, 0x23, 0x01, 0x00,  // CurrentRxQueue
            0x00, 0x00, 0x00, 0x00,  // ProvSpec1
            0x00, 0x00, 0x00, 0x00,  // ProvSpec2
            0x00, 0x00, 0x00, 0x00,  // ProvChar and the record's tail
        };
        EXPECT_EQ(std::vector<UCHAR>(request.buffer.begin(), request.buffer.begin() + 64), expected);
    });
}

// The input queue is the receive ring as it stands; an error is reported
// by one read and gone for the next.
TEST(CommStatus, ReportsTheReceiveRingAndClearsTheErrorsItReports)
{
    WithOpenPort([](ReceiveBench& bench) {
        bench.Deliver({1, 2, 3, 4, 5});
        ASSERT_TRUE(bench.RingHolds(5));
        bench.Port()->CommStatus.Errors = SERIAL_ERROR_OVERRUN;
        bench.Port()->CommStatus.AmountInOutQueue = 9;
        const SERIAL_STATUS first = QueryOf<SERIAL_STATUS>(bench.port, IOCTL_SERIAL_GET_COMMSTATUS);
        EXPECT_EQ(first.Errors, SERIAL_ERROR_OVERRUN);
        EXPECT_EQ(first.AmountInInQueue, 5u);
        EXPECT_EQ(first.AmountInOutQueue, 9u);
        const SERIAL_STATUS second = QueryOf<SERIAL_STATUS>(bench.port, IOCTL_SERIAL_GET_COMMSTATUS);
        EXPECT_EQ(second.Errors, 0u);
        EXPECT_EQ(second.HoldReasons, 0u);
        EXPECT_FALSE(second.EofReceived);
        EXPECT_FALSE(second.WaitForImmediate);
        bench.Drain();
        EXPECT_EQ(QueryOf<SERIAL_STATUS>(bench.port, IOCTL_SERIAL_GET_COMMSTATUS).AmountInInQueue, 0u);
    });
}

// In the buffered mode the output queue is what the transmit ring holds:
// the bytes of writes that have already completed are still to be sent.
TEST(CommStatus, TheOutputQueueIsTheTransmitRingInTheBufferedMode)
{
    for (ULONG txAsync : {0u, 1u}) {
        RunOnMachine([&] {
            ReceiveBench bench({sim::InstallValue::Dword(u"TxAsync", txAsync)});
            const UCHAR bytes[7] = {};
            VcomRingPut(&bench.Port()->TxRing, bytes, sizeof(bytes));
            bench.Port()->CommStatus.AmountInOutQueue = 3;
            const SERIAL_STATUS status = QueryOf<SERIAL_STATUS>(bench.port, IOCTL_SERIAL_GET_COMMSTATUS);
            EXPECT_EQ(status.AmountInOutQueue, txAsync != 0 ? 7u : 3u) << txAsync;
            VcomRingClear(&bench.Port()->TxRing);
        });
    }
}

TEST(CommStatus, StatisticsAreCopiedAndClearedWithTheWmiCountersAlsoOnARemovedPort)
{
    RunOnMachine([] {
        ControlBench bench;
        bench.Port()->PerfStats = SERIALPERF_STATS{10, 20, 0, 0, 0, 0};
        bench.Port()->WmiPerfData = SERIAL_WMI_PERF_DATA{10, 20, 0, 0, 0, 0};
        const SERIALPERF_STATS stats = bench.Query<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS);
        EXPECT_EQ(stats.ReceivedCount, 10u);
        EXPECT_EQ(stats.TransmittedCount, 20u);
        bench.Port()->SurpriseRemoved = TRUE;
        EXPECT_EQ(bench.Send(IOCTL_SERIAL_CLEAR_STATS).status, STATUS_SUCCESS);
        EXPECT_EQ(bench.Send(IOCTL_SERIAL_GET_STATS, {}, sizeof(SERIALPERF_STATS)).status, STATUS_DELETE_PENDING);
        bench.Port()->SurpriseRemoved = FALSE;
        EXPECT_EQ(BytesOf(bench.Port()->PerfStats), BytesOf(SERIALPERF_STATS{}));
        EXPECT_EQ(BytesOf(bench.Port()->WmiPerfData), BytesOf(SERIAL_WMI_PERF_DATA{}));
    });
}

TEST(CommStatus, TheInputLinesAreReportedAlsoOnARemovedPort)
{
    RunOnMachine([] {
        ControlBench bench;
        bench.Port()->ModemStatus = SERIAL_MSR_CTS | SERIAL_MSR_DCD;
        bench.Port()->Removed = TRUE;
        EXPECT_EQ(bench.Query<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), SERIAL_MSR_CTS | SERIAL_MSR_DCD);
        EXPECT_EQ(bench.Query<ULONG>(IOCTL_SERIAL_CONFIG_SIZE), 0u);
        bench.Port()->Removed = FALSE;
    });
}

namespace {

struct ShortCase {
    ULONG code;
    ULONG inputLength;
    ULONG outputLength;
};

// Each one byte short of its record.
const ShortCase kShortCases[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, 3, 0},         {IOCTL_SERIAL_SET_LINE_CONTROL, 2, 0},
    {IOCTL_SERIAL_SET_HANDFLOW, 15, 0},         {IOCTL_SERIAL_SET_CHARS, 5, 0},
    {IOCTL_SERIAL_SET_MODEM_CONTROL, 3, 0},     {IOCTL_SERIAL_SET_QUEUE_SIZE, 7, 0},
    {IOCTL_SERIAL_SET_TIMEOUTS, 19, 0},         {IOCTL_SERIAL_PURGE, 3, 0},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, 0, 0},        {IOCTL_SERIAL_GET_BAUD_RATE, 0, 3},
    {IOCTL_SERIAL_GET_LINE_CONTROL, 0, 2},      {IOCTL_SERIAL_GET_HANDFLOW, 0, 15},
    {IOCTL_SERIAL_GET_CHARS, 0, 5},             {IOCTL_SERIAL_GET_MODEM_CONTROL, 0, 3},
    {IOCTL_SERIAL_GET_DTRRTS, 0, 3},            {IOCTL_SERIAL_GET_MODEMSTATUS, 0, 3},
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, 19},       {IOCTL_SERIAL_GET_STATS, 0, 23},
    {IOCTL_SERIAL_GET_PROPERTIES, 0, 63},       {IOCTL_SERIAL_CONFIG_SIZE, 0, 3},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, 19},
};

}  // namespace

// Refused before anything changes: no setting, no command, no cleared
// error, nothing written into the buffer.
TEST(CommStatus, EveryRecordIsRefusedFromABufferOneByteShort)
{
    RunOnMachine([] {
        ControlBench bench(2);
        PVCOM_DEVICE_EXTENSION port = bench.Port();
        port->CommStatus.Errors = SERIAL_ERROR_FRAMING;
        const std::vector<UCHAR> settingsBefore = BytesOf(*port);
        for (const ShortCase& item : kShortCases) {
            PortControl request(bench.port, item.code, std::vector<UCHAR>(item.inputLength, 0x5A), item.outputLength);
            const RequestOutcome outcome = request.Finish();
            EXPECT_EQ(outcome.status, STATUS_INVALID_PARAMETER) << std::hex << item.code;
            EXPECT_EQ(outcome.information, 0u) << std::hex << item.code;
            const auto untouched = std::count(request.buffer.begin() + item.inputLength, request.buffer.end(), 0xEE);
            EXPECT_EQ(static_cast<std::size_t>(untouched), request.buffer.size() - item.inputLength)
                << std::hex << item.code;
        }
        EXPECT_TRUE(CommandsOf(bench).empty());
        EXPECT_EQ(port->CommStatus.Errors, SERIAL_ERROR_FRAMING);
        EXPECT_TRUE(BytesOf(*port) == settingsBefore);
    });
}
