// AddDevice: the port's device object above zevusbdv, its settings with their
// defaults and adjustments, its pipe records, its COM port interface enabled
// before the start, its transmit ring and WMI registration; and removal
// leaving nothing of it behind.
#include "vcom_test_bench.h"

#include "sim/object_names.h"

using namespace simtest;
using namespace vcomtest;

namespace {

// Shorthand for the four-byte registry values most cases write.
sim::InstallValue Dword(const char16_t* name, ULONG value)
{
    return sim::InstallValue::Dword(name, value);
}

// The settings a port keeps from its hardware key.
struct Settings {
    // The initializers are the driver's defaults: 10 for the control poll period, 1 for null
    // packets and 0 for the rest, so Settings{} is what a plug with no values must give.
    ULONG endPointCaps = 0;
    ULONG rxReqSize = 0;
    ULONG rxPollPeriod = 0;
    // Signed, so an all-ones registry value reads back as -1.
    LONG ctlPollPeriod = 10;
    ULONG txKickThreshold = 0;
    ULONG txAsync = 0;
    ULONG noBaudCheck = 0;
    ULONG txAllowNullPacket = 1;
    // The defaulted comparison checks every member, and the stream operator lets a mismatch print
    // both records.
    bool operator==(const Settings&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Settings& s)
    {
        return os << "{caps " << s.endPointCaps << " rxReq " << s.rxReqSize << " rxPoll " << s.rxPollPeriod
                  << " ctlPoll " << s.ctlPollPeriod << " kick " << s.txKickThreshold << " async " << s.txAsync
                  << " noBaud " << s.noBaudCheck << " null " << s.txAllowNullPacket << "}";
    }
};

// Fields are listed in the order Settings declares them, because the braces fill members by
// position.
Settings SettingsOf(const VCOM_DEVICE_EXTENSION& port)
{
    return {port.EndPointCaps, port.RxReqSize,     port.RxPollPeriod, port.CtlPollPeriod,
            port.TxKickThreshold, port.TxAsync, port.NoBaudCheck,  port.TxAllowNullPacket};
}

// The values are written to the hardware key before the plug; expected is the record read back
// after it.
struct SettingsCase {
    const char* name;
    Values values;
    Settings expected;
    friend void PrintTo(const SettingsCase& value, std::ostream* os) { *os << value.name; }
};

// Starts from the defaults and changes one field, so each case states only what it tests.
Settings With(void (*change)(Settings&))
{
    Settings settings;
    change(settings);
    return settings;
}

// Kick threshold traces: 0 becomes 1, 4095 stays, and 4096 and 5000 both become 2048, a fixed
// value and not half of what was given. A two-byte value 34 12 reads little-endian as 0x1234. The
// string "AB" is stored as UTF-16 bytes 41 00 42 00, giving 0x00420041. Sixty-four bytes overflow
// the reader's buffer, so every default stands.
const SettingsCase kSettingsCases[] = {
    {"NoValuesGiveTheDefaults", {}, Settings{}},
    {"EachValueIsStored",
     {Dword(u"EndPointCaps", 2), Dword(u"RxReqSize", 100), Dword(u"RxPollPeriod", 5), Dword(u"CtlPollPeriod", 20),
      Dword(u"TxKickThreshold", 300), Dword(u"TxAsync", 1), Dword(u"NoBaudCheck", 1),
      Dword(u"TxAllowNullPacket", 0)},
     Settings{2, 100, 5, 20, 300, 1, 1, 0}},
    {"KickThresholdZeroBecomesOne", {Dword(u"TxKickThreshold", 0)},
     With([](Settings& s) { s.txKickThreshold = 1; })},
    {"KickThreshold4095Stays", {Dword(u"TxKickThreshold", 4095)},
     With([](Settings& s) { s.txKickThreshold = 4095; })},
    {"KickThreshold4096BecomesHalf", {Dword(u"TxKickThreshold", 4096)},
     With([](Settings& s) { s.txKickThreshold = 2048; })},
    {"KickThreshold5000BecomesHalf", {Dword(u"TxKickThreshold", 5000)},
     With([](Settings& s) { s.txKickThreshold = 2048; })},
    {"CtlPollPeriodAllOnesReadsAsMinusOne", {Dword(u"CtlPollPeriod", 0xFFFFFFFF)},
     With([](Settings& s) { s.ctlPollPeriod = -1; })},
    {"EndPointCapsAboveThreeIsKept", {Dword(u"EndPointCaps", 7)}, With([](Settings& s) { s.endPointCaps = 7; })},
    // Fewer than four data bytes read as those bytes followed by zeros.
    {"ShortValueIsZeroExtended", {sim::InstallValue::Binary(u"RxReqSize", {0x34, 0x12})},
     With([](Settings& s) { s.rxReqSize = 0x1234; })},
    {"StringValueGivesItsFirstFourBytes", {sim::InstallValue::String(u"RxPollPeriod", u"AB")},
     With([](Settings& s) { s.rxPollPeriod = 0x00420041; })},
    // Too long for the reader's buffer: the default stands.
    {"OversizedValueLeavesTheDefault",
     {sim::InstallValue::Binary(u"TxAllowNullPacket", std::vector<UCHAR>(64, 0x55))},
     Settings{}},
};

class PortSettings : public ::testing::TestWithParam<SettingsCase> {};

}  // namespace

