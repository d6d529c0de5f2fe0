// AddDevice's failure paths: each allocation of the driver's tags failed in
// turn, and a refused WMI registration. Whichever fails, the device's life
// (plug, unplug) ends with nothing of the port left: no pool, no enabled
// interface, no WMI registration, no device object (the machine's shutdown
// checks the rest).
#include "vcom_test_bench.h"

#include "sim/object_names.h"

#include <cstdint>
#include <functional>

using namespace simtest;
using namespace vcomtest;

namespace {

// A port that was added is whole: its ring, its interface, its registration.
void ExpectWholePort(VcomBench& bench, PDEVICE_OBJECT port)
{
    const VCOM_DEVICE_EXTENSION& extension = *VcomExtension(port);
    EXPECT_EQ(extension.TxRing.Size, 4096u);
    EXPECT_TRUE(sim::ObjectNames::Of(bench.machine).InterfaceEnabled(sim::ToU16String(extension.InterfaceName)));
    EXPECT_NE(sim::Wmi::Of(bench.machine).RegistrationOf(port), nullptr);
}

// A port that was not added left no trace while the rest of the stack lives.
void ExpectNoPort(VcomBench& bench)
{
    EXPECT_TRUE(sim::ObjectNames::Of(bench.machine).EnabledInterfaces(GUID_DEVINTERFACE_COMPORT).empty());
    EXPECT_TRUE(sim::Wmi::Of(bench.machine).Registrations().empty());
    EXPECT_EQ(sim::PoolUsageOf(bench.machine, VCOM_TAG_NAMES).liveBlocks, 0u);
    EXPECT_EQ(sim::PoolUsageOf(bench.machine, VCOM_TAG_RING).liveBlocks, 0u);
}

// Fails the `nth` allocation with `tag` since the machine started.
void FailAllocation(VcomBench& bench, ULONG tag, std::uint64_t nth)
{
    sim::PoolFaultPlan plan;
    plan.failTag = tag;
    plan.failTagAllocationNumber = nth;
    sim::SetPoolFaults(bench.machine, plan);
}

void PortLife()
{
    VcomBench bench;
    PDEVICE_OBJECT port = bench.Plug({sim::InstallValue::Dword(u"TxAsync", 1)});
    if (port != nullptr) {
        ExpectWholePort(bench, port);
    } else {
        EXPECT_EQ(bench.NodeState(), sim::DeviceNodeState::Failed);
        ExpectNoPort(bench);
    }
    bench.Unplug();
    EXPECT_EQ(LivePortBlocks(), 0u) << sim::DescribePoolLeaks(sim::PoolLeaks(bench.machine, kPortTags));
}

}  // namespace

// The registry-path copy, then each setting's query buffer: a failed query
// leaves that setting's default; a failed copy fails the driver's load.
TEST(AddDeviceFailure, EachDriverAllocationMayFail)
{
    EXPECT_GE(FailEachAllocationOf(VCOM_TAG_DRIVER, PortLife), 10);
}

TEST(AddDeviceFailure, TheInterfaceNameCopyMayFail)
{
    EXPECT_GE(FailEachAllocationOf(VCOM_TAG_NAMES, PortLife), 1);
}

TEST(AddDeviceFailure, TheTransmitRingMayFail)
{
    EXPECT_GE(FailEachAllocationOf(VCOM_TAG_RING, PortLife), 1);
}

namespace {

// Plugs a converter after `fault` is set up: no port is added, the rest of
// the stack lives without a trace of it, and unplugging leaves nothing.
void ExpectNoPortAfter(const std::function<void(VcomBench&)>& fault)
{
    RunOnMachine([&] {
        VcomBench bench;
        fault(bench);
        EXPECT_EQ(bench.Plug(), nullptr);
        EXPECT_EQ(bench.NodeState(), sim::DeviceNodeState::Failed);
        ExpectNoPort(bench);
        bench.Unplug();
        EXPECT_EQ(LivePortBlocks(), 0u);
    });
}

}  // namespace

TEST(AddDeviceFailure, NoPoolForTheTransmitRingAddsNoPort)
{
    ExpectNoPortAfter([](VcomBench& bench) { FailAllocation(bench, VCOM_TAG_RING, 1); });
}

// WMI registration comes last: the ring, the interface and the attachment
// made before it are all undone, and the registration's status fails
// AddDevice.
TEST(AddDeviceFailure, RefusedWmiRegistrationUndoesEverything)
{
    ExpectNoPortAfter([](VcomBench& bench) {
        sim::Wmi::Of(bench.machine).FailNextRegistration(STATUS_INSUFFICIENT_RESOURCES);
    });
}

TEST(AddDeviceFailure, AFailedSettingQueryLeavesItsDefault)
{
    RunOnMachine([] {
        VcomBench bench;
        // The registry path, DebugLevel, EndPointCaps, RxReqSize, RxPollPeriod,
        // then CtlPollPeriod's query.
        FailAllocation(bench, VCOM_TAG_DRIVER, 6);
        ASSERT_NE(bench.Plug({sim::InstallValue::Dword(u"CtlPollPeriod", 50),
                              sim::InstallValue::Dword(u"RxPollPeriod", 7)}),
                  nullptr);
        EXPECT_EQ(bench.Extension()->CtlPollPeriod, 10);
        EXPECT_EQ(bench.Extension()->RxPollPeriod, 7u);
        bench.Unplug();
    });
}
