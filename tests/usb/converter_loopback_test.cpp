// The serial converter with a loopback plug, through the host controller:
// what goes out on the transmit pipe comes back on the receive pipe, and
// the output lines come back as input lines on the status pipe.
#include "converter_test_bench.h"

using namespace simtest;
using namespace usbtest;
using namespace usbdevices;

namespace {

// Reads until `count` bytes came back; a read that never completes stops
// the machine as a deadlock, which fails the test.
std::vector<UCHAR> ReadBack(ConverterBench& bench, std::size_t count)
{
    std::vector<UCHAR> received;
    while (received.size() < count) {
        const std::vector<UCHAR> packet = bench.Read(64);
        received.insert(received.end(), packet.begin(), packet.end());
    }
    return received;
}

}  // namespace

TEST(ConverterLoopback, BytesWrittenToTheTransmitPipeComeBackOnTheReceivePipe)
{
    RunOnMachine([] {
        ConverterBench bench({}, LoopbackPlug::Make());
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        const std::vector<UCHAR> sent = Ramp(100, 1);
        EXPECT_EQ(bench.Write(sent), STATUS_SUCCESS);
        EXPECT_EQ(ReadBack(bench, 100), sent);
        EXPECT_EQ(bench.device->Counters().transmitted, 100u);
        EXPECT_EQ(bench.device->Counters().received, 100u);
    });
}

TEST(ConverterLoopback, OutputLinesComeBackAsInputLinesOnTheStatusPipe)
{
    struct WiringCase {
        UCHAR modemControl;
        UCHAR status;
    };
    // RTS to CTS; DTR to DSR and DCD; RI open; break touches no input line.
    const WiringCase cases[] = {
        {VCOM_MCR_RTS, VCOM_STATUS_CTS},
        {VCOM_MCR_DTR, VCOM_STATUS_DSR | VCOM_STATUS_DCD},
        {VCOM_MCR_RTS | VCOM_MCR_DTR, VCOM_STATUS_CTS | VCOM_STATUS_DSR | VCOM_STATUS_DCD},
        {0, 0},
        {VCOM_MCR_BREAK | VCOM_MCR_RTS, VCOM_STATUS_CTS},
    };
    RunOnMachine([&cases] {
        ConverterBench bench({}, LoopbackPlug::Make());
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        EXPECT_EQ(bench.ReadStatus(), UCHAR{0}) << "lines off at enable";
        for (const WiringCase& c : cases) {
            ASSERT_EQ(bench.SetModemControl(c.modemControl), STATUS_SUCCESS);
            EXPECT_EQ(bench.ReadStatus(), c.status) << "modem control " << int(c.modemControl);
        }
    });
}

struct FlowCase {
    const char* name;
    UCHAR lineByte;  // 9600 8N1, with or without RTS/CTS
    bool everyByteBack;
};

class ConverterLoopbackFlow : public ::testing::TestWithParam<FlowCase> {};