TEST_P(PortSettings, AreReadWithTheirDefaultsAndAdjustments)
{
    const SettingsCase& param = GetParam();
    RunOnMachine([&] {
        VcomBench bench;
        ASSERT_NE(bench.Plug(param.values), nullptr);
        EXPECT_EQ(SettingsOf(*bench.Extension()), param.expected);
        bench.Unplug();
    });
}

// Names each instance after its case.
INSTANTIATE_TEST_SUITE_P(AddDevice, PortSettings, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AddDevice, DebugLevelIsDriverWideAndEachAddDeviceOverwritesIt)
{
    RunOnMachine([] {
        VcomBench bench;
        // The third argument numbers the port, so each call adds a separate port to the same
        // machine.
        bench.Plug({Dword(u"DebugLevel", 3)}, {}, 1);
        EXPECT_EQ(VcomDebugLevel, 3u);
        // Too long to read: the driver-wide value stays.
        bench.Plug({sim::InstallValue::String(u"DebugLevel", std::u16string(100, u'x'))}, {}, 2);
        EXPECT_EQ(VcomDebugLevel, 3u);
        bench.Plug({Dword(u"DebugLevel", 5), Dword(u"RxReqSize", 64)}, {}, 3);
        EXPECT_EQ(VcomDebugLevel, 5u);
        EXPECT_EQ(bench.Extension()->RxReqSize, 64u);
        bench.Plug({}, {}, 4);
        // Port 3's RxReqSize of 64 does not carry over: a port with no values keeps the default 0.
        EXPECT_EQ(bench.Extension()->RxReqSize, 0u) << "each port has its own settings";
        for (int port = 1; port <= 4; ++port) {
            bench.Unplug(port);
        }
        // The driver-wide value outlives the ports, so it is reset to keep later tests from seeing
        // 5.
        VcomDebugLevel = 0;
    });
}

