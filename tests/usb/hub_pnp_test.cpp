// The host controller as a bus driver: plugging reports a PDO that the Plug
// and Play manager installs and starts, its IDs and capabilities, requests a
// bare PDO refuses, and unplugging as surprise removal.
#include "hub_test_bench.h"

#include "sim/device_instances.h"

#include <algorithm>
#include <string>

using namespace simtest;
using namespace usbtest;

namespace {

// Sends IRP_MN_QUERY_ID with the ID type set in the stack location. The answer is read as
// null-terminated strings ended by an empty one, so "A\0B\0\0" gives {"A", "B"}. Each string's
// length plus its terminator moves the cursor on. A null answer gives an empty list; otherwise the
// pool buffer belongs to the caller and is freed here.
std::vector<std::u16string> QueryIds(sim::PnpManager& pnp, PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type)
{
    ULONG_PTR information = 0;
    pnp.SendRequest(
        pdo, IRP_MN_QUERY_ID, [type](PIO_STACK_LOCATION location) { location->Parameters.QueryId.IdType = type; },
        &information);
    std::vector<std::u16string> ids;
    auto* text = reinterpret_cast<const char16_t*>(information);
    for (const char16_t* cursor = text; cursor != nullptr && *cursor != 0;) {
        ids.emplace_back(cursor);
        cursor += ids.back().size() + 1;
    }
    if (text != nullptr) {
        ExFreePool(const_cast<char16_t*>(text));
    }
    return ids;
}

// Revision 0x0105 shows up as REV_0105 in the hardware IDs. The interface's class 0x0A, subclass
// 0x01 and protocol 0x02 become the compatible IDs, and the RemoteWakeup attribute is what makes
// the capability tests see wake states.
std::shared_ptr<usbdevices::ConfigurableDevice> DeviceWithRemoteWakeup()
{
    USB_DEVICE_DESCRIPTOR descriptor = usbsim::MakeDeviceDescriptor(0x0547, 0x2131, 0x0105);
    return usbdevices::ConfigurableDevice::Make(
        descriptor,
        usbsim::ConfigurationBuilder().RemoteWakeup().Interface(0, 0, 0x0A, 0x01, 0x02).Bulk(0x81, 64).Build());
}

}  // namespace

TEST(HubPnp, PluggedDeviceIsInstalledAndStartedWithIdsFromItsDescriptor)
{
    RunOnMachine([] {
        HubBench bench;
        PDEVICE_OBJECT pdo = bench.Plug(2, DeviceWithRemoteWakeup());
        ASSERT_NE(pdo, nullptr);
        sim::DeviceNode* node = bench.pnp.Find(pdo);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->state, sim::DeviceNodeState::Started);
        EXPECT_NE(pdo->AttachedDevice, nullptr) << "the function driver sits on the PDO";
        // Hardware IDs run from the most specific, with the revision, to the bare vendor and
        // product pair.
        EXPECT_EQ(node->hardwareIds,
                  (std::vector<std::u16string>{u"USB\\VID_0547&PID_2131&REV_0105", u"USB\\VID_0547&PID_2131"}));
        // The instance path's last field is the port the device was plugged into, 2 here.
        EXPECT_EQ(node->instancePath, u"USB\\VID_0547&PID_2131\\5&1&0&2");
        // Each compatible ID drops one more field of the interface's class triple, first the
        // protocol and then the subclass.
        EXPECT_EQ(QueryIds(bench.pnp, pdo, BusQueryCompatibleIDs),
                  (std::vector<std::u16string>{u"USB\\Class_0A&SubClass_01&Prot_02", u"USB\\Class_0A&SubClass_01",
                                               u"USB\\Class_0A"}));
        EXPECT_EQ(bench.host.PortPdo(2), pdo);
        EXPECT_EQ(bench.host.PortPdo(1), nullptr);
        bench.host.Unplug(2);
    });
}

