// An application streams bytes through a loopback device both ways at once,
// with one overlapped write and one overlapped read always pending, in many
// request sizes and under the segment settings of the device's hardware key.
// Every byte comes back in order; zevusbdv cuts every request into URBs of
// the pipe's segment size; and when the application closes and the device
// leaves, nothing is left behind (the machine's shutdown checks count
// handles, requests and pool).
#include "scenario_bench.h"

using namespace simtest;
using namespace scenario;

namespace {

struct StreamCase {
    const char* name;
    DeviceSetup setup;
    ULONG inSegment;   // what the settings give bulk IN 0x81
    ULONG outSegment;  // and bulk OUT 0x01
    std::vector<std::size_t> writeSizes;
    std::size_t maxReadPackets;

    friend void PrintTo(const StreamCase& value, std::ostream* os) { *os << value.name; }
};

DeviceSetup Settings(Values registry)
{
    DeviceSetup setup;
    setup.registry = std::move(registry);
    return setup;
}

DeviceSetup HighSpeed()
{
    DeviceSetup setup;
    setup.speed = usbsim::BusSpeed::High;
    setup.maxPacketSize = 512;
    setup.capacity = 8192;
    setup.registry = {sim::InstallValue::Dword(u"EP1_SegmentSize", 2048)};
    return setup;
}

DeviceSetup PacedByTheBus()
{
    DeviceSetup setup;
    setup.timingModel = true;
    setup.registry = {sim::InstallValue::Dword(u"EP1_SegmentSize", 4096)};
    return setup;
}

const std::vector<std::size_t> kFullSpeedWrites = {1, 63, 64, 65, 700, 4096, 5000};

const StreamCase kStreamCases[] = {
    // By default a read moves one packet per URB, a write its whole transfer size.
    {"DefaultSegments", Settings({}), 64, 4096, kFullSpeedWrites, 8},
    // EP1 names both bulk endpoints (0x01 and 0x81); 100 rounds up to two packets.
    {"SegmentRoundedUpToPackets", Settings({sim::InstallValue::Dword(u"EP1_SegmentSize", 100)}), 128, 128,
     kFullSpeedWrites, 8},
    {"SegmentCappedAtTheTransferSize",
     Settings({sim::InstallValue::Dword(u"MaximumTransferSize", 1024),
               sim::InstallValue::Dword(u"EP1_SegmentSize", 100000)}),
     1024, 1024, kFullSpeedWrites, 24},
    {"HighSpeedPackets", HighSpeed(), 2048, 2048, {1, 511, 512, 513, 3000, 9000}, 6},
    {"PacedByTheBusFrames", PacedByTheBus(), 4096, 4096, kFullSpeedWrites, 80},
};

ULONG Largest(const std::vector<ULONG>& lengths)
{
    return lengths.empty() ? 0 : *std::max_element(lengths.begin(), lengths.end());
}

win32::DWORD LargestAsked(const StreamClient& client, bool writes)
{
    win32::DWORD largest = 0;
    for (const Completion& done : client.Completions()) {
        if (done.write == writes) {
            largest = std::max(largest, done.asked);
        }
    }
    return largest;
}

class LoopbackStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(LoopbackStream, EveryByteComesBackInOrderInUrbsOfThePipesSegmentSize)
{
    const StreamCase& param = GetParam();
    ForEachSeed(4, [&](std::uint64_t seed) {
        LoopbackMachine bench(param.setup);
        ASSERT_TRUE(bench.Started());
        StreamClient client(bench.InterfacePath());
        ASSERT_TRUE(client.Open());
        const std::size_t firstRecord = bench.host.Capture().Records().size();
        sim::Rng rng(seed);
        const StreamPlan plan{12'000, param.writeSizes, param.setup.maxPacketSize, param.maxReadPackets};

        RunStream(client, plan, rng);
        EXPECT_EQ(client.Failures(), 0u) << "error " << client.Last().error;
        EXPECT_EQ(client.Accepted(), plan.total);
        EXPECT_TRUE(client.Received() == StreamClient::Expected(plan.total)) << "the bytes came back changed";

        const std::vector<ULONG> in = bench.UrbLengths(0x81, firstRecord);
        const std::vector<ULONG> out = bench.UrbLengths(0x01, firstRecord);
        EXPECT_EQ(Largest(in), std::min<ULONG>(param.inSegment, LargestAsked(client, false)));
        EXPECT_EQ(Largest(out), std::min<ULONG>(param.outSegment, LargestAsked(client, true)));

        client.Close();
        bench.host.Unplug(1);
        EXPECT_TRUE(bench.StackRemoved());
    });
}

INSTANTIATE_TEST_SUITE_P(Scenario, LoopbackStream, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

}  // namespace
