// The Plug and Play manager with a two-driver stack on the test bus: driver
// loading and AddDevice order, start, rebalance, orderly and surprise removal,
// vetoes, and driver unload when the last device is gone.
#include "sim_test.h"

#include "kernel/irp.h"
#include "kernel/pnp.h"
#include "kernel/unicode.h"
#include "sim/device_instances.h"
#include "sim/iomanager.h"
#include "sim/pnp_manager.h"
#include "sim/test_bus.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace simtest;

namespace {

// What the two test drivers saw, in order: "F+" AddDevice of the function
// driver, "U+" of the filter, "F:<minor>" / "U:<minor>" each PnP request,
// "F-" / "U-" each unload.
struct Log {
    // Exercises the simulated Plug and Play manager with test drivers whose AddDevice, PnP
    // dispatch and unload each append a token to the shared Log, so a test can compare the exact
    // sequence of events. PnpFixture registers an install of a function driver and one upper
    // filter for kHardwareId and starts the test bus. Plugging a device then loads the drivers,
    // calls AddDevice, and sends start and query requests. Each request enters at the top device,
    // and TestPnp logs it and passes it down. Log's status fields make the function driver fail a
    // chosen request, and Take drains the log so each check sees only the events since the last
    // one.
    std::vector<std::string> events;
    // These statuses are returned only by the function driver ('F'), for query-stop, query-remove
    // and start respectively. A success value lets the request pass down.
    NTSTATUS vetoQueryStop = STATUS_SUCCESS;
    NTSTATUS vetoQueryRemove = STATUS_SUCCESS;
    NTSTATUS failStart = STATUS_SUCCESS;
};
// AddDevice and the dispatch routines receive no context, so the log is reached through this
// global. It is set by the PnpFixture constructor.
Log* logged = nullptr;

struct Extension {
    // The device this one attached above; every PnP request is passed to it.
    PDEVICE_OBJECT lower;
    // The letter that tags this device's log tokens.
    char who;
};

// The token is logged before the request is passed down, so an upper device's token always
// precedes the lower one's. When the function driver fails a request, it completes the IRP at once
// and the devices below never see it. That is why a veto logs "U" then "F" and nothing lower.
NTSTATUS TestPnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto* extension = static_cast<Extension*>(device->DeviceExtension);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    logged->events.push_back(std::string(1, extension->who) + ":" + std::to_string(minor));
    PDEVICE_OBJECT lower = extension->lower;
    if (extension->who == 'F') {
        NTSTATUS veto = STATUS_SUCCESS;
        if (minor == IRP_MN_QUERY_STOP_DEVICE) {
            veto = logged->vetoQueryStop;
        } else if (minor == IRP_MN_QUERY_REMOVE_DEVICE) {
            veto = logged->vetoQueryRemove;
        } else if (minor == IRP_MN_START_DEVICE) {
            veto = logged->failStart;
        }
        if (!NT_SUCCESS(veto)) {
            irp->IoStatus.Status = veto;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return veto;
        }
    }
    // Skipping reuses the current stack location for the lower driver, so no completion routine
    // runs.
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(lower, irp);
    // Detaching and deleting happen only after the lower device has handled the remove.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

// Attaching to the PDO places the new device on top of whatever is already there. A driver called
// later therefore sits higher in the stack: the filter's device goes above the function device.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, char who)
{
    PDEVICE_OBJECT device;
    const NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* extension = static_cast<Extension*>(device->DeviceExtension);
    extension->who = who;
    extension->lower = IoAttachDeviceToDeviceStack(device, pdo);
    // The initializing flag is cleared only after the extension is filled.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    logged->events.push_back(std::string(1, who) + "+");
    return STATUS_SUCCESS;
}

NTSTATUS FunctionEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = TestPnp;
    // Captureless lambdas convert to the routine pointer types, and each one fixes its driver's
    // letter.
    driver->DriverExtension->AddDevice = [](PDRIVER_OBJECT d, PDEVICE_OBJECT pdo) { return AddDevice(d, pdo, 'F'); };
    driver->DriverUnload = [](PDRIVER_OBJECT) { logged->events.push_back("F-"); };
    return STATUS_SUCCESS;
}

NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = TestPnp;
    driver->DriverExtension->AddDevice = [](PDRIVER_OBJECT d, PDEVICE_OBJECT pdo) { return AddDevice(d, pdo, 'U'); };
    driver->DriverUnload = [](PDRIVER_OBJECT) { logged->events.push_back("U-"); };
    return STATUS_SUCCESS;
}

NTSTATUS LowerFilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = TestPnp;
    driver->DriverExtension->AddDevice = [](PDRIVER_OBJECT d, PDEVICE_OBJECT pdo) { return AddDevice(d, pdo, 'L'); };
    driver->DriverUnload = [](PDRIVER_OBJECT) { logged->events.push_back("L-"); };
    return STATUS_SUCCESS;
}

