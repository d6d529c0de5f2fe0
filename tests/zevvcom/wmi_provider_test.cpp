// The port's WMI blocks as a WMI consumer sees them: sizes, contents and
// statuses of queries and sets of the five serial blocks and the custom
// ZorviDeviceInformation block, and refusal on a departing port.
#include "vcom_test_bench.h"
#include "vcom_wmi.h"

#include "kernel/registry.h"

#include <cstring>
#include <string>

using namespace simtest;
using namespace vcomtest;

namespace {

// Registration order is GUID-index order.
enum Block : ULONG { PortName = 0, CommInfo, HardwareConfiguration, Performance, CommProperties, DeviceInformation };

// The port's registration and how to reach one of its blocks.
struct PortWmi {
    // Looks up the registration once; it is null if the port never registered with WMI, and Guid
    // and Instance need it not to be.
    explicit PortWmi(PDEVICE_OBJECT port) : wmi(sim::Wmi::Of(sim::Machine::Current()))
    {
        registration = wmi.RegistrationOf(port);
    }
    // Blocks are found by registration index; at() throws std::out_of_range for an index past the
    // registered GUIDs or a block with no instance name.
    const GUID& Guid(ULONG block) const { return registration->guids.at(block).guid; }
    const std::u16string& Instance(ULONG block) const { return registration->guids.at(block).instanceNames.at(0); }
    sim::WmiResult Query(ULONG block, ULONG bufferSize) { return wmi.QueryDataBlock(Guid(block), Instance(block), bufferSize); }
    sim::WmiResult Set(ULONG block, const std::vector<UCHAR>& data)
    {
        return wmi.SetDataBlock(Guid(block), Instance(block), data);
    }
    sim::WmiResult SetItem(ULONG block, ULONG item, const std::vector<UCHAR>& data)
    {
        return wmi.SetDataItem(Guid(block), Instance(block), item, data);
    }

    sim::Wmi& wmi;
    const sim::WmiRegistration* registration = nullptr;
};

std::vector<UCHAR> Ulong(ULONG value)
{
    std::vector<UCHAR> bytes(sizeof(ULONG));
    // The bytes are in host order, which is the order the port reads its ULONGs in.
    std::memcpy(bytes.data(), &value, sizeof(ULONG));
    return bytes;
}

// The ULONG at offset; a block too short to hold one reads as all ones, which
// no test expects.
ULONG UlongAt(const std::vector<UCHAR>& bytes, size_t offset)
{
    // Offset plus four past the end, such as offset 24 in a 26-byte block, returns the sentinel
    // instead of reading past the data.
    if (bytes.size() < offset + sizeof(ULONG)) {
        return 0xFFFFFFFF;
    }
    ULONG value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(ULONG));
    return value;
}

// The little-endian bytes of a counted string: its byte length with the NUL,
// the characters, the NUL.
std::vector<UCHAR> CountedString(const std::u16string& text)
{
    // For "COM5" this is (4 + 1) * 2 = 10, so the result is 0x0A, 0x00 and then ten character
    // bytes, 12 bytes in all.
    const USHORT size = static_cast<USHORT>((text.size() + 1) * 2);
    std::vector<UCHAR> bytes{static_cast<UCHAR>(size), static_cast<UCHAR>(size >> 8)};
    for (char16_t c : text + u'\0') {
        bytes.push_back(static_cast<UCHAR>(c));
        bytes.push_back(static_cast<UCHAR>(c >> 8));
    }
    return bytes;
}

// Writes or deletes a value of the port's hardware key after the port has
// started, as an installer or a user renaming the port would.
void ChangeHardwareKey(PDEVICE_OBJECT pdo, const std::u16string& name, const std::vector<UCHAR>* data)
{
    HANDLE key;
    // A failed open ends only this helper, as a fatal gtest failure does in a void function; the
    // caller goes on.
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name.c_str());
    if (data != nullptr) {
        // The bytes are written exactly as given under REG_SZ, so a test decides whether a NUL
        // ends them.
        EXPECT_EQ(ZwSetValueKey(key, &valueName, 0, REG_SZ, const_cast<UCHAR*>(data->data()),
                                static_cast<ULONG>(data->size())),
                  STATUS_SUCCESS);
    } else {
        // Null data deletes the value instead of writing it.
        EXPECT_EQ(ZwDeleteValueKey(key, &valueName), STATUS_SUCCESS);
    }
    ZwClose(key);
}

