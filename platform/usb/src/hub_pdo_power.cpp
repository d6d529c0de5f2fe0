// Power on a port's PDO: the device's power state (anything below D0 is USB
// suspend: transfers fail, the configuration stays), and wait-wake, held
// until the suspended device signals remote wake-up or the request is
// cancelled.
#include "hc_state.h"

namespace usbsim::detail {

namespace {

// IoCancelIrp calls this holding the cancel spin lock.
void CancelWaitWake(PDEVICE_OBJECT pdo, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* port = static_cast<PortExtension*>(pdo->DeviceExtension);
    if (port->device != nullptr) {
        BusLock lock(*port->state);
        if (port->device->waitWake == irp) {
            port->device->waitWake = nullptr;
        }
    }
    FinishPowerRequest(irp, STATUS_CANCELLED);
}

NTSTATUS HoldWaitWake(PortExtension& port, PIRP irp)
{
    AttachedDevice& device = *port.device;
    NTSTATUS refusal = STATUS_PENDING;
    {
        BusLock lock(*port.state);
        if (!device.connected) {
            refusal = STATUS_NO_SUCH_DEVICE;
        } else if (!device.model->Capabilities().remoteWakeup) {
            refusal = STATUS_NOT_SUPPORTED;
        } else if (device.waitWake != nullptr) {
            refusal = STATUS_DEVICE_BUSY;
        } else {
            IoSetCancelRoutine(irp, CancelWaitWake);
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                refusal = STATUS_CANCELLED;
            } else {
                IoMarkIrpPending(irp);
                device.waitWake = irp;
                // The hub arms the device's remote wake-up (USB 2.0, 9.4.5).
                HubControlRequest(device, 0x00, USB_REQUEST_SET_FEATURE, USB_FEATURE_REMOTE_WAKEUP, 0, 0);
            }
        }
    }
    if (refusal != STATUS_PENDING) {
        return FinishPowerRequest(irp, refusal);
    }
    return STATUS_PENDING;
}

void SetDevicePower(PortExtension& port, DEVICE_POWER_STATE state)
{
    AttachedDevice& device = *port.device;
    {
        BusLock lock(*port.state);
        const DEVICE_POWER_STATE previous = device.powerState;
        device.powerState = state;
        if (device.connected && previous == PowerDeviceD0 && state != PowerDeviceD0) {
            device.model->Suspended();
        } else if (device.connected && previous != PowerDeviceD0 && state == PowerDeviceD0) {
            device.model->Resumed();
        }
        port.state->KickService();
    }
    POWER_STATE reported;
    reported.DeviceState = state;
    PoSetPowerState(device.pdo, DevicePowerState, reported);
}

}  // namespace

NTSTATUS FinishPowerRequest(PIRP irp, NTSTATUS status)
{
    PoStartNextPowerIrp(irp);
    return CompleteRequest(irp, status);
}

PIRP TakeWaitWake(AttachedDevice& device)
{
    PIRP irp = device.waitWake;
    if (irp == nullptr) {
        return nullptr;
    }
    device.waitWake = nullptr;
    return IoSetCancelRoutine(irp, nullptr) != nullptr ? irp : nullptr;
}

// With the bus lock held.
void HostControllerState::ServiceWakeSignals(std::vector<PIRP>& woken)
{
    for (auto& device : devices_) {
        if (device->wakeSignalled.exchange(false) && device->Suspended()) {
            if (PIRP irp = TakeWaitWake(*device)) {
                woken.push_back(irp);
            }
        }
    }
}

NTSTATUS PortPower(PortExtension& port, PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (port.device == nullptr) {
        return FinishPowerRequest(irp, STATUS_NO_SUCH_DEVICE);
    }
    switch (location->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        return HoldWaitWake(port, irp);
    case IRP_MN_SET_POWER:
        if (location->Parameters.Power.Type == DevicePowerState) {
            SetDevicePower(port, location->Parameters.Power.State.DeviceState);
        }
        return FinishPowerRequest(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER:
        return FinishPowerRequest(irp, STATUS_SUCCESS);
    default:
        return FinishPowerRequest(irp, irp->IoStatus.Status);
    }
}

// The answer is taken before the DPC is queued: once queued, it may already
// have completed the wait-wake request by the time this returns.
bool DeviceHostLink::SignalRemoteWakeup()
{
    const bool wakes = device_.Suspended() && device_.waitWake != nullptr;
    device_.wakeSignalled = true;
    device_.host->KickService();
    return wakes;
}

BusSpeed DeviceHostLink::Speed() const
{
    return device_.host->Options().speed;
}

void DeviceHostLink::EndpointReady(UCHAR endpointAddress)
{
    const unsigned bit = (endpointAddress & 0x0F) + (USB_ENDPOINT_DIRECTION_IN(endpointAddress) ? 16 : 0);
    device_.readyEndpoints.fetch_or(1u << bit);
    device_.host->KickService();
}

}  // namespace usbsim::detail