const std::u16string kHardwareId = u"SIM\\VID_1234&PID_0001";

// Builds the same "who:minor" token that TestPnp logs, for writing expected sequences.
std::string M(char who, UCHAR minor)
{
    return std::string(1, who) + ":" + std::to_string(minor);
}

// The test bus with the two drivers installed for kHardwareId.
struct PnpFixture {
    Log log;
    sim::Machine& machine = sim::Machine::Current();
    sim::PnpManager& pnp = sim::PnpManager::Of(machine);
    sim::TestBus& bus = machine.Service<sim::TestBus>();

    PnpFixture()
    {
        logged = &log;
        // The install lists the function driver, the upper filters and an empty hardware key, in
        // that order, with no lower filters. It is registered before the bus starts.
        pnp.RegisterInstall(kHardwareId, sim::InstallDescription{sim::DriverImage{u"\\Driver\\TestFunction", FunctionEntry},
                                                                 {sim::DriverImage{u"\\Driver\\TestFilter", FilterEntry}},
                                                                 {}});
        bus.Start();
    }

    // Events since the last call.
    std::vector<std::string> Take()
    {
        std::vector<std::string> events;
        // Swapping hands back the events and leaves the log empty.
        events.swap(log.events);
        return events;
    }
};

using Events = std::vector<std::string>;

}  // namespace

TEST(PnpManager, InstallsFunctionDriverThenFilterAndStartsFromTheTopOfTheStack)
{
    RunOnMachine([] {
        PnpFixture fixture;
        PDEVICE_OBJECT pdo = fixture.bus.Plug(kHardwareId, u"7");
        ASSERT_NE(pdo, nullptr);
        // AddDevice runs for the function driver first, then the filter. Every request then
        // reaches the filter before the function driver.
        EXPECT_EQ(fixture.Take(), (Events{"F+", "U+", M('U', IRP_MN_START_DEVICE), M('F', IRP_MN_START_DEVICE),
                                          M('U', IRP_MN_QUERY_CAPABILITIES), M('F', IRP_MN_QUERY_CAPABILITIES),
                                          M('U', IRP_MN_QUERY_DEVICE_RELATIONS),
                                          M('F', IRP_MN_QUERY_DEVICE_RELATIONS)}));
        sim::DeviceNode* node = fixture.pnp.Find(pdo);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->state, sim::DeviceNodeState::Started);
        // The instance path is the hardware ID, a backslash, then the instance ID passed to Plug:
        // for "7", kHardwareId + "\7".
        EXPECT_EQ(node->instancePath, kHardwareId + u"\\7");
        EXPECT_EQ(fixture.machine.Service<sim::DeviceInstances>().PathOf(pdo), node->instancePath);
        EXPECT_EQ(fixture.pnp.RemoveDevice(pdo), STATUS_SUCCESS);
    });
}

TEST(PnpManager, ALowerFilterIsAddedFirstBetweenThePdoAndTheFunctionDriverAndSeesWhatItPassesDown)
{
    RunOnMachine([] {
        PnpFixture fixture;
        const std::u16string filtered = u"SIM\\VID_1234&PID_0002";
        fixture.pnp.RegisterInstall(
            filtered, sim::InstallDescription{.functionDriver = sim::DriverImage{u"\\Driver\\TestFunction", FunctionEntry},
                                              .upperFilters = {sim::DriverImage{u"\\Driver\\TestFilter", FilterEntry}},
                                              .hardwareKey = {},
                                              .lowerFilters = {sim::DriverImage{u"\\Driver\\TestLower", LowerFilterEntry}}});
        PDEVICE_OBJECT pdo = fixture.bus.Plug(filtered);
        ASSERT_NE(pdo, nullptr);
        // The lower filter's AddDevice runs first, so it sits directly above the PDO and sees each
        // request last.
        EXPECT_EQ(fixture.Take(), (Events{"L+", "F+", "U+", M('U', IRP_MN_START_DEVICE), M('F', IRP_MN_START_DEVICE),
                                          M('L', IRP_MN_START_DEVICE), M('U', IRP_MN_QUERY_CAPABILITIES),
                                          M('F', IRP_MN_QUERY_CAPABILITIES), M('L', IRP_MN_QUERY_CAPABILITIES),
                                          M('U', IRP_MN_QUERY_DEVICE_RELATIONS),
                                          M('F', IRP_MN_QUERY_DEVICE_RELATIONS),
                                          M('L', IRP_MN_QUERY_DEVICE_RELATIONS)}));
        PDEVICE_OBJECT lower = pdo->AttachedDevice;
        ASSERT_NE(lower, nullptr);
        EXPECT_EQ(sim::ToUtf8(lower->DriverObject->DriverName), "\\Driver\\TestLower");
        ASSERT_NE(lower->AttachedDevice, nullptr);
        EXPECT_EQ(sim::ToUtf8(lower->AttachedDevice->DriverObject->DriverName), "\\Driver\\TestFunction");
        EXPECT_EQ(fixture.pnp.RemoveDevice(pdo), STATUS_SUCCESS);
        const Events removal = fixture.Take();
        // Only the lower filter's unload is checked; its position among the removal events is not.
        EXPECT_NE(std::find(removal.begin(), removal.end(), "L-"), removal.end());
    });
}