// The hardware-key values of a port named COM5 with a chosen DebugLevel.
Values Com5WithDebugLevel(ULONG level)
{
    return {sim::InstallValue::String(u"PortName", u"COM5"), sim::InstallValue::Dword(u"DebugLevel", level)};
}

}  // namespace

// All sizes come from a port named COM5 and follow the rules checked below.
TEST(WmiProvider, EachBlockAnswersAQueryWithItsSizeOrRefusesIt)
{
    struct Case {
        Block block;
        ULONG bufferSize;
        NTSTATUS status;
        size_t dataSize;
        ULONG neededSize;
    };
    // 12 is the counted "COM5" (2 + 5 * 2), 24 is six ULONG counters, and 26 is a four-byte
    // DebugLevel plus the counted "Tolvarine" (2 + 10 * 2); a buffer one byte short gets no data
    // and the full size as needed, and the three comm blocks are refused whatever the buffer.
    const Case cases[] = {
        {PortName, 256, STATUS_SUCCESS, 12, 0},
        {PortName, 12, STATUS_SUCCESS, 12, 0},
        {PortName, 11, STATUS_BUFFER_TOO_SMALL, 0, 12},
        {PortName, 0, STATUS_BUFFER_TOO_SMALL, 0, 12},
        {CommInfo, 256, STATUS_INVALID_DEVICE_REQUEST, 0, 0},
        {HardwareConfiguration, 256, STATUS_INVALID_DEVICE_REQUEST, 0, 0},
        {Performance, 256, STATUS_SUCCESS, 24, 0},
        {Performance, 24, STATUS_SUCCESS, 24, 0},
        {Performance, 23, STATUS_BUFFER_TOO_SMALL, 0, 24},
        {CommProperties, 256, STATUS_INVALID_DEVICE_REQUEST, 0, 0},
        {DeviceInformation, 256, STATUS_SUCCESS, 26, 0},
        {DeviceInformation, 26, STATUS_SUCCESS, 26, 0},
        {DeviceInformation, 20, STATUS_BUFFER_TOO_SMALL, 0, 26},
    };
    RunOnMachine([&] {
        VcomBench bench;
        PDEVICE_OBJECT port = bench.Plug({sim::InstallValue::String(u"PortName", u"COM5")});
        ASSERT_NE(port, nullptr);
        PortWmi wmi(port);
        ASSERT_NE(wmi.registration, nullptr);
        for (const Case& c : cases) {
            // All cases run in one test on one port, so the trace names the failing case.
            SCOPED_TRACE("block " + std::to_string(c.block) + ", buffer " + std::to_string(c.bufferSize));
            const sim::WmiResult result = wmi.Query(c.block, c.bufferSize);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.data.size(), c.dataSize);
            EXPECT_EQ(result.neededSize, c.neededSize);
        }
        bench.Unplug();
    });
}

TEST(WmiProvider, PortNameBlockIsTheCountedPortNameValueReadAtEachQuery)
{
    RunOnMachine([] {
        VcomBench bench;
        PDEVICE_OBJECT port = bench.Plug({sim::InstallValue::String(u"PortName", u"COM5")});
        ASSERT_NE(port, nullptr);
        PortWmi wmi(port);
        // The block is read from the hardware key at each query, so writing the key changes the
        // next answer without restarting the port.
        EXPECT_EQ(wmi.Query(PortName, 256).data, CountedString(u"COM5"));

        // Renamed while running: the next query reports the new name.
        const std::vector<UCHAR> renamed = {'C', 0, 'O', 0, 'M', 0, '1', 0, '2', 0, 0, 0};
        ChangeHardwareKey(bench.pdo, u"PortName", &renamed);
        EXPECT_EQ(wmi.Query(PortName, 256).data, CountedString(u"COM12"));

        // Stored without a NUL, the name ends with the data.
        const std::vector<UCHAR> unterminated = {'C', 0, 'O', 0, 'M', 0, '7', 0};
        ChangeHardwareKey(bench.pdo, u"PortName", &unterminated);
        EXPECT_EQ(wmi.Query(PortName, 256).data, CountedString(u"COM7"));

        // A NUL ends the name even when data follows it.
        const std::vector<UCHAR> trailing = {'C', 0, 'O', 0, 'M', 0, '8', 0, 0, 0, 'X', 0};
        ChangeHardwareKey(bench.pdo, u"PortName", &trailing);
        EXPECT_EQ(wmi.Query(PortName, 256).data, CountedString(u"COM8"));
        bench.Unplug();
    });
}

