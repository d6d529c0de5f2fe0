// The serial converter with a loopback plug, through the host controller:
// what goes out on the transmit pipe comes back on the receive pipe, and
// the output lines come back as input lines on the status pipe.
#include "converter_test_bench.h"

using namespace simtest;
using namespace usbtest;
using namespace usbdevices;

TEST(ConverterLoopback, BytesWrittenToTheTransmitPipeComeBackOnTheReceivePipe)
{
    RunOnMachine([] {
        ConverterBench bench({}, LoopbackPlug::Make());
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        const std::vector<UCHAR> sent = Ramp(100, 1);
        EXPECT_EQ(bench.Write(sent), STATUS_SUCCESS);
        std::vector<UCHAR> received = bench.Read(64);
        const std::vector<UCHAR> rest = bench.Read(64);
        received.insert(received.end(), rest.begin(), rest.end());
        EXPECT_EQ(received, sent);
        EXPECT_EQ(bench.device->Counters().transmitted, 100u);
    });
}
