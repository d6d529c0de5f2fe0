// Device capabilities: the query at AddDevice, and IRP_MN_QUERY_CAPABILITIES
// with a malformed record or a good one.
#include "udv_test_bench.h"

#include <cstring>

using namespace simtest;
using namespace udvtest;

namespace {

// A device whose hub reports it must not be surprise-removed.
class NoSurpriseRemovalDevice : public usbdevices::ConfigurableDevice {
public:
    // Vendor 0x0547, product 0x1002, the serial configuration, no strings and the one language
    // 0x0409.
    NoSurpriseRemovalDevice()
        : ConfigurableDevice(
              Descriptors{usbsim::MakeDeviceDescriptor(0x0547, 0x1002), {SerialConfiguration()}, {}, {0x0409}})
    {
    }
    // The hub's answer differs from the defaults in SurpriseRemovalOK and the S3 state, so a test
    // can tell whether a record holds the hub's values or values the driver set over them.
    usbsim::PowerCapabilities Capabilities() const override
    {
        usbsim::PowerCapabilities capabilities = ConfigurableDevice::Capabilities();
        capabilities.surpriseRemovalOK = false;
        capabilities.deviceState[PowerSystemSleeping3] = PowerDeviceD3;
        return capabilities;
    }
};

// reachedTheBus says whether the request went down to the hub, which fills the caller's record and
// the driver's kept copy.
struct CapabilitiesCase {
    const char* name;
    USHORT version;
    USHORT size;
    NTSTATUS status;
    bool reachedTheBus;

    friend void PrintTo(const CapabilitiesCase& value, std::ostream* os) { *os << value.name; }
};

class QueryCapabilities : public ::testing::TestWithParam<CapabilitiesCase> {};

}  // namespace

TEST_P(QueryCapabilities, AMalformedRecordIsRefusedAndAGoodOneIsFilledAndKept)
{
    const CapabilitiesCase& param = GetParam();
    RunOnMachine([&] {
        UdvBench bench;
        // The 3 is the port: the hub reports it as the device's Address, and it is the port
        // unplugged at the end.
        bench.Plug(std::make_shared<NoSurpriseRemovalDevice>(), {}, 3);
        PUDV_DEVICE_EXTENSION extension = bench.Extension();
        // Zeroing the kept record lets the checks below tell whether this request wrote into it,
        // since AddDevice has already filled it.
        std::memset(&extension->DeviceCapabilities, 0, sizeof(DEVICE_CAPABILITIES));

        DEVICE_CAPABILITIES capabilities{};
        capabilities.Version = param.version;
        capabilities.Size = param.size;
        // Address is seeded with a value the hub never reports, and information with 0xBAD, so
        // each case can show whether the hub wrote the record and that information always comes
        // back as 0.
        capabilities.Address = 0xFFFFFFFF;
        ULONG_PTR information = 0xBAD;
        const NTSTATUS status = bench.pnp.SendRequest(
            bench.pdo, IRP_MN_QUERY_CAPABILITIES,
            [&](PIO_STACK_LOCATION location) { location->Parameters.DeviceCapabilities.Capabilities = &capabilities; },
            &information);
        EXPECT_EQ(status, param.status);
        EXPECT_EQ(information, 0u);
        if (param.reachedTheBus) {
            EXPECT_EQ(capabilities.Address, 3u) << "the hub filled the record";
            // The caller's copy gets SurpriseRemovalOK set to 1 on the way back, while the
            // extension keeps the hub's 0; the two differ only in this field.
            EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u) << "set again over the hub's answer";
            EXPECT_EQ(extension->DeviceCapabilities.Address, 3u);
            EXPECT_EQ(extension->DeviceCapabilities.SurpriseRemovalOK, 0u) << "kept as the hub reported it";
            EXPECT_EQ(extension->DeviceCapabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
        } else {
            EXPECT_EQ(capabilities.Address, 0xFFFFFFFFu) << "the record did not reach the hub";
            EXPECT_EQ(extension->DeviceCapabilities.Address, 0u) << "the kept record is unchanged";
        }
        EXPECT_EQ(extension->OutstandingIo, 1);
        bench.host.Unplug(3);
    });
}

// A record needs Version 1 or later and Size 64 or more: version 0 at size 64 and version 1 at
// size 63 are refused before the hub, while version 2 at size 80 is accepted like the exact one.
INSTANTIATE_TEST_SUITE_P(Capabilities, QueryCapabilities,
                         ::testing::Values(CapabilitiesCase{"VersionZero", 0, 64, STATUS_UNSUCCESSFUL, false},
                                           CapabilitiesCase{"SizeTooSmall", 1, 63, STATUS_UNSUCCESSFUL, false},
                                           CapabilitiesCase{"Good", 1, 64, STATUS_SUCCESS, true},
                                           CapabilitiesCase{"LaterVersionAndLargerSize", 2, 80, STATUS_SUCCESS, true}),
                         [](const ::testing::TestParamInfo<CapabilitiesCase>& info) { return info.param.name; });

TEST(Capabilities, AddDeviceAsksThePdoDirectly)
{
    RunOnMachine([] {
        UdvBench bench;
        // Holding the start stops the plug after AddDevice, so the kept record can be read before
        // any start code runs.
        RequestHold& start = bench.log.Hold(RequestSelector::Pnp(IRP_MN_START_DEVICE));
        bool plugged = false;
        // Plug blocks until the device has started, so it runs on its own thread while this thread
        // waits for the held start.
        bench.machine.CreateThread("plug", [&] {
            bench.Plug(std::make_shared<NoSurpriseRemovalDevice>(), {}, 2);
            plugged = true;
        });
        start.WaitArrival();
        const DEVICE_CAPABILITIES& capabilities = bench.Extension()->DeviceCapabilities;
        EXPECT_EQ(capabilities.Size, sizeof(DEVICE_CAPABILITIES));
        EXPECT_EQ(capabilities.Version, 1);
        EXPECT_EQ(capabilities.Address, 2u);
        EXPECT_EQ(capabilities.DeviceState[PowerSystemWorking], PowerDeviceD0);
        EXPECT_EQ(capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
        // The log records nothing for a query sent straight to the PDO, so the result shows
        // AddDevice's query never passed through the logged stack.
        EXPECT_EQ(bench.log.Last(IRP_MN_QUERY_CAPABILITIES), STATUS_NOT_FOUND) << "not through the stack";
        start.Release();
        // The plug thread must finish before unplugging, or the unplug could race the start it
        // just released.
        ASSERT_TRUE(WaitUntil([&] { return plugged; }));
        bench.host.Unplug(2);
    });
}