TEST(AddDevice, PortRecordStartsWithItsSerialDefaults)
{
    RunOnMachine([] {
        VcomBench bench;
        ASSERT_NE(bench.Plug(), nullptr);
        const VCOM_DEVICE_EXTENSION& port = *bench.Extension();
        EXPECT_EQ(port.Self, bench.PortDevice());
        EXPECT_EQ(port.PhysicalDeviceObject, bench.pdo);
        EXPECT_EQ(port.LowerDeviceObject, bench.UsbDevice()->AttachedDevice) << "the filter above zevusbdv";
        // The serial defaults are 115200 baud with 8 data bits, no parity and one stop bit.
        EXPECT_EQ(port.BaudRate, 115200u);
        EXPECT_EQ(port.LineControl.StopBits, STOP_BIT_1);
        EXPECT_EQ(port.LineControl.Parity, NO_PARITY);
        EXPECT_EQ(port.LineControl.WordLength, 8);
        EXPECT_EQ(port.RxBufferSize, 4096u);
        EXPECT_EQ(port.TxQueueSize, 4096u);
        // An interval of MAXULONG with zero totals means a read returns at once with what is
        // buffered, matching the immediate read mode.
        EXPECT_EQ(port.Timeouts.ReadIntervalTimeout, MAXULONG);
        EXPECT_EQ(port.Timeouts.ReadTotalTimeoutConstant, 0u);
        EXPECT_EQ(port.ReadTimeoutMode, VCOM_READ_IMMEDIATE);
        // Receiving, status polling and sending all stay stopped until the port is opened.
        EXPECT_TRUE(port.RxStopped && port.StatusStopped && port.TxStopped);
        // Signalled because nothing is waiting to be sent.
        EXPECT_NE(KeReadStateEvent(const_cast<PKEVENT>(&port.TxIdleEvent)), 0);
        EXPECT_EQ(port.TxRing.Size, 4096u);
        // The transmit ring is allocated at add time, the receive ring is not.
        EXPECT_EQ(port.RxRing.Data, nullptr);
        // A negative kernel time is relative in 100 ns units, so this is a 10 ms delay.
        EXPECT_EQ(port.TxKickDelay.QuadPart, -100000);
        // Plug returns once the device has started, names made: a
        // successful start leaves the port in its working power state.
        EXPECT_EQ(port.PowerState, VcomPowerWorking);
        EXPECT_EQ(port.PnpState, Started);
        EXPECT_EQ(port.OpenCount, 0);
        EXPECT_NE(port.DosName.Buffer, nullptr);
        bench.Unplug();
    });
}

TEST(AddDevice, PortTakesThePowerFlagsOfTheDeviceBelowAndBufferedIo)
{
    RunOnMachine([] {
        VcomBench bench;
        PDEVICE_OBJECT port = bench.Plug();
        ASSERT_NE(port, nullptr);
        // The flag is copied from the device below, since the port's power requests have to be
        // handled the same way as those of the device under it.
        EXPECT_EQ(port->Flags & DO_POWER_PAGABLE, bench.UsbDevice()->Flags & DO_POWER_PAGABLE);
        EXPECT_NE(port->Flags & DO_POWER_PAGABLE, 0u) << "zevusbdv takes power requests at PASSIVE_LEVEL";
        EXPECT_NE(port->Flags & DO_BUFFERED_IO, 0u);
        // The flag must be cleared before the port can be opened.
        EXPECT_EQ(port->Flags & DO_DEVICE_INITIALIZING, 0u);
        EXPECT_EQ(port->DeviceType, FILE_DEVICE_SERIAL_PORT);
        bench.Unplug();
    });
}

TEST(AddDevice, PipeRecordsCarryTheirNamesAndThePortsDevice)
{
    for (ULONG caps : {0u, 1u}) {
        RunOnMachine([caps] {
            VcomBench bench;
            PDEVICE_OBJECT port = bench.Plug({Dword(u"EndPointCaps", caps)});
            ASSERT_NE(port, nullptr);
            const VCOM_DEVICE_EXTENSION& extension = *bench.Extension();
            EXPECT_EQ(sim::ToU16String(extension.TxPipe.FileObject.FileName), u"\\PIPE00");
            EXPECT_EQ(sim::ToU16String(extension.RxPipe.FileObject.FileName), u"\\PIPE01");
            // The status pipe is named only when EndPointCaps is nonzero; with 0 its name stays
            // empty.
            EXPECT_EQ(sim::ToU16String(extension.StatusPipe.FileObject.FileName), caps != 0 ? u"\\PIPE02" : u"")
                << "EndPointCaps " << caps;
            EXPECT_EQ(extension.TxPipe.FileObject.DeviceObject, port);
            // The file name uses the pipe record's own name storage instead of a separate
            // allocation.
            EXPECT_EQ(extension.RxPipe.FileObject.FileName.Buffer, extension.RxPipe.Name);
            EXPECT_EQ(extension.RxPipe.FileObject.FsContext, nullptr);
            bench.Unplug();
        });
    }
}