TEST(WmiProvider, PortNameOfTheFullValueSizeFitsAndALongerOneFailsTheQuery)
{
    RunOnMachine([] {
        VcomBench bench;
        PDEVICE_OBJECT port = bench.Plug({sim::InstallValue::String(u"PortName", u"COM5")});
        ASSERT_NE(port, nullptr);
        PortWmi wmi(port);

        // 64 characters and no NUL: exactly the 128 bytes the value may have.
        const std::u16string longest(VCOM_WMI_PORT_NAME_CHARS, u'P');
        std::vector<UCHAR> bytes;
        for (char16_t c : longest) {
            bytes.push_back(static_cast<UCHAR>(c));
            bytes.push_back(0);
        }
        ChangeHardwareKey(bench.pdo, u"PortName", &bytes);
        sim::WmiResult result = wmi.Query(PortName, 512);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.data, CountedString(longest));

        // One byte more is more than the value may have.
        bytes.push_back(0);
        ChangeHardwareKey(bench.pdo, u"PortName", &bytes);
        result = wmi.Query(PortName, 512);
        EXPECT_EQ(result.status, STATUS_BUFFER_OVERFLOW);
        EXPECT_TRUE(result.data.empty());
        EXPECT_EQ(result.neededSize, 0u);

        // With the value deleted the query fails as not found, and no WMI-tagged pool block is
        // left from this or the earlier queries.
        ChangeHardwareKey(bench.pdo, u"PortName", nullptr);
        result = wmi.Query(PortName, 512);
        EXPECT_EQ(result.status, STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_TRUE(result.data.empty());
        EXPECT_EQ(sim::PoolUsageOf(bench.machine, VCOM_TAG_WMI).liveBlocks, 0u) << "the query buffers are freed";
        bench.Unplug();
    });
}

TEST(WmiProvider, PerformanceBlockIsTheSixWmiCountersInOrder)
{
    RunOnMachine([] {
        VcomBench bench;
        PDEVICE_OBJECT port = bench.Plug({sim::InstallValue::String(u"PortName", u"COM5")});
        ASSERT_NE(port, nullptr);
        PortWmi wmi(port);
        // Counter i is 11 * (i + 1), so counter 2 at offset 8 must read 33.
        bench.Extension()->WmiPerfData = SERIAL_WMI_PERF_DATA{11, 22, 33, 44, 55, 66};
        // PerfStats is the application's copy; it is not what WMI reports.
        bench.Extension()->PerfStats = SERIALPERF_STATS{1, 2, 3, 4, 5, 6};
        const sim::WmiResult result = wmi.Query(Performance, 24);
        ASSERT_EQ(result.data.size(), 24u);
        for (ULONG i = 0; i < 6; ++i) {
            EXPECT_EQ(UlongAt(result.data, i * 4), 11 * (i + 1)) << "counter " << i;
        }
        bench.Unplug();
    });
}

TEST(WmiProvider, DeviceInformationBlockIsTheDebugLevelAndTheCountedModelName)
{
    RunOnMachine([] {
        VcomBench bench;
        // 0x01020304 has four distinct bytes, so a byte-order mistake shows in the comparison.
        PDEVICE_OBJECT port = bench.Plug(Com5WithDebugLevel(0x01020304));
        ASSERT_NE(port, nullptr);
        PortWmi wmi(port);
        std::vector<UCHAR> expected = Ulong(0x01020304);
        const std::vector<UCHAR> model = CountedString(u"Tolvarine");
        expected.insert(expected.end(), model.begin(), model.end());
        ASSERT_EQ(expected.size(), 26u);
        // The model name's length prefix is 0x14 = 20 = (9 + 1) * 2, the byte count of "Tolvarine"
        // with its NUL.
        EXPECT_EQ(expected[4], 0x14);
        EXPECT_EQ(wmi.Query(DeviceInformation, 26).data, expected);
        bench.Unplug();
    });
}