// The write outruns a 32-byte receive FIFO that nobody reads yet. With
// RTS/CTS flow control the FIFO three quarters full drops RTS, the plug
// drops CTS and the transmitter waits; without it the FIFO overruns and says
// so.
TEST_P(ConverterLoopbackFlow, AWriteLargerThanTheReceiveFifo)
{
    const FlowCase& c = GetParam();
    RunOnMachine([&c] {
        ConverterOptions options;
        options.receiveFifoSize = 32;
        ConverterBench bench(options, LoopbackPlug::Make());
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        ASSERT_EQ(bench.SetModemControl(VCOM_MCR_RTS | VCOM_MCR_DTR), STATUS_SUCCESS);
        ASSERT_EQ(bench.Command({VCOM_CMD_LINE_SETTINGS, c.lineByte}), STATUS_SUCCESS);
        const std::vector<UCHAR> sent = Ramp(300);
        std::unique_ptr<Transfer> write = bench.StartWrite(sent);
        if (c.everyByteBack) {
            // Nobody reads yet: RTS drops as the FIFO reaches three quarters
            // and the transmitter stops there, not a character later.
            EXPECT_TRUE(simtest::WaitUntil([&] { return bench.device->ReceiveFifoBytes() >= 24; }, 100));
            simtest::SleepMs(10);
            EXPECT_EQ(bench.device->ReceiveFifoBytes(), 24u);
            EXPECT_EQ(ReadBack(bench, sent.size()), sent);
            EXPECT_EQ(write->request.Wait(), STATUS_SUCCESS);
            EXPECT_EQ(bench.device->Counters().overruns, 0u);
        } else {
            EXPECT_EQ(write->request.Wait(), STATUS_SUCCESS);
            EXPECT_EQ(bench.device->ReceiveFifoBytes(), 32u);
            EXPECT_EQ(bench.device->Counters().overruns, sent.size() - 32);
            EXPECT_EQ(ReadBack(bench, 32), Ramp(32));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, ConverterLoopbackFlow,
                         ::testing::Values(FlowCase{"rts_cts_loses_nothing", VCOM_LINE_DATA_8 | VCOM_LINE_RTS_CTS, true},
                                           FlowCase{"no_flow_control_overruns", VCOM_LINE_DATA_8, false}),
                         [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

// A read larger than what comes back through the plug: less than a packet
// at the end ends it at once (a short packet); when whole packets emptied the
// receive FIFO, the latency timer ends it with a zero-length packet once no
// byte has come for the latency time.
TEST(ConverterLatency, AReadLargerThanTheEchoEndsWhenTheReceiveFifoRunsDry)
{
    struct LatencyCase {
        const char* name;
        sim::Time latency;
        std::size_t echoed;
        LONGLONG endsAfterMs;
    };
    const LatencyCase cases[] = {
        {"less than a packet", ConverterOptions::kDefaultLatency, 10, 0},
        {"a packet and a part", ConverterOptions::kDefaultLatency, 100, 0},
        {"one whole packet", ConverterOptions::kDefaultLatency, 64, 4},
        {"two whole packets", ConverterOptions::kDefaultLatency, 128, 4},
        {"one whole packet, a 16-ms latency", 16 * sim::kMillisecond, 64, 16},
    };
    for (const LatencyCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunOnMachine([&c] {
            ConverterOptions options;
            options.latency = c.latency;
            ConverterBench bench(options, LoopbackPlug::Make());
            ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
            std::unique_ptr<Transfer> read = bench.StartRead(4096);
            const LONGLONG start = NowMs();
            ASSERT_EQ(bench.Write(Ramp(c.echoed)), STATUS_SUCCESS);
            EXPECT_EQ(read->request.Wait(), STATUS_SUCCESS);
            EXPECT_EQ(NowMs() - start, c.endsAfterMs);
            EXPECT_EQ(read->Data(), Ramp(c.echoed));
        });
    }
}

// The latency timer counts from the last byte: one that comes before it
// runs out goes on in the same read; and the zero-length packet is sent
// once, so the next read waits for data again.
TEST(ConverterLatency, ABytesArrivalRestartsTheTimerAndTheZeroLengthPacketComesOnce)
{
    RunOnMachine([] {
        ConverterBench bench({}, LoopbackPlug::Make());
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        std::unique_ptr<Transfer> read = bench.StartRead(4096);
        const LONGLONG start = NowMs();
        ASSERT_EQ(bench.Write(Ramp(64)), STATUS_SUCCESS);
        SleepMs(3);
        EXPECT_FALSE(read->request.Done());
        ASSERT_EQ(bench.Write(Ramp(64, 64)), STATUS_SUCCESS);
        EXPECT_EQ(read->request.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(NowMs() - start, 3 + 4);
        EXPECT_EQ(read->Data(), Ramp(128));

        std::unique_ptr<Transfer> next = bench.StartRead(4096);
        SleepMs(20);
        EXPECT_FALSE(next->request.Done()) << "a second zero-length packet";
        ASSERT_EQ(bench.Write(Ramp(5)), STATUS_SUCCESS);
        EXPECT_EQ(next->request.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(next->Data(), Ramp(5));
    });
}
