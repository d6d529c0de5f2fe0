// Segment sizes of bulk and interrupt pipes: one packet for IN and the
// transfer size for OUT by default, "EP<n>_SegmentSize" rounded up to whole
// packets in 64 bits, never above the transfer size; none for isochronous
// pipes.
#include "udv_test_bench.h"

using namespace simtest;
using namespace udvtest;

namespace {

// Pipes in this order: bulk IN 0x81 and bulk OUT 0x01 (one endpoint number),
// bulk OUT 0x02, interrupt IN 0x83 (8-byte packets), isochronous IN 0x84,
// bulk IN 0x8A.
std::vector<UCHAR> SegmentConfiguration()
{
    return usbsim::ConfigurationBuilder()
        .Interface(0, 0, 0xFF, 0, 0)
        .Bulk(0x81, 64)
        .Bulk(0x01, 64)
        .Bulk(0x02, 64)
        .Interrupt(0x83, 8, 1)
        .Isochronous(0x84, 192)
        .Bulk(0x8A, 64)
        .Build();
}

struct SegmentCase {
    const char* name;
    Values values;
    std::vector<ULONG> segmentSizes;
    friend void PrintTo(const SegmentCase& value, std::ostream* os) { *os << value.name; }
};

sim::InstallValue Segment(const char16_t* name, ULONG value)
{
    return sim::InstallValue::Dword(name, value);
}

class SegmentSize : public ::testing::TestWithParam<SegmentCase> {};

}  // namespace

TEST_P(SegmentSize, EachBulkAndInterruptPipeGetsItsSegmentSize)
{
    const SegmentCase& param = GetParam();
    RunOnMachine([&] {
        UdvBench bench;
        bench.Plug(MakeDevice(SegmentConfiguration()), param.values);
        ASSERT_NE(bench.Configuration(), nullptr);
        std::vector<ULONG> sizes;
        for (ULONG index = 0; index < bench.Configuration()->InterfaceInformation->NumberOfPipes; ++index) {
            sizes.push_back(bench.Pipe(index)->SegmentSize);
        }
        EXPECT_EQ(sizes, param.segmentSizes);
        bench.host.Unplug(1);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Segments, SegmentSize,
    ::testing::Values(
        SegmentCase{"Defaults", {}, {64, 4096, 4096, 8, 0, 64}},
        SegmentCase{"RoundedUpToWholePackets", {Segment(u"EP1_SegmentSize", 100)}, {128, 128, 4096, 8, 0, 64}},
        SegmentCase{"ZeroMeansOnePacket", {Segment(u"EP1_SegmentSize", 0)}, {64, 64, 4096, 8, 0, 64}},
        SegmentCase{"NeverAboveTheTransferSize", {Segment(u"EP2_SegmentSize", 100000)}, {64, 4096, 4096, 8, 0, 64}},
        SegmentCase{"InterruptPacketsCount", {Segment(u"EP3_SegmentSize", 20)}, {64, 4096, 4096, 24, 0, 64}},
        SegmentCase{"NoneForIsochronousPipes", {Segment(u"EP4_SegmentSize", 100)}, {64, 4096, 4096, 8, 0, 64}},
        SegmentCase{"EndpointNumberInDecimal", {Segment(u"EP10_SegmentSize", 100)}, {64, 4096, 4096, 8, 0, 128}},
        SegmentCase{"NearTwoToTheThirtyTwoDoesNotWrap",
                    {Segment(u"EP1_SegmentSize", 0xFFFFFFF0), Segment(u"EP2_SegmentSize", 0xFFFFFFC1)},
                    {4096, 4096, 4096, 8, 0, 64}},
        SegmentCase{"TransferSizeBelowAPacket",
                    {sim::InstallValue::Dword(u"MaximumTransferSize", 100)},
                    {64, 100, 100, 8, 0, 64}},
        SegmentCase{"LargeTransferSize",
                    {sim::InstallValue::Dword(u"MaximumTransferSize", 0x20000), Segment(u"EP2_SegmentSize", 100000)},
                    {64, 0x20000, 100032, 8, 0, 64}}),
    [](const ::testing::TestParamInfo<SegmentCase>& info) { return info.param.name; });
