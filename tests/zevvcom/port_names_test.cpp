// The port's names: the DOS link to its COM port interface and its entry in
// the SERIALCOMM device map, made at start from "PortName", refused for
// names that cannot be DOS names, made again at a later start and removed
// with the port.
#include "vcom_test_bench.h"

#include "sim/object_names.h"
#include "sim/registry.h"
#include "win32/devices.h"

#include <cstring>
#include <map>
#include <optional>
#include <utility>

using namespace simtest;
using namespace vcomtest;

namespace {

// Target of the \DosDevices link named `name`, or nullopt when no such link exists.
std::optional<std::u16string> DosLink(std::u16string_view name)
{
    return sim::ObjectNames::Of(sim::Machine::Current()).LinkTarget(u"\\DosDevices\\" + std::u16string(name));
}

// Every value in the SERIALCOMM device map, as value name to string data.
std::map<std::u16string, std::u16string> SerialComm()
{
    return sim::Registry::Of(sim::Machine::Current()).DeviceMapValues(u"SERIALCOMM");
}

// The SERIALCOMM value named `valueName` as stored: its type and data size.
std::pair<ULONG, ULONG> SerialCommValueShape(const std::u16string& valueName)
{
    // Opened through the Zw calls, not DeviceMapValues, so the value's stored type and byte length
    // can be seen.
    std::u16string path = *sim::Registry::RootPath(RTL_REGISTRY_DEVICEMAP) + u"\\SERIALCOMM";
    // UNICODE_STRING lengths are in bytes, two for each char16_t, with no terminating NUL counted.
    UNICODE_STRING keyName{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE, NULL, NULL);
    HANDLE key;
    // A missing key reads as type 0 and size 0, which no expected shape matches.
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
        return {0, 0};
    }
    std::u16string name = valueName;
    UNICODE_STRING value{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
    std::vector<UCHAR> buffer(1024);
    ULONG resultLength = 0;
    std::pair<ULONG, ULONG> shape{0, 0};
    // If the value is missing or does not fit in the 1024-byte buffer, the query fails and the
    // shape stays {0, 0}.
    if (NT_SUCCESS(ZwQueryValueKey(key, &value, KeyValueFullInformation, buffer.data(),
                                   static_cast<ULONG>(buffer.size()), &resultLength))) {
        const auto* information = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(buffer.data());
        shape = {information->Type, information->DataLength};
    }
    // The key is closed whether or not the query succeeded.
    ZwClose(key);
    return shape;
}

// The port's interface name, which must be both the DOS link's target and the SERIALCOMM value's
// name.
std::u16string InterfaceName(PDEVICE_OBJECT port)
{
    return sim::ToU16String(VcomExtension(port)->InterfaceName);
}

// Raw "PortName" bytes with no terminating NUL added, for instance 8 bytes for u"COM5"; the text
// can carry NULs of its own.
sim::InstallValue PortNameBytes(std::u16string_view text, ULONG type = 1 /* REG_SZ */)
{
    std::vector<UCHAR> bytes(text.size() * sizeof(char16_t));
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return sim::InstallValue{u"PortName", type, bytes};
}

struct GoodNameCase {
    const char* name;
    sim::InstallValue value;
    std::u16string portName;
    friend void PrintTo(const GoodNameCase& value, std::ostream* os) { *os << value.name; }
};

// A value without a NUL and a value with text after a NUL are both accepted, the latter up to the
// first NUL; 115 characters is the longest name accepted, since 116 is among the bad names.
const GoodNameCase kGoodNames[] = {
    {"WithItsNul", sim::InstallValue::String(u"PortName", u"COM5"), u"COM5"},
    {"WithoutANul", PortNameBytes(u"COM5"), u"COM5"},
    {"UpToTheFirstNul", PortNameBytes(std::u16string(u"COM7\0XY", 7)), u"COM7"},
    {"LongestThatFits", sim::InstallValue::String(u"PortName", std::u16string(115, u'Q')), std::u16string(115, u'Q')},
};

class PortNames : public ::testing::TestWithParam<GoodNameCase> {};

}  // namespace