TEST(PnpManager, RequestsTheDriversDoNotHandleKeepStatusNotSupported)
{
    RunOnMachine([] {
        PnpFixture fixture;
        PDEVICE_OBJECT pdo = fixture.bus.Plug(kHardwareId);
        // No test driver handles this request, so it passes all the way down. The status the stack
        // returns is STATUS_NOT_SUPPORTED.
        EXPECT_EQ(fixture.pnp.SendRequest(pdo, IRP_MN_QUERY_PNP_DEVICE_STATE, nullptr), STATUS_NOT_SUPPORTED);
        fixture.pnp.RemoveDevice(pdo);
    });
}

TEST(PnpManager, RebalanceStopsAndStartsAgainAndAVetoSendsCancelStop)
{
    RunOnMachine([] {
        PnpFixture fixture;
        PDEVICE_OBJECT pdo = fixture.bus.Plug(kHardwareId);
        fixture.Take();
        EXPECT_EQ(fixture.pnp.RebalanceDevice(pdo), STATUS_SUCCESS);
        const Events rebalance = fixture.Take();
        ASSERT_GE(rebalance.size(), 6u);
        // Only the first six events are compared; more may follow the restart.
        EXPECT_EQ(Events(rebalance.begin(), rebalance.begin() + 6),
                  (Events{M('U', IRP_MN_QUERY_STOP_DEVICE), M('F', IRP_MN_QUERY_STOP_DEVICE), M('U', IRP_MN_STOP_DEVICE),
                          M('F', IRP_MN_STOP_DEVICE), M('U', IRP_MN_START_DEVICE), M('F', IRP_MN_START_DEVICE)}));

        // The veto stops query-stop at 'F'. A cancel-stop then goes to both devices, the status
        // comes back to the caller, and the node stays Started.
        fixture.log.vetoQueryStop = STATUS_DEVICE_BUSY;
        EXPECT_EQ(fixture.pnp.RebalanceDevice(pdo), STATUS_DEVICE_BUSY);
        EXPECT_EQ(fixture.Take(), (Events{M('U', IRP_MN_QUERY_STOP_DEVICE), M('F', IRP_MN_QUERY_STOP_DEVICE),
                                          M('U', IRP_MN_CANCEL_STOP_DEVICE), M('F', IRP_MN_CANCEL_STOP_DEVICE)}));
        EXPECT_EQ(fixture.pnp.Find(pdo)->state, sim::DeviceNodeState::Started);
        fixture.pnp.RemoveDevice(pdo);
    });
}

TEST(PnpManager, OrderlyRemovalAfterAVetoedOneRemovesAndUnloadsBothDrivers)
{
    RunOnMachine([] {
        PnpFixture fixture;
        PDEVICE_OBJECT pdo = fixture.bus.Plug(kHardwareId);
        fixture.Take();
        fixture.log.vetoQueryRemove = STATUS_UNSUCCESSFUL;
        EXPECT_EQ(fixture.pnp.RemoveDevice(pdo), STATUS_UNSUCCESSFUL);
        // A vetoed query-remove is followed by cancel-remove to both devices, and nothing is
        // removed.
        EXPECT_EQ(fixture.Take(), (Events{M('U', IRP_MN_QUERY_REMOVE_DEVICE), M('F', IRP_MN_QUERY_REMOVE_DEVICE),
                                          M('U', IRP_MN_CANCEL_REMOVE_DEVICE), M('F', IRP_MN_CANCEL_REMOVE_DEVICE)}));

        fixture.log.vetoQueryRemove = STATUS_SUCCESS;
        EXPECT_EQ(fixture.pnp.RemoveDevice(pdo), STATUS_SUCCESS);
        // After the remove, 'F' unloads before 'U'.
        EXPECT_EQ(fixture.Take(), (Events{M('U', IRP_MN_QUERY_REMOVE_DEVICE), M('F', IRP_MN_QUERY_REMOVE_DEVICE),
                                          M('U', IRP_MN_REMOVE_DEVICE), M('F', IRP_MN_REMOVE_DEVICE), "F-", "U-"}));
        // The node remains, in state Removed, because the PDO still belongs to its bus.
        EXPECT_EQ(fixture.pnp.Find(pdo)->state, sim::DeviceNodeState::Removed) << "the PDO is still on its bus";
    });
}