TEST(WmiProvider, BlockSetsAreRefusedExceptTheDebugLevelOfTheCustomBlock)
{
    // The set data is 4 + (2 + 9 * 2) = 24 bytes, padded with two zeros to the block's 26 bytes.
    std::vector<UCHAR> whole = Ulong(9);
    const std::vector<UCHAR> otherModel = CountedString(u"Impostor");
    whole.insert(whole.end(), otherModel.begin(), otherModel.end());
    whole.resize(26);
    struct Case {
        Block block;
        std::vector<UCHAR> data;
        NTSTATUS status;
        ULONG debugLevelAfter;
    };
    // Only the custom block takes a set, and only its first four bytes count: two or three bytes
    // are too short for the level, while four or 26 bytes succeed and the model name stays
    // "Tolvarine". Every other block is refused, Performance with unsuccessful.
    const Case cases[] = {
        {PortName, whole, STATUS_INVALID_DEVICE_REQUEST, 3},
        {CommInfo, whole, STATUS_INVALID_DEVICE_REQUEST, 3},
        {HardwareConfiguration, whole, STATUS_INVALID_DEVICE_REQUEST, 3},
        {Performance, whole, STATUS_UNSUCCESSFUL, 3},
        {CommProperties, whole, STATUS_INVALID_DEVICE_REQUEST, 3},
        {DeviceInformation, {1, 0}, STATUS_INFO_LENGTH_MISMATCH, 3},
        {DeviceInformation, {1, 0, 0}, STATUS_INFO_LENGTH_MISMATCH, 3},
        {DeviceInformation, Ulong(5), STATUS_SUCCESS, 5},
        {DeviceInformation, whole, STATUS_SUCCESS, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("block " + std::to_string(c.block) + ", " + std::to_string(c.data.size()) + " bytes");
        // Each case runs on a fresh machine with a new port whose DebugLevel is 3, so one case's
        // successful set never carries into the next.
        RunOnMachine([&] {
            VcomBench bench;
            PDEVICE_OBJECT port = bench.Plug(Com5WithDebugLevel(3));
            ASSERT_NE(port, nullptr);
            PortWmi wmi(port);
            // A snapshot of the counters shows that no set, the Performance one included, wrote
            // them.
            const SERIAL_WMI_PERF_DATA counters = bench.Extension()->WmiPerfData;
            EXPECT_EQ(wmi.Set(c.block, c.data).status, c.status);
            const sim::WmiResult after = wmi.Query(DeviceInformation, 26);
            ASSERT_EQ(after.data.size(), 26u);
            EXPECT_EQ(UlongAt(after.data, 0), c.debugLevelAfter);
            EXPECT_EQ(std::vector<UCHAR>(after.data.begin() + 4, after.data.end()), CountedString(u"Tolvarine"))
                << "the model name is not writable";
            EXPECT_EQ(std::memcmp(&counters, &bench.Extension()->WmiPerfData, sizeof(counters)), 0);
            EXPECT_EQ(wmi.Query(PortName, 256).data, CountedString(u"COM5"));
            bench.Unplug();
        });
    }
}

TEST(WmiProvider, OnlyItemOneOfTheCustomBlockTakesAnItemSetOfExactlyFourBytes)
{
    struct Case {
        Block block;
        ULONG item;
        std::vector<UCHAR> data;
        NTSTATUS status;
        ULONG debugLevelAfter;
    };
    // An item set must be exactly four bytes and name the DebugLevel item; the model-name item and
    // any unknown item are not found, and on the other blocks the item sets fail with the same
    // statuses as the block sets.
    const Case cases[] = {
        {DeviceInformation, VCOM_WMI_ITEM_DEBUG_LEVEL, Ulong(5), STATUS_SUCCESS, 5},
        {DeviceInformation, VCOM_WMI_ITEM_DEBUG_LEVEL, {5, 0}, STATUS_INFO_LENGTH_MISMATCH, 3},
        {DeviceInformation, VCOM_WMI_ITEM_DEBUG_LEVEL, {5, 0, 0, 0, 0, 0, 0, 0}, STATUS_INFO_LENGTH_MISMATCH, 3},
        {DeviceInformation, VCOM_WMI_ITEM_MODEL_NAME, Ulong(5), STATUS_WMI_ITEMID_NOT_FOUND, 3},
        {DeviceInformation, 3, Ulong(5), STATUS_WMI_ITEMID_NOT_FOUND, 3},
        {PortName, 1, Ulong(5), STATUS_INVALID_DEVICE_REQUEST, 3},
        {CommInfo, 1, Ulong(5), STATUS_INVALID_DEVICE_REQUEST, 3},
        {HardwareConfiguration, 1, Ulong(5), STATUS_INVALID_DEVICE_REQUEST, 3},
        {Performance, 1, Ulong(5), STATUS_UNSUCCESSFUL, 3},
        {CommProperties, 1, Ulong(5), STATUS_INVALID_DEVICE_REQUEST, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("block " + std::to_string(c.block) + ", item " + std::to_string(c.item) + ", " +
                     std::to_string(c.data.size()) + " bytes");
        RunOnMachine([&] {
            VcomBench bench;
            PDEVICE_OBJECT port = bench.Plug(Com5WithDebugLevel(3));
            ASSERT_NE(port, nullptr);
            PortWmi wmi(port);
            EXPECT_EQ(wmi.SetItem(c.block, c.item, c.data).status, c.status);
            EXPECT_EQ(UlongAt(wmi.Query(DeviceInformation, 26).data, 0), c.debugLevelAfter);
            bench.Unplug();
        });
    }
}

TEST(WmiProvider, DebugLevelSetThroughOnePortIsWhatEveryPortReports)
{
    RunOnMachine([] {
        VcomBench bench;
        PDEVICE_OBJECT first = bench.Plug({sim::InstallValue::String(u"PortName", u"COM5")}, {}, 1);
        ASSERT_NE(first, nullptr);
        // The bench holds one converter; the first one stays alive here.
        const auto firstConverter = bench.converter;
        const auto firstFarEnd = bench.farEnd;
        PDEVICE_OBJECT second = bench.Plug({sim::InstallValue::String(u"PortName", u"COM6")}, {}, 2);
        ASSERT_NE(second, nullptr);
        PortWmi firstWmi(first);
        PortWmi secondWmi(second);
        // The two ports have different instance names, so each set and query below goes to a
        // different instance.
        ASSERT_NE(firstWmi.Instance(DeviceInformation), secondWmi.Instance(DeviceInformation));
        // A level set on one port is read back from the other, first by an item set and then by a
        // block set the other way round.
        EXPECT_EQ(firstWmi.SetItem(DeviceInformation, VCOM_WMI_ITEM_DEBUG_LEVEL, Ulong(42)).status, STATUS_SUCCESS);
        EXPECT_EQ(UlongAt(secondWmi.Query(DeviceInformation, 26).data, 0), 42u);
        EXPECT_EQ(secondWmi.Set(DeviceInformation, Ulong(43)).status, STATUS_SUCCESS);
        EXPECT_EQ(UlongAt(firstWmi.Query(DeviceInformation, 26).data, 0), 43u);
        // Each converter is unplugged by its own USB port number, the second first.
        bench.Unplug(2);
        bench.Unplug(1);
    });
}

TEST(WmiProvider, EveryRequestOnADepartingPortIsRefusedWithDeletePending)
{
    RunOnMachine([] {
        VcomBench bench;
        PDEVICE_OBJECT port = bench.Plug(Com5WithDebugLevel(3));
        ASSERT_NE(port, nullptr);
        PortWmi wmi(port);
        // Marking the port removed is enough; no removal is sent.
        VcomExtension(port)->SurpriseRemoved = TRUE;
        // Every block from 0 to 5 is tried with a query, a block set and an item set.
        for (ULONG block = PortName; block <= DeviceInformation; ++block) {
            SCOPED_TRACE("block " + std::to_string(block));
            const sim::WmiResult query = wmi.Query(block, 256);
            EXPECT_EQ(query.status, STATUS_DELETE_PENDING);
            EXPECT_TRUE(query.data.empty());
            EXPECT_EQ(wmi.Set(block, Ulong(7)).status, STATUS_DELETE_PENDING);
            EXPECT_EQ(wmi.SetItem(block, VCOM_WMI_ITEM_DEBUG_LEVEL, Ulong(7)).status, STATUS_DELETE_PENDING);
        }
        // The shared level still holds the 3 from the hardware key, and the observer below saw no
        // WMI request go down.
        EXPECT_EQ(VcomDebugLevel, 3u) << "no set reached the driver";
        EXPECT_TRUE(bench.Sent(RequestSelector::Major(IRP_MJ_SYSTEM_CONTROL)).empty()) << "nor went down";
        // The mark is cleared before the real unplug.
        VcomExtension(port)->SurpriseRemoved = FALSE;
        bench.Unplug();
    });
}