TEST(HubPnp, CapabilitiesComeFromTheDeviceAndAcceptARecordWithoutSizeOrVersion)
{
    RunOnMachine([] {
        HubBench bench;
        PDEVICE_OBJECT pdo = bench.Plug(3, DeviceWithRemoteWakeup());
        // Zero-initialized, so Size and Version are both 0, and the request must still succeed and
        // fill the record.
        DEVICE_CAPABILITIES capabilities{};
        const NTSTATUS status = bench.pnp.SendRequest(pdo, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION location) {
            location->Parameters.DeviceCapabilities.Capabilities = &capabilities;
        });
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_TRUE(capabilities.SurpriseRemovalOK);
        EXPECT_TRUE(capabilities.Removable);
        EXPECT_TRUE(capabilities.DeviceD2);
        EXPECT_FALSE(capabilities.DeviceD1);
        EXPECT_TRUE(capabilities.WakeFromD2);
        EXPECT_EQ(capabilities.SystemWake, PowerSystemSleeping3);
        EXPECT_EQ(capabilities.DeviceWake, PowerDeviceD2);
        // With remote wakeup, working maps to D0, S3 to D2 (the wake state) and hibernate to D3.
        EXPECT_EQ(capabilities.DeviceState[PowerSystemWorking], PowerDeviceD0);
        EXPECT_EQ(capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD2);
        EXPECT_EQ(capabilities.DeviceState[PowerSystemHibernate], PowerDeviceD3);
        // Address carries the port number, here 3.
        EXPECT_EQ(capabilities.Address, 3u);
        bench.host.Unplug(3);
    });
}

TEST(HubPnp, DeviceWithoutRemoteWakeupReportsNoWakeStates)
{
    RunOnMachine([] {
        HubBench bench;
        PDEVICE_OBJECT pdo = bench.Plug(1, MakeBulkDevice());
        DEVICE_CAPABILITIES capabilities{};
        // Size and Version are filled in here, unlike the test before. Without the RemoteWakeup
        // attribute the wake fields come back unspecified.
        capabilities.Size = sizeof(capabilities);
        capabilities.Version = 1;
        bench.pnp.SendRequest(pdo, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION location) {
            location->Parameters.DeviceCapabilities.Capabilities = &capabilities;
        });
        EXPECT_FALSE(capabilities.WakeFromD2);
        EXPECT_EQ(capabilities.SystemWake, PowerSystemUnspecified);
        EXPECT_EQ(capabilities.DeviceWake, PowerDeviceUnspecified);
        bench.host.Unplug(1);
    });
}

TEST(HubPnp, CapabilitiesSetOnTheDeviceReplaceThoseItsConfigurationImplies)
{
    RunOnMachine([] {
        HubBench bench;
        auto device = DeviceWithRemoteWakeup();
        // Starts from what a remote-wakeup device gets and changes two fields. DeviceWake and the
        // S1 mapping keep that starting point's D2.
        usbsim::PowerCapabilities power = usbsim::PowerCapabilities::ForRemoteWakeup(true);
        power.systemWake = PowerSystemSleeping1;
        power.deviceState[PowerSystemSleeping3] = PowerDeviceD3;
        device->SetPowerCapabilities(power);
        PDEVICE_OBJECT pdo = bench.Plug(1, device);
        DEVICE_CAPABILITIES capabilities{};
        bench.pnp.SendRequest(pdo, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION location) {
            location->Parameters.DeviceCapabilities.Capabilities = &capabilities;
        });
        EXPECT_EQ(capabilities.SystemWake, PowerSystemSleeping1);
        EXPECT_EQ(capabilities.DeviceWake, PowerDeviceD2);
        EXPECT_EQ(capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
        EXPECT_EQ(capabilities.DeviceState[PowerSystemSleeping1], PowerDeviceD2) << "the rest as given";
        bench.host.Unplug(1);
    });
}