TEST_P(PortNames, LinkTheDosNameAndEnterItInSerialCommUntilRemoval)
{
    const GoodNameCase& param = GetParam();
    RunOnMachine([&] {
        VcomBench bench;
        PDEVICE_OBJECT port = bench.Plug({param.value});
        ASSERT_NE(port, nullptr);
        const std::u16string interfaceName = InterfaceName(port);
        EXPECT_EQ(bench.NodeState(), sim::DeviceNodeState::Started);
        EXPECT_EQ(DosLink(param.portName), interfaceName);
        // Exactly one SERIALCOMM value, named after this port's interface.
        EXPECT_EQ(SerialComm(), (std::map<std::u16string, std::u16string>{{interfaceName, param.portName}}));
        // The name with its NUL, whether or not the "PortName" value had one.
        EXPECT_EQ(SerialCommValueShape(interfaceName),
                  (std::pair<ULONG, ULONG>{REG_SZ, static_cast<ULONG>((param.portName.size() + 1) * 2)}));
        EXPECT_EQ(win32::EnumerateDeviceInterfaces(GUID_DEVINTERFACE_COMPORT).size(), 1u);
        bench.Unplug();
        // Removal takes back the link, the value and the interface.
        EXPECT_EQ(DosLink(param.portName), std::nullopt);
        EXPECT_TRUE(SerialComm().empty());
        EXPECT_TRUE(win32::EnumerateDeviceInterfaces(GUID_DEVINTERFACE_COMPORT).empty());
        EXPECT_EQ(LivePortBlocks(), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(PortNames, PortNames, ::testing::ValuesIn(kGoodNames),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadNameCase {
    const char* name;
    sim::InstallValue value;
    friend void PrintTo(const BadNameCase& value, std::ostream* os) { *os << value.name; }
};

// Each name is refused: empty with or without a NUL, a NUL first (empty up to that NUL), 128
// characters without any NUL, 116 characters (one past the longest accepted), and 200 characters.
const BadNameCase kBadNames[] = {
    {"Empty", sim::InstallValue::String(u"PortName", u"")},
    {"EmptyWithoutANul", PortNameBytes(u"")},
    {"NulFirst", PortNameBytes(std::u16string(u"\0COM5", 5))},
    {"FillingTheWholeValueWithoutANul", PortNameBytes(std::u16string(128, u'Q'))},
    {"OneTooLongForTheDosName", sim::InstallValue::String(u"PortName", std::u16string(116, u'Q'))},
    {"LongerThanTheValueMayBe", sim::InstallValue::String(u"PortName", std::u16string(200, u'Q'))},
};

class BadPortNames : public ::testing::TestWithParam<BadNameCase> {};

TEST_P(BadPortNames, FailTheStartWithoutALinkOrValue)
{
    const BadNameCase& param = GetParam();
    RunOnMachine([&] {
        VcomBench bench;
        // The returned port is not used, since the start is expected to fail.
        bench.Plug({param.value});
        EXPECT_EQ(bench.NodeState(), sim::DeviceNodeState::Failed);
        EXPECT_TRUE(SerialComm().empty());
        EXPECT_EQ(DosLink(u""), std::nullopt);
        // COM5 is the text after the NUL in the NulFirst case, so no link may be made from it
        // either.
        EXPECT_EQ(DosLink(u"COM5"), std::nullopt);
        // Every bad name except the empty ones is made of Q's, so a link starting with Q would be
        // a cut-down name.
        for (const std::u16string& name : sim::ObjectNames::Of(bench.machine).DosDeviceNames()) {
            EXPECT_NE(name.substr(0, 1), u"Q") << "no link to a shortened name";
        }
        bench.Unplug();
        EXPECT_TRUE(SerialComm().empty());
    });
}

INSTANTIATE_TEST_SUITE_P(PortNames, BadPortNames, ::testing::ValuesIn(kBadNames),
                         [](const auto& info) { return std::string(info.param.name); });

// The second port cannot link a DOS name the first owns; its failed start
// and its removal leave the first port's link and value alone.
TEST(PortNamesShared, TheSecondPortWithTheSameNameFailsAndLeavesTheFirstsNames)
{
    RunOnMachine([] {
        VcomBench bench;
        // The third argument tells the two device instances apart for the later Unplug calls.
        PDEVICE_OBJECT first = bench.Plug({sim::InstallValue::String(u"PortName", u"COM5")}, {}, 1);
        ASSERT_NE(first, nullptr);
        const std::u16string firstInterface = InterfaceName(first);
        bench.Plug({sim::InstallValue::String(u"PortName", u"COM5")}, {}, 2);
        EXPECT_EQ(bench.NodeState(), sim::DeviceNodeState::Failed);
        EXPECT_EQ(DosLink(u"COM5"), firstInterface);
        EXPECT_EQ(SerialComm(), (std::map<std::u16string, std::u16string>{{firstInterface, u"COM5"}}));
        // Removing the port whose start failed must not remove the link or value that the first
        // port owns.
        bench.Unplug(2);
        EXPECT_EQ(DosLink(u"COM5"), firstInterface);
        EXPECT_EQ(SerialComm(), (std::map<std::u16string, std::u16string>{{firstInterface, u"COM5"}}));
        bench.Unplug(1);
        EXPECT_EQ(DosLink(u"COM5"), std::nullopt);
        EXPECT_TRUE(SerialComm().empty());
    });
}

// A stop leaves the names; the next start makes them again under the
// "PortName" it finds, so exactly one link and one value remain.
TEST(PortNamesRestart, AStartAfterAStopNamesThePortUnderItsCurrentPortName)
{
    RunOnMachine([] {
        VcomBench bench;
        PDEVICE_OBJECT port = bench.Plug({sim::InstallValue::String(u"PortName", u"COM5")});
        ASSERT_NE(port, nullptr);
        const std::u16string interfaceName = InterfaceName(port);
        // A stop and start under the unchanged name leaves exactly one link and one value, the
        // same as before.
        ASSERT_EQ(bench.pnp.RebalanceDevice(bench.pdo), STATUS_SUCCESS);
        EXPECT_EQ(DosLink(u"COM5"), interfaceName);
        EXPECT_EQ(SerialComm(), (std::map<std::u16string, std::u16string>{{interfaceName, u"COM5"}}));

        // "PortName" changes in the device's instance key between the stop and the next start.
        sim::Registry::Of(bench.machine).SetDeviceValue(bench.pnp.Find(bench.pdo)->instancePath, u"PortName", u"COM9");
        ASSERT_EQ(bench.pnp.RebalanceDevice(bench.pdo), STATUS_SUCCESS);
        EXPECT_EQ(bench.NodeState(), sim::DeviceNodeState::Started);
        // The link under the old name is gone, so the start did not add a second one beside it.
        EXPECT_EQ(DosLink(u"COM5"), std::nullopt);
        EXPECT_EQ(DosLink(u"COM9"), interfaceName);
        EXPECT_EQ(SerialComm(), (std::map<std::u16string, std::u16string>{{interfaceName, u"COM9"}}));
        bench.Unplug();
        EXPECT_EQ(DosLink(u"COM9"), std::nullopt);
        EXPECT_TRUE(SerialComm().empty());
    });
}
