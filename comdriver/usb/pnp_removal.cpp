// Plug and Play: the removal requests and the drain of requests in flight.
#include "udv_routines.h"

namespace {

// How long a drain waits before it aborts the pipes again.
constexpr LONGLONG UDV_DRAIN_RETRY_MS = 10;

}  // namespace

void UdvDisableInterface(PUDV_DEVICE_EXTENSION Extension)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Extension->InterfaceName);
    IoSetDeviceInterfaceState(&name, FALSE);
}

void UdvDrainRequests(PDEVICE_OBJECT DeviceObject, LONG Remaining)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    PKEVENT drained = Remaining == 0 ? &extension->RemoveEvent : &extension->StopEvent;
    LARGE_INTEGER retry;
    retry.QuadPart = -UDV_DRAIN_RETRY_MS * 10000;
    // A request admitted just before the pipes were aborted may reach the bus
    // just after, where nothing would end it; so abort again while waiting.
    // Every pipe, since its handle may have been closed in the meantime.
    while (KeWaitForSingleObject(drained, Executive, KernelMode, FALSE, &retry) == STATUS_TIMEOUT) {
        UdvAbortAllPipes(DeviceObject);
    }
}

NTSTATUS UdvPnpQueryRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    if (!extension->DeviceStarted) {
        return UdvPassDown(DeviceObject, Irp);
    }
    UdvSetFlag(extension, &extension->QueryRemovePending, TRUE);
    // Waits until no request but the base reference is left. Clients may
    // still close, abort and reset their pipes meanwhile, which is how a
    // transfer pending on the bus is ended.
    UdvIoDecrement(DeviceObject);
    KeWaitForSingleObject(&extension->StopEvent, Executive, KernelMode, FALSE, NULL);
    IoSkipCurrentIrpStackLocation(Irp);
    return IofCallDriver(extension->LowerDeviceObject, Irp);
}

NTSTATUS UdvPnpCancelRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    if (extension->DeviceStarted) {
        UdvSetFlag(extension, &extension->QueryRemovePending, FALSE);
        // A wake that completed while the removal was considered did not
        // arm again; the device stays, so it does now.
        UdvRearmWaitWake(extension);
    }
    return UdvPassDown(DeviceObject, Irp);
}

NTSTATUS UdvPnpSurpriseRemoval(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    KIRQL oldIrql;
    KeAcquireSpinLock(&extension->StateLock, &oldIrql);
    extension->Removed = TRUE;
    extension->SurpriseRemoved = TRUE;
    KeReleaseSpinLock(&extension->StateLock, oldIrql);
    // After the flags: a wake completing now no longer arms again.
    if (extension->WaitWakeEnabled) {
        UdvDisarmWaitWake(extension);
    }
    UdvDisableInterface(extension);
    UdvAbortOpenPipes(DeviceObject);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return UdvPassDown(DeviceObject, Irp);
}

NTSTATUS UdvPnpRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    // Removed first, so that a wake completing now no longer arms again.
    const BOOLEAN surpriseRemoved = extension->SurpriseRemoved;
    UdvSetFlag(extension, &extension->Removed, TRUE);
    if (!surpriseRemoved) {
        UdvSetIoState(extension, UDV_IO_REMOVED);
        if (extension->WaitWakeEnabled) {
            UdvDisarmWaitWake(extension);
        }
        UdvDisableInterface(extension);
    }
    UdvAbortOpenPipes(DeviceObject);

    // This request's reference and the base reference; then every request
    // in flight has to finish before the configuration goes. Wait-wake
    // requests and their callbacks hold no reference and are waited for on
    // their own; only after the references are released, since a power-up
    // a wake callback made may be queued behind a power-down that drains them.
    // A power-down draining meanwhile does not count its own references:
    // the base reference stays until it has taken them back, or the count
    // could reach zero under it.
    UdvIoDecrement(DeviceObject);
    UdvWaitForPowerDown(DeviceObject);
    UdvIoDecrement(DeviceObject);
    UdvEndWaitWake(extension);
    UdvDrainRequests(DeviceObject, 0);
    UdvReleaseConfiguration(DeviceObject);

    PDEVICE_OBJECT lowerDevice = extension->LowerDeviceObject;
    IoSkipCurrentIrpStackLocation(Irp);
    const NTSTATUS status = IofCallDriver(lowerDevice, Irp);
    IoDetachDevice(lowerDevice);
    IoDeleteDevice(DeviceObject);
    return status;
}
