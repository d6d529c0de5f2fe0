// AddDevice on devices of a test bus: the interface's link name must fit the
// device extension whole, and a device whose bus cannot carry URBs fails its
// start without leaving anything behind.
#include "udv_test_bench.h"

#include "sim/object_names.h"
#include "sim/test_bus.h"

using namespace simtest;
using namespace udvtest;

namespace {

const std::u16string kHardwareId = u"SIM\\VID_0547&PID_7777";

// The link name is "\??\" + the instance path with '#' for '\' + "#" + the
// 38-character GUID: 43 characters around the instance path, which is the
// hardware ID, '\' and the instance ID.
std::u16string InstanceIdForLinkOf(std::size_t linkCharacters)
{
    return std::u16string(linkCharacters - 43 - kHardwareId.size() - 1, u'7');
}

struct LinkCase {
    const char* name;
    std::size_t linkCharacters;
    bool added;

    friend void PrintTo(const LinkCase& value, std::ostream* os) { *os << value.name; }
};

class InterfaceLink : public ::testing::TestWithParam<LinkCase> {};

}  // namespace

TEST_P(InterfaceLink, ALinkNameIsKeptWholeOrTheDeviceIsNotAdded)
{
    const LinkCase& param = GetParam();
    RunOnMachine([&] {
        UdvBench bench;
        sim::TestBus& bus = bench.machine.Service<sim::TestBus>();
        bench.pnp.RegisterInstall(kHardwareId, UdvBench::Install({}));
        bus.Start();
        PDEVICE_OBJECT pdo = bus.Plug(kHardwareId, InstanceIdForLinkOf(param.linkCharacters));
        ASSERT_NE(pdo, nullptr);
        sim::DeviceNode* node = bench.pnp.Find(pdo);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->state, sim::DeviceNodeState::Failed);
        EXPECT_EQ(bench.log.functionDevice != nullptr, param.added);
        EXPECT_EQ(node->problem, param.added ? "IRP_MN_START_DEVICE" : "AddDevice of \\Driver\\zevusbdv");
        if (param.added) {
            // The test bus carries no URBs, so the start failed and the
            // removal disabled the interface by its kept name.
            EXPECT_EQ(bench.log.Last(IRP_MN_START_DEVICE), STATUS_INVALID_DEVICE_REQUEST);
            EXPECT_EQ(bench.log.Last(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        }
        EXPECT_TRUE(sim::ObjectNames::Of(bench.machine).EnabledInterfaces(GUID_DEVINTERFACE_ZEVUSB).empty());
        EXPECT_EQ(bench.LivePoolBlocks(), 0u);
        bus.Unplug(pdo);
    });
}

INSTANTIATE_TEST_SUITE_P(AddDevice, InterfaceLink,
                         ::testing::Values(LinkCase{"FillsTheName", 255, true},
                                           LinkCase{"OneCharacterTooLong", 256, false}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

TEST(AddDevice, PowerRequestsPassDownAndReleaseTheirReference)
{
    RunOnMachine([] {
        UdvBench bench;
        bench.Plug(MakeDevice(SerialConfiguration()));
        sim::PowerManager& power = sim::PowerManager::Of(bench.machine);
        EXPECT_EQ(power.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(power.Wake(), STATUS_SUCCESS);
        EXPECT_EQ(bench.Extension()->OutstandingIo, 1);
        bench.host.Unplug(1);
    });
}
