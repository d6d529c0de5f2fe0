// The test bus: a function driver for the bus device that reports its
// children, and the PDOs of the children.
#include "sim/test_bus.h"

#include "kernel/ioctl.h"
#include "kernel/irp.h"
#include "kernel/pool.h"
#include "kernel/power.h"
#include "kernel/status.h"
#include "sim/iomanager.h"
#include "sim/machine.h"
#include "sim/pnp_manager.h"
#include "sim/pnp_root.h"

#include <algorithm>

namespace sim {
namespace {

constexpr ULONG kBusTag = PoolTag("TBus");
// Start registers the bus driver's install under this ID and creates the root device with it. Both
// must match so that the bus device gets BusEntry's driver.
const std::u16string kBusHardwareId = u"ROOT\\SIMTESTBUS";

// Driver routines get no context pointer, so they reach the test bus state through the current
// machine.
TestBus& Bus()
{
    return Machine::Current().Service<TestBus>();
}

// Completes the request and returns the same status. The request must not be touched after this.
NTSTATUS Finish(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Reports only the children still marked present. For example, three children with the second one
// unplugged give a Count of 2. An unplugged child is left out in this way, and ChildPnp later
// deletes it when its removal arrives. The request is completed here, not passed down.
NTSTATUS ReportChildren(PIRP irp)
{
    std::vector<PDEVICE_OBJECT> present;
    for (const auto& child : Bus().Children()) {
        if (child.present) {
            present.push_back(child.pdo);
        }
    }
    PDEVICE_RELATIONS relations = AllocateBusRelations(present, kBusTag);
    if (relations == nullptr) {
        return Finish(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return Finish(irp, STATUS_SUCCESS);
}

// The bus device's function driver: it answers bus relations and passes
// everything else down to the root PDO.
NTSTATUS BusFdoPnp(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    // BusAddDevice stored the device below in the extension.
    PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
    // Only bus relations are answered here; other relation types go down like any other request.
    if (location->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
        location->Parameters.QueryDeviceRelations.Type == BusRelations) {
        return ReportChildren(irp);
    }
    // The removal is passed down first; only then is the FDO detached and deleted.
    if (location->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        IoSkipCurrentIrpStackLocation(irp);
        const NTSTATUS status = IoCallDriver(lower, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        // Cleared so that nothing later reaches the deleted FDO through the bus state.
        Bus().busFdo = nullptr;
        // The bus is gone, and with it every child it still had.
        for (const auto& child : Bus().Children()) {
            IoDeleteDevice(child.pdo);
        }
        // Emptied so that FindChild cannot return a PDO that was just deleted.
        Bus().Children().clear();
        return status;
    }
    // These state requests are marked successful before going down. The root PDO below also
    // completes them with success.
    if (location->MinorFunction == IRP_MN_START_DEVICE || location->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE ||
        location->MinorFunction == IRP_MN_QUERY_STOP_DEVICE || location->MinorFunction == IRP_MN_STOP_DEVICE ||
        location->MinorFunction == IRP_MN_CANCEL_REMOVE_DEVICE ||
        location->MinorFunction == IRP_MN_CANCEL_STOP_DEVICE || location->MinorFunction == IRP_MN_SURPRISE_REMOVAL) {
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

// The FDO's extension holds only the pointer to the device below it. The FDO is recorded in the
// bus state so that Plug and Unplug can invalidate its relations.
NTSTATUS BusAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    const NTSTATUS status = IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension) = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    Bus().busFdo = fdo;
    return STATUS_SUCCESS;
}

// Starts the next power request before passing this one down with a skipped location and no
// completion routine. The power manager's check in PoCallDriver requires this order.
NTSTATUS BusFdoPower(PDEVICE_OBJECT device, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(*static_cast<PDEVICE_OBJECT*>(device->DeviceExtension), irp);
}

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = BusFdoPnp;
    driver->MajorFunction[IRP_MJ_POWER] = BusFdoPower;
    driver->DriverExtension->AddDevice = BusAddDevice;
    return STATUS_SUCCESS;
}

// Linear search. Returns nullptr for a PDO that is not in the list, for example one already erased
// on removal.
TestBus::Child* FindChild(PDEVICE_OBJECT pdo)
{
    for (auto& child : Bus().Children()) {
        if (child.pdo == pdo) {
            return &child;
        }
    }
    return nullptr;
}

// A child PDO: it starts and stops at once, and deletes itself when removed
// after it was unplugged.
NTSTATUS ChildPnp(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    TestBus::Child* child = FindChild(device);
    switch (location->MinorFunction) {
    case IRP_MN_QUERY_ID:
        // The hardware ID doubles as the device ID. With no compatible IDs, that query keeps its
        // incoming status.
        return Finish(irp, AnswerQueryId(irp, BusIds{child->hardwareId, {child->hardwareId}, {}, child->instanceId}));
    case IRP_MN_QUERY_CAPABILITIES:
        // Allows the child to be surprise-removed.
        location->Parameters.DeviceCapabilities.Capabilities->SurpriseRemovalOK = TRUE;
        return Finish(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
        // Only a child that was unplugged is erased from the list and deleted, in that order,
        // after the request is completed. A removal while it is still present completes without
        // deleting it, since the bus still reports it.
        if (!child->present) {
            auto& children = Bus().Children();
            children.erase(std::remove_if(children.begin(), children.end(),
                                          [device](const TestBus::Child& c) { return c.pdo == device; }),
                           children.end());
            Finish(irp, STATUS_SUCCESS);
            IoDeleteDevice(device);
            return STATUS_SUCCESS;
        }
        return Finish(irp, STATUS_SUCCESS);
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        return Finish(irp, STATUS_SUCCESS);
    default:
        return Finish(irp, irp->IoStatus.Status);
    }
}

// Child PDOs share CompleteBusPdoPower with root PDOs for power requests.
NTSTATUS ChildEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = ChildPnp;
    driver->MajorFunction[IRP_MJ_POWER] = CompleteBusPdoPower;
    return STATUS_SUCCESS;
}

}  // namespace

void TestBus::Start()
{
    // A non-null busPdo_ means the bus already exists, so repeated calls do nothing.
    if (busPdo_ != nullptr) {
        return;
    }
    PnpManager& pnp = PnpManager::Of(machine_);
    // The install is registered before the root device is created, so the PnP manager can find the
    // bus driver for it.
    pnp.RegisterInstall(kBusHardwareId, InstallDescription{DriverImage{u"\\Driver\\SimTestBus", BusEntry}, {}, {}});
    childDriver_ = IoManager::Of(machine_).LoadDriver(u"\\Driver\\SimTestBusChildren", ChildEntry);
    busPdo_ = pnp.CreateRootDevice(kBusHardwareId);
}

// Starts the bus if needed, then creates the child as present and appends it. It then invalidates
// bus relations and waits for the PnP manager to go idle, so the new relations have been acted on
// before it returns. If device creation fails, it returns nullptr and relations are not
// invalidated.
PDEVICE_OBJECT TestBus::Plug(const std::u16string& hardwareId, const std::u16string& instanceId)
{
    Start();
    PDEVICE_OBJECT pdo = nullptr;
    // The extension has zero size, because each child's data lives in children_.
    if (!NT_SUCCESS(IoCreateDevice(childDriver_, 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME,
                                   FALSE, &pdo))) {
        return nullptr;
    }
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    children_.push_back(Child{pdo, hardwareId, instanceId, true});
    IoInvalidateDeviceRelations(busFdo, BusRelations);
    PnpManager::Of(machine_).WaitIdle();
    return pdo;
}

// Only marks the child absent; it stays in the list until its removal reaches ChildPnp, which
// erases and deletes it. An unknown PDO changes nothing, but relations are still invalidated and
// waited on.
void TestBus::Unplug(PDEVICE_OBJECT child)
{
    if (TestBus::Child* found = FindChild(child)) {
        found->present = false;
    }
    IoInvalidateDeviceRelations(busFdo, BusRelations);
    PnpManager::Of(machine_).WaitIdle();
}

}  // namespace sim