TEST(HubPnp, RequestsTheBusDriverDoesNotAnswerKeepTheirStatus)
{
    RunOnMachine([] {
        HubBench bench;
        PDEVICE_OBJECT pdo = bench.Plug(1, MakeBulkDevice());
        // A PnP IRP starts as STATUS_NOT_SUPPORTED, so a bus driver that completes an unhandled
        // minor code without touching the status returns that value.
        EXPECT_EQ(bench.pnp.SendRequest(pdo, IRP_MN_QUERY_PNP_DEVICE_STATE, nullptr), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(bench.pnp.SendRequest(pdo, IRP_MN_QUERY_BUS_INFORMATION, nullptr), STATUS_NOT_SUPPORTED);
        bench.host.Unplug(1);
    });
}

TEST(HubPnp, BarePdoRefusesCreateAndLeavesSystemControlStatusAlone)
{
    RunOnMachine([] {
        HubBench bench;
        // No install description for this device: it stays a bare PDO.
        PDEVICE_OBJECT pdo = bench.host.Plug(1, MakeBulkDevice(64, 0x7777));
        ASSERT_NE(pdo, nullptr);
        // With no install description the node ends in Failed and no function driver attaches, so
        // the IRPs below go straight to the PDO.
        EXPECT_EQ(bench.pnp.Find(pdo)->state, sim::DeviceNodeState::Failed);
        EXPECT_EQ(pdo->AttachedDevice, nullptr);

        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_SYSTEM_CONTROL}) {
            PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
            // Preset the way the PnP manager presets PnP IRPs, so a driver that leaves the status
            // alone shows up as STATUS_NOT_SUPPORTED.
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = major;
            // Returning STATUS_MORE_PROCESSING_REQUIRED halts I/O completion here and leaves the
            // IRP with the test, which reads its status and frees it with IoFreeIrp.
            IoSetCompletionRoutine(
                irp, [](PDEVICE_OBJECT, PIRP, PVOID event) {
                    KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
                    return STATUS_MORE_PROCESSING_REQUIRED;
                },
                &done, TRUE, TRUE, TRUE);
            const NTSTATUS status = IoCallDriver(pdo, irp);
            // CREATE is refused outright, while SYSTEM_CONTROL comes back with the status it was
            // sent with.
            EXPECT_EQ(status, major == IRP_MJ_CREATE ? STATUS_INVALID_DEVICE_REQUEST : STATUS_NOT_SUPPORTED)
                << "major " << int(major);
            EXPECT_EQ(irp->IoStatus.Status, status);
            IoFreeIrp(irp);
        }
        bench.host.Unplug(1);
        // Unplugging deletes even a node that never started.
        EXPECT_EQ(bench.pnp.Find(pdo), nullptr);
    });
}

TEST(HubPnp, UnplugSurpriseRemovesTheStackAndThePdoGoesWithIt)
{
    RunOnMachine([] {
        HubBench bench;
        PDEVICE_OBJECT pdo = bench.Plug(1, MakeBulkDevice());
        // The instance path is kept to check that the node is gone by instance too, and that the
        // same device on the same port gets that path back.
        const std::u16string instance = bench.pnp.Find(pdo)->instancePath;
        bench.host.Unplug(1);
        EXPECT_EQ(bench.pnp.Find(pdo), nullptr) << "the stack was removed and the PDO deleted";
        EXPECT_EQ(bench.pnp.FindByInstance(instance), nullptr);
        EXPECT_EQ(bench.host.PortPdo(1), nullptr);
        EXPECT_FALSE(bench.host.Port(1).connected);

        // The same device on the same port comes back as the same instance.
        PDEVICE_OBJECT again = bench.Plug(1, MakeBulkDevice());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(bench.pnp.Find(again)->instancePath, instance);
        bench.host.Unplug(1);
    });
}

TEST(HubPnp, OrderlyRemovalKeepsThePdoOfADeviceStillOnItsPort)
{
    RunOnMachine([] {
        HubBench bench;
        PDEVICE_OBJECT pdo = bench.Plug(1, MakeBulkDevice());
        // An orderly remove leaves the node in Removed with its PDO, because the device is still
        // connected. Only the unplug deletes it.
        EXPECT_EQ(bench.pnp.RemoveDevice(pdo), STATUS_SUCCESS);
        ASSERT_NE(bench.pnp.Find(pdo), nullptr);
        EXPECT_EQ(bench.pnp.Find(pdo)->state, sim::DeviceNodeState::Removed);
        EXPECT_EQ(bench.host.PortPdo(1), pdo) << "the bus still reports it";
        bench.host.Unplug(1);
        EXPECT_EQ(bench.pnp.Find(pdo), nullptr);
    });
}

TEST(HubPnp, PlugRefusesATakenOrMissingPort)
{
    RunOnMachine([] {
        HubBench bench;
        ASSERT_NE(bench.Plug(1, MakeBulkDevice()), nullptr);
        // Port 1 is already taken, and ports 0 and 5 are outside the default range of 1 to 4.
        EXPECT_EQ(bench.Plug(1, MakeBulkDevice()), nullptr);
        EXPECT_EQ(bench.Plug(0, MakeBulkDevice()), nullptr);
        EXPECT_EQ(bench.Plug(5, MakeBulkDevice()), nullptr) << "four ports unless asked for more";
        bench.host.Unplug(1);
    });
}