TEST(AddDevice, ComPortInterfaceIsEnabledBeforeTheStartAndDisabledAtRemoval)
{
    RunOnMachine([] {
        VcomBench bench;
        // Holding the start request lets the test see the interface state between AddDevice and
        // the start.
        RequestHold& start = bench.log.Hold(RequestSelector::Pnp(IRP_MN_START_DEVICE));
        bool plugged = false;
        // Plug returns only after the start completes, so it runs on its own thread while the
        // start is held.
        bench.machine.CreateThread("plug", [&] {
            bench.Plug();
            plugged = true;
        });
        start.WaitArrival();
        sim::ObjectNames& names = sim::ObjectNames::Of(bench.machine);
        const std::vector<std::u16string> enabled = names.EnabledInterfaces(GUID_DEVINTERFACE_COMPORT);
        ASSERT_EQ(enabled.size(), 1u) << "enabled while the start is held";
        start.Release();
        ASSERT_TRUE(WaitUntil([&] { return plugged; }));
        EXPECT_EQ(sim::ToU16String(bench.Extension()->InterfaceName), enabled[0]);
        // The character at the string's length must be zero, one past the counted characters.
        EXPECT_EQ(bench.Extension()->InterfaceName.Buffer[enabled[0].size()], 0) << "NUL-terminated";
        bench.Unplug();
        EXPECT_FALSE(names.InterfaceEnabled(enabled[0]));
    });
}

TEST(AddDevice, PortRegistersItsSixBlocksWithWmiFromThePdo)
{
    RunOnMachine([] {
        VcomBench bench;
        PDEVICE_OBJECT port = bench.Plug();
        ASSERT_NE(port, nullptr);
        sim::Wmi& wmi = sim::Wmi::Of(bench.machine);
        const sim::WmiRegistration* registration = wmi.RegistrationOf(port);
        ASSERT_NE(registration, nullptr);
        EXPECT_EQ(registration->pdo, bench.pdo);
        EXPECT_EQ(registration->registryPath, sim::ToU16String(VcomRegistryPath));
        EXPECT_EQ(registration->mofResourceName, u"MofResourceName");
        ASSERT_EQ(registration->guids.size(), 6u);
        // Only the first and last of the six GUIDs are checked, by their first field.
        EXPECT_EQ(registration->guids[0].guid.Data1, 0xA0EC11A8u);
        EXPECT_EQ(registration->guids[5].guid.Data1, 0x2F8A6504u);
        bench.Unplug();
        EXPECT_EQ(wmi.RegistrationOf(port), nullptr);
    });
}

TEST(AddDevice, UnplugLeavesNothingOfThePortBehind)
{
    RunOnMachine([] {
        VcomBench bench;
        ASSERT_NE(bench.Plug({Dword(u"TxAsync", 1), Dword(u"EndPointCaps", 1)}), nullptr);
        EXPECT_GT(LivePortBlocks(), 0u);
        bench.Unplug();
        EXPECT_EQ(LivePortBlocks(), 0u) << sim::DescribePoolLeaks(sim::PoolLeaks(bench.machine, kPortTags));
    });
}

// The open fits RxReqSize and TxKickThreshold to the pipes' packet sizes;
// values near the top of 32 bits must not wrap to a small size.
TEST(PacketSizes, ValuesAreFittedToWholePackets)
{
    struct Fit {
        ULONG value;
        ULONG packetSize;
        ULONG fitted;
    };
    // Each value is rounded up to a whole number of packets: 100 with 64-byte packets becomes 128,
    // 0 becomes one packet of 64, and 4095 becomes 4096. Rounding 0xFFFFFFF0 up would pass 32
    // bits, so it goes down to 0xFFFFFFC0; 0xFFFFFFFF is already three times 0x55555555 and stays.
    const Fit fits[] = {
        {2048, 64, 2048},      {100, 64, 128},         {0, 64, 64},        {64, 512, 512},
        {4095, 64, 4096},      {513, 512, 1024},       {1, 1, 1},          {0xFFFFFFF0u, 64, 0xFFFFFFC0u},
        {0xFFFFFFFFu, 3, 0xFFFFFFFFu},
    };
    for (const Fit& fit : fits) {
        EXPECT_EQ(VcomFitToPacketSize(fit.value, fit.packetSize), fit.fitted)
            << fit.value << " with packets of " << fit.packetSize;
    }
}