TEST(PnpManager, SurpriseRemovalWaitsForTheLastHandleBeforeRemoving)
{
    RunOnMachine([] {
        PnpFixture fixture;
        PDEVICE_OBJECT pdo = fixture.bus.Plug(kHardwareId);
        fixture.Take();
        sim::IoManager& io = sim::IoManager::Of(fixture.machine);
        // A file object open on the top of the stack stands in for an application handle.
        PFILE_OBJECT handle = io.CreateFileObject(IoGetAttachedDevice(pdo), u"");
        fixture.bus.Unplug(pdo);
        // Unplugging sends only the surprise removal while the handle is open.
        EXPECT_EQ(fixture.Take(), (Events{M('U', IRP_MN_SURPRISE_REMOVAL), M('F', IRP_MN_SURPRISE_REMOVAL)}));
        ASSERT_NE(fixture.pnp.Find(pdo), nullptr);
        EXPECT_EQ(fixture.pnp.Find(pdo)->state, sim::DeviceNodeState::SurpriseRemoved);

        io.DeleteFileObject(handle);  // the application closes its handle
        // Deleting the last file object lets the removal continue. WaitIdle returns once the
        // manager has nothing left to do, so the remove and unloads are logged before Take.
        fixture.pnp.WaitIdle();
        EXPECT_EQ(fixture.Take(), (Events{M('U', IRP_MN_REMOVE_DEVICE), M('F', IRP_MN_REMOVE_DEVICE), "F-", "U-"}));
        EXPECT_EQ(fixture.pnp.Find(pdo), nullptr) << "the device node and its PDO are gone";
        // The PDO's instance path is no longer bound.
        EXPECT_TRUE(fixture.machine.Service<sim::DeviceInstances>().PathOf(pdo).empty());
    });
}

TEST(PnpManager, ADeviceWithoutAnInstalledDriverStaysABarePdoAndLeavesWithItsBus)
{
    RunOnMachine([] {
        PnpFixture fixture;
        PDEVICE_OBJECT pdo = fixture.bus.Plug(u"SIM\\UNKNOWN");
        ASSERT_NE(fixture.pnp.Find(pdo), nullptr);
        // With no install for the hardware ID, no driver is loaded, nothing is logged, and the
        // node records the reason.
        EXPECT_EQ(fixture.pnp.Find(pdo)->state, sim::DeviceNodeState::Failed);
        EXPECT_EQ(fixture.pnp.Find(pdo)->problem, "no driver installed");
        EXPECT_TRUE(fixture.Take().empty());
        fixture.bus.Unplug(pdo);
        EXPECT_EQ(fixture.pnp.Find(pdo), nullptr);
    });
}

TEST(PnpManager, AFailedStartRemovesTheStackAndRecordsTheRequestAndItsStatus)
{
    RunOnMachine([] {
        PnpFixture fixture;
        fixture.log.failStart = STATUS_DEVICE_DATA_ERROR;
        PDEVICE_OBJECT pdo = fixture.bus.Plug(kHardwareId);
        const sim::DeviceNode* node = fixture.pnp.Find(pdo);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->state, sim::DeviceNodeState::Failed);
        // The failing request's name is recorded as the problem, together with the status the
        // driver returned.
        EXPECT_EQ(node->problem, "IRP_MN_START_DEVICE");
        EXPECT_EQ(node->problemStatus, STATUS_DEVICE_DATA_ERROR);
        fixture.bus.Unplug(pdo);
    });
}

TEST(PnpManager, RemovingABusRemovesItsChildrenFirstAndForgetsThem)
{
    RunOnMachine([] {
        PnpFixture fixture;
        PDEVICE_OBJECT child = fixture.bus.Plug(kHardwareId);
        fixture.Take();
        EXPECT_EQ(fixture.pnp.RemoveDevice(fixture.bus.BusPdo()), STATUS_SUCCESS);
        // Removing the bus PDO first sends the child's stack its query-remove and remove, then
        // unloads both drivers.
        EXPECT_EQ(fixture.Take(), (Events{M('U', IRP_MN_QUERY_REMOVE_DEVICE), M('F', IRP_MN_QUERY_REMOVE_DEVICE),
                                          M('U', IRP_MN_REMOVE_DEVICE), M('F', IRP_MN_REMOVE_DEVICE), "F-", "U-"}));
        EXPECT_EQ(fixture.pnp.Find(child), nullptr);
        // Both the child's node and the bus's node are gone.
        EXPECT_EQ(fixture.pnp.Find(fixture.bus.BusPdo()), nullptr);
        fixture.bus.Forget();
    });
}
