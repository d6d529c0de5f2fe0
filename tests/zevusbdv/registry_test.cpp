// Registry values of the device's hardware key: the first four data bytes
// whatever the type, fewer bytes zero-extended, and a value too long for the
// reader's buffer leaving the default.
#include "udv_test_bench.h"

using namespace simtest;
using namespace udvtest;

namespace {

// One row of the parameterised test: the values installed under the device's hardware key before
// the plug, and the transfer size expected afterwards. PrintTo and the name generator below both
// use `name`, so each row needs a distinct name that is usable as an identifier.
struct RegistryCase {
    const char* name;
    std::vector<sim::InstallValue> values;
    ULONG maximumTransferSize;
    friend void PrintTo(const RegistryCase& value, std::ostream* os) { *os << value.name; }
};

// Wraps raw bytes as a binary MaximumTransferSize value. The driver reads them little-endian, so
// {0x00, 0x10} gives 0x1000.
sim::InstallValue Binary(std::vector<UCHAR> bytes)
{
    return sim::InstallValue::Binary(u"MaximumTransferSize", std::move(bytes));
}

class RegistryValue : public ::testing::TestWithParam<RegistryCase> {};

}  // namespace

// "MaximumTransferSize" is 19 characters: the reader's buffer holds the
// 20-byte header, the 38-byte name, 2 bytes of alignment and 6 data bytes.
TEST_P(RegistryValue, MaximumTransferSizeComesFromTheFirstFourDataBytes)
{
    const RegistryCase& param = GetParam();
    RunOnMachine([&] {
        UdvBench bench;
        bench.Plug(MakeDevice(SerialConfiguration()), param.values);
        // The same value must reach both the device extension and pipe 0's information. The ASSERT
        // that follows keeps the pipe check from dereferencing a missing configuration.
        EXPECT_EQ(bench.Extension()->MaximumTransferSize, param.maximumTransferSize);
        ASSERT_NE(bench.Configuration(), nullptr);
        EXPECT_EQ(bench.Pipe(0)->PipeInformation->MaximumTransferSize, param.maximumTransferSize);
        bench.host.Unplug(1);
    });
}

// Six data bytes fit, and 00 20 00 00 FF FF gives 0x2000 from its first four. A seventh byte
// overflows the reader's buffer, so the default 4096 stays. The short string's two UTF-16 units
// are the bytes 00 10 00 00, which read as 0x1000.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryValue,
    ::testing::Values(
        RegistryCase{"Absent", {}, 4096},
        RegistryCase{"Dword", {sim::InstallValue::Dword(u"MaximumTransferSize", 0x20000)}, 0x20000},
        RegistryCase{"FourByteBinary", {Binary({0x00, 0x00, 0x02, 0x00})}, 0x20000},
        RegistryCase{"TwoByteBinaryIsZeroExtended", {Binary({0x00, 0x10})}, 0x1000},
        RegistryCase{"OneByteBinaryIsZeroExtended", {Binary({0x40})}, 0x40},
        RegistryCase{"SixBytesFitAndTheFirstFourCount", {Binary({0x00, 0x20, 0x00, 0x00, 0xFF, 0xFF})}, 0x2000},
        RegistryCase{"SevenBytesDoNotFit", {Binary({0x00, 0x20, 0x00, 0x00, 0xFF, 0xFF, 0xFF})}, 4096},
        RegistryCase{"ShortStringIsReadAsItsBytes",
                     {sim::InstallValue::String(u"MaximumTransferSize", u"\x1000\x0000")},
                     0x1000},
        RegistryCase{"LongStringLeavesTheDefault",
                     {sim::InstallValue::String(u"MaximumTransferSize", u"a string far too long")},
                     4096}),
    [](const ::testing::TestParamInfo<RegistryCase>& info) { return info.param.name; });

TEST(Registry, ValuesAreReadAgainAtEveryStart)
{
    RunOnMachine([] {
        UdvBench bench;
        PDEVICE_OBJECT pdo = bench.Plug(MakeDevice(SerialConfiguration()));
        EXPECT_EQ(bench.Pipe(0)->SegmentSize, 64u);
        sim::Registry::Of(bench.machine)
            .SetDeviceValue(bench.pnp.Find(pdo)->instancePath, u"EP1_SegmentSize", ULONG{256});
        // The value written while the device runs is only seen once the rebalance starts the
        // device again. 256 is four whole 64-byte packets, so rounding leaves it unchanged.
        EXPECT_EQ(bench.pnp.RebalanceDevice(pdo), STATUS_SUCCESS);
        EXPECT_EQ(bench.Pipe(0)->SegmentSize, 256u);
        bench.host.Unplug(1);
    });
}
