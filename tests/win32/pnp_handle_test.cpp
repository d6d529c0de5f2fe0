// A two-driver stack on the test bus, opened by an application through its
// device interface: stopped and restarted, surprise-removed while the handle
// is open (the removal waits for the close), and unloaded with nothing left.
#include "sim_test.h"

#include "kernel/irp.h"
#include "kernel/names.h"
#include "sim/pnp_manager.h"
#include "sim/test_bus.h"
#include "win32/windows.h"

#include <string>
#include <vector>

using namespace simtest;

namespace {

// The interface class the function device registers, and that the test enumerates.
DEFINE_GUID(kStackInterface, 0x5a1e0c4d, 0x1111, 0x4c2b, 0x9a, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07);

// Driver callbacks have fixed signatures, so they log through this pointer, which the test sets to
// its own vector.
std::vector<std::string>* events = nullptr;

struct StackExtension {
    // The device returned by attaching, to which requests are passed down.
    PDEVICE_OBJECT lower;
    UNICODE_STRING interfaceName;  // the function device's only
    // 'F' for the function device, 'U' for the filter above it; it labels the log and chooses the
    // behaviour.
    char who;
};

// Completes with the given status and zero bytes, then returns that same status to the caller.
NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Create, cleanup and close reach the top (the filter) and are passed down to
// the function device, which answers them.
NTSTATUS OpenClose(PDEVICE_OBJECT device, PIRP irp)
{
    auto* extension = static_cast<StackExtension*>(device->DeviceExtension);
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    // Only create, cleanup and close are sent here, so anything that is not create or close is
    // logged as cleanup.
    events->push_back(std::string(1, extension->who) + (major == IRP_MJ_CREATE ? " open" : major == IRP_MJ_CLOSE ? " close" : " cleanup"));
    if (extension->who == 'U') {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(extension->lower, irp);
    }
    return Complete(irp, STATUS_SUCCESS);
}

// Logs "<who> pnp <minor>". The function device enables its interface on start and disables it on
// surprise removal or removal. Every request is passed down, and on removal each device detaches
// and deletes itself.
NTSTATUS StackPnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto* extension = static_cast<StackExtension*>(device->DeviceExtension);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    events->push_back(std::string(1, extension->who) + " pnp " + std::to_string(minor));
    const bool function = extension->who == 'F';
    if (function && minor == IRP_MN_START_DEVICE) {
        IoSetDeviceInterfaceState(&extension->interfaceName, TRUE);
    }
    if (function && (minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE)) {
        IoSetDeviceInterfaceState(&extension->interfaceName, FALSE);
    }
    // lower is copied out first because the extension belongs to the device deleted below.
    PDEVICE_OBJECT lower = extension->lower;
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(lower, irp);
    if (minor == IRP_MN_REMOVE_DEVICE) {
        if (function) {
            // Only the function device registered an interface, so only it has a name to free.
            RtlFreeUnicodeString(&extension->interfaceName);
        }
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS AddStackDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, char who)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(StackExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* extension = static_cast<StackExtension*>(device->DeviceExtension);
    extension->who = who;
    if (who == 'F') {
        // The interface is registered on the PDO before attaching; if that fails, the new device
        // is deleted so nothing is left half made.
        status = IoRegisterDeviceInterface(pdo, &kStackInterface, nullptr, &extension->interfaceName);
        if (!NT_SUCCESS(status)) {
            IoDeleteDevice(device);
            return status;
        }
    }
    // Attaching puts the device on top of the PDO's stack; the filter is added after the function
    // device and so sits above it.
    extension->lower = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS StackEntry(PDRIVER_OBJECT driver, char who)
{
    driver->MajorFunction[IRP_MJ_PNP] = StackPnp;
    driver->MajorFunction[IRP_MJ_CREATE] = OpenClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = OpenClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = OpenClose;
    // Both lambdas capture nothing, so they convert to plain unload routines; which one is set
    // decides the log line.
    driver->DriverUnload = who == 'F' ? [](PDRIVER_OBJECT) { events->push_back("F unload"); }
                                      : [](PDRIVER_OBJECT) { events->push_back("U unload"); };
    return STATUS_SUCCESS;
}

NTSTATUS FunctionEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverExtension->AddDevice = [](PDRIVER_OBJECT d, PDEVICE_OBJECT pdo) { return AddStackDevice(d, pdo, 'F'); };
    return StackEntry(driver, 'F');
}

NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverExtension->AddDevice = [](PDRIVER_OBJECT d, PDEVICE_OBJECT pdo) { return AddStackDevice(d, pdo, 'U'); };
    return StackEntry(driver, 'U');
}

// A linear search: order and repeats do not matter to these checks.
bool Saw(const std::vector<std::string>& log, const std::string& event)
{
    for (const auto& seen : log) {
        if (seen == event) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(DeviceStackWithHandles, SurpriseRemovalWaitsForTheCloseAndTheDriversUnloadAfterwards)
{
    RunOnMachine([] {
        std::vector<std::string> log;
        events = &log;
        sim::Machine& machine = sim::Machine::Current();
        sim::PnpManager& pnp = sim::PnpManager::Of(machine);
        // The function driver is the device's main driver, and the list holds the filter that goes
        // above it.
        pnp.RegisterInstall(u"SIM\\STACK", sim::InstallDescription{sim::DriverImage{u"\\Driver\\StackFunction", FunctionEntry},
                                                                   {sim::DriverImage{u"\\Driver\\StackFilter", FilterEntry}},
                                                                   {}});
        PDEVICE_OBJECT pdo = machine.Service<sim::TestBus>().Plug(u"SIM\\STACK");
        // Rebalancing stops and restarts the stack, which must succeed before the handle test.
        ASSERT_EQ(pnp.RebalanceDevice(pdo), STATUS_SUCCESS) << "stopped and started again";

        const std::vector<std::string> paths = win32::EnumerateDeviceInterfaces(kStackInterface);
        ASSERT_EQ(paths.size(), 1u);
        HANDLE handle = win32::CreateFile(paths[0], win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr,
                                                 win32::OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE);
        // The create reached the filter and was passed down to the function device.
        EXPECT_TRUE(Saw(log, "U open"));
        EXPECT_TRUE(Saw(log, "F open"));

        // Cleared so that the checks below see only what removal and close log.
        log.clear();
        machine.Service<sim::TestBus>().Unplug(pdo);
        EXPECT_TRUE(Saw(log, "F pnp " + std::to_string(IRP_MN_SURPRISE_REMOVAL)));
        // While the handle is open, only surprise removal is sent; the full removal waits for the
        // close.
        EXPECT_FALSE(Saw(log, "F pnp " + std::to_string(IRP_MN_REMOVE_DEVICE))) << "the handle is still open";
        EXPECT_TRUE(win32::EnumerateDeviceInterfaces(kStackInterface).empty()) << "the interface went at once";

        EXPECT_TRUE(win32::CloseHandle(handle));
        // Waits for the removal deferred until the close to finish, which removes and unloads both
        // drivers.
        pnp.WaitIdle();
        EXPECT_TRUE(Saw(log, "F close"));
        EXPECT_TRUE(Saw(log, "F pnp " + std::to_string(IRP_MN_REMOVE_DEVICE)));
        EXPECT_TRUE(Saw(log, "F unload"));
        EXPECT_TRUE(Saw(log, "U unload"));
        // The PDO is no longer known to the PnP manager once removal is done.
        EXPECT_EQ(pnp.Find(pdo), nullptr);
    });
}
