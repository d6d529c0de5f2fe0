// The hub's internal device-control requests on a port's PDO: URBs, and the
// port requests (status, enable, reset, cycle). Each is recorded in the bus
// capture when it arrives and when it completes.
#include "hc_state.h"

namespace usbsim::detail {

namespace {

struct CycleWork {
    HostControllerState* state;
    int port;
    std::uint64_t serial;
    PIO_WORKITEM item;
};

void CycleWorker(PDEVICE_OBJECT, PVOID context)
{
    auto* work = static_cast<CycleWork*>(context);
    work->state->CyclePort(work->port, work->serial);
    IoFreeWorkItem(work->item);
    delete work;
}

class PortRequest {
public:
    PortRequest(PortExtension& port, PIRP irp, ULONG code)
        : host_(*port.state), device_(*port.device), irp_(irp), code_(code)
    {
        BusLock lock(host_);
        host_.RecordRequest(device_, irp_, code_, CaptureEvent::Submit, STATUS_PENDING);
    }

    NTSTATUS Complete(NTSTATUS status, ULONG portStatus = 0)
    {
        {
            BusLock lock(host_);
            host_.RecordRequest(device_, irp_, code_, CaptureEvent::Complete, status, portStatus);
        }
        return CompleteRequest(irp_, status);
    }

    NTSTATUS GetPortStatus(PULONG status);
    NTSTATUS EnablePort();
    NTSTATUS ResetPort();
    NTSTATUS CyclePort();

private:
    HostControllerState& host_;
    AttachedDevice& device_;
    PIRP irp_;
    ULONG code_;
};

// The status of the device's own port: a device that left its port reports
// it empty, even when another device is plugged in there now.
NTSTATUS PortRequest::GetPortStatus(PULONG status)
{
    if (status == nullptr) {
        return Complete(STATUS_INVALID_PARAMETER);
    }
    ULONG bits = 0;
    {
        BusLock lock(host_);
        if (device_.connected) {
            bits = USBD_PORT_CONNECTED | (device_.enabled ? USBD_PORT_ENABLED : 0);
        }
    }
    *status = bits;
    return Complete(STATUS_SUCCESS, bits);
}

NTSTATUS PortRequest::EnablePort()
{
    NTSTATUS status = STATUS_SUCCESS;
    {
        BusLock lock(host_);
        if (!device_.connected) {
            status = STATUS_DEVICE_NOT_CONNECTED;
        } else if (device_.enableFailuresLeft != 0) {
            // The hub could not enable the port (the device did not answer
            // the port's signalling): the port stays as it was.
            status = device_.enableFailure;
            if (device_.enableFailuresLeft > 0) {
                --device_.enableFailuresLeft;
            }
        } else {
            device_.enabled = true;
            host_.KickService();
        }
    }
    return Complete(status);
}

// The request's thread waits out the reset and the restore, at
// PASSIVE_LEVEL as the request must be sent.
NTSTATUS PortRequest::ResetPort()
{
    auto connected = [this] {
        BusLock lock(host_);
        return device_.connected;
    };
    if (!connected()) {
        return Complete(STATUS_DEVICE_NOT_CONNECTED);
    }
    if (host_.ResetPort(device_)) {
        return Complete(STATUS_SUCCESS);
    }
    return Complete(connected() ? STATUS_UNSUCCESSFUL : STATUS_DEVICE_NOT_CONNECTED);
}

// The request completes first; the device then leaves its port and comes
// back, from a work item, as a new device whose PDO lives beside the old one
// until the old stack has been removed.
NTSTATUS PortRequest::CyclePort()
{
    bool connected = false;
    {
        BusLock lock(host_);
        connected = device_.connected;
    }
    if (!connected) {
        return Complete(STATUS_DEVICE_NOT_CONNECTED);
    }
    PIO_WORKITEM item = IoAllocateWorkItem(host_.BusFdo());
    if (item == nullptr) {
        return Complete(STATUS_INSUFFICIENT_RESOURCES);
    }
    auto* work = new CycleWork{&host_, device_.port, device_.serial, item};
    host_.CycleRequested();
    const NTSTATUS status = Complete(STATUS_SUCCESS);
    IoQueueWorkItem(item, CycleWorker, DelayedWorkQueue, work);
    return status;
}

}  // namespace

NTSTATUS PortInternalControl(PortExtension& port, PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    PVOID argument = location->Parameters.Others.Argument1;
    if (port.device == nullptr) {
        if (code == IOCTL_INTERNAL_USB_SUBMIT_URB && argument != nullptr) {
            static_cast<PURB>(argument)->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
            MarkNothingMoved(static_cast<PURB>(argument));
        }
        return CompleteRequest(irp, STATUS_DEVICE_NOT_CONNECTED);
    }
    switch (code) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        if (argument == nullptr) {
            return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
        }
        return port.state->SubmitUrb(*port.device, irp, static_cast<PURB>(argument));
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
        return PortRequest(port, irp, code).GetPortStatus(static_cast<PULONG>(argument));
    case IOCTL_INTERNAL_USB_ENABLE_PORT:
        return PortRequest(port, irp, code).EnablePort();
    case IOCTL_INTERNAL_USB_RESET_PORT:
        return PortRequest(port, irp, code).ResetPort();
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        return PortRequest(port, irp, code).CyclePort();
    case IOCTL_INTERNAL_USB_GET_HUB_COUNT:
        if (argument == nullptr) {
            return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
        }
        *static_cast<PULONG>(argument) = 1;  // the root hub
        return CompleteRequest(irp, STATUS_SUCCESS);
    default:
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace usbsim::detail
