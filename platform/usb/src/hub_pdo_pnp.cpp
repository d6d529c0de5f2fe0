// Plug and Play of a port's PDO: start, stop, removal and surprise removal,
// the device's capabilities and IDs. Minor codes it does not handle complete
// with the status they came with.
#include "hc_state.h"

#include "sim/pnp_root.h"

#include <cstring>

namespace usbsim::detail {

namespace {

// A pool copy of strings as IRP_MN_QUERY_ID returns a list: each ended by a
// NUL, the list by an empty string. The Plug and Play manager frees it.
// The record is filled whatever Size and Version the sender set: the bus
// driver reports what it knows, and the sender owns a whole record.
NTSTATUS FillCapabilities(const AttachedDevice& device, PDEVICE_CAPABILITIES capabilities)
{
    if (capabilities == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const PowerCapabilities power = device.model != nullptr ? device.model->Capabilities() : PowerCapabilities{};
    capabilities->DeviceD1 = power.deviceD1;
    capabilities->DeviceD2 = power.deviceD2;
    capabilities->LockSupported = FALSE;
    capabilities->EjectSupported = FALSE;
    capabilities->Removable = TRUE;
    capabilities->DockDevice = FALSE;
    capabilities->UniqueID = FALSE;
    capabilities->SilentInstall = FALSE;
    capabilities->RawDeviceOK = FALSE;
    capabilities->SurpriseRemovalOK = power.surpriseRemovalOK;
    capabilities->WakeFromD0 = FALSE;
    capabilities->WakeFromD1 = power.remoteWakeup && power.deviceD1;
    capabilities->WakeFromD2 = power.remoteWakeup && power.deviceD2;
    capabilities->WakeFromD3 = FALSE;
    capabilities->Address = static_cast<ULONG>(device.port);
    capabilities->UINumber = static_cast<ULONG>(device.port);
    for (int state = 0; state < PowerSystemMaximum; ++state) {
        capabilities->DeviceState[state] = power.deviceState[state];
    }
    capabilities->SystemWake = power.remoteWakeup ? power.systemWake : PowerSystemUnspecified;
    capabilities->DeviceWake = power.remoteWakeup ? power.deviceWake : PowerDeviceUnspecified;
    capabilities->D1Latency = 0;
    capabilities->D2Latency = 0;
    capabilities->D3Latency = 0;
    return STATUS_SUCCESS;
}

NTSTATUS AnswerTargetRelation(PDEVICE_OBJECT pdo, PIRP irp)
{
    auto* relations =
        static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kHubPoolTag));
    if (relations == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ObReferenceObject(pdo);
    relations->Count = 1;
    relations->Objects[0] = pdo;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return STATUS_SUCCESS;
}

// The device's stack is gone. A device still on its port keeps its PDO (the
// bus still reports it, and it may be started again) but loses its
// configuration; one that left its port loses its PDO.
NTSTATUS RemovePdo(HostControllerState& host, AttachedDevice& device, PIRP irp)
{
    std::vector<Transfer*> completions;
    PIRP waitWake = nullptr;
    bool stillReported = false;
    {
        BusLock lock(host);
        stillReported = device.connected;
        device.started = false;
        host.FinishAllOf(device, device.connected ? USBD_STATUS_CANCELED : USBD_STATUS_DEVICE_GONE);
        if (stillReported) {
            host.Deconfigure(device);
        }
        waitWake = TakeWaitWake(device);
        completions = host.TakeCompletions();
    }
    host.CompleteAll(completions);
    if (waitWake != nullptr) {
        FinishPowerRequest(waitWake, STATUS_NO_SUCH_DEVICE);
    }
    CompleteRequest(irp, STATUS_SUCCESS);
    if (!stillReported) {
        host.DeleteDevice(device);
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS PortPnp(PortExtension& port, PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    HostControllerState& host = *port.state;
    if (port.device == nullptr) {
        // The PDO outlived its device record: it is gone from the bus.
        const bool removal = location->MinorFunction == IRP_MN_REMOVE_DEVICE;
        return CompleteRequest(irp, removal ? STATUS_SUCCESS : irp->IoStatus.Status, irp->IoStatus.Information);
    }
    AttachedDevice& device = *port.device;
    switch (location->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        bool connected = false;
        {
            BusLock lock(host);
            connected = device.connected;
            device.started = connected;
        }
        return CompleteRequest(irp, connected ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        return CompleteRequest(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
        return RemovePdo(host, device, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return CompleteRequest(irp, FillCapabilities(device, location->Parameters.DeviceCapabilities.Capabilities));
    case IRP_MN_QUERY_ID: {
        const NTSTATUS status = sim::AnswerQueryId(
            irp, sim::BusIds{DeviceIdOf(device), HardwareIdsOf(device), CompatibleIdsOf(device), InstanceIdOf(device)});
        return CompleteRequest(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (location->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            const NTSTATUS status = AnswerTargetRelation(device.pdo, irp);
            return CompleteRequest(irp, status, irp->IoStatus.Information);
        }
        break;
    default:
        break;
    }
    // Not the bus driver's to answer: the request keeps its status.
    return CompleteRequest(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

}  // namespace usbsim::detail
