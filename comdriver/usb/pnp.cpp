// Plug and Play: the dispatcher, start, and the stop requests.
#include "udv_routines.h"

namespace {

// Resets the wait-wake fields and arms wake-up if the configuration
// announces it. A request of an earlier start may still be on its way out;
// the fields are reset only once it has gone, so that its completion cannot
// take the new request for its own.
void UdvStartWaitWake(PUDV_DEVICE_EXTENSION Extension)
{
    UdvEndWaitWake(Extension);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Extension->WaitWakeIrp), NULL);
    InterlockedExchange(&Extension->WaitWakeCompletionGate, 0);
    InterlockedExchange(&Extension->WaitWakeOutstanding, 0);
    if (Extension->WaitWakeEnabled) {
        UdvArmWaitWake(Extension);
    }
}

// A start that finds a configuration (a second start, or one after a start
// that failed half-way) releases it first, once nothing can be using it.
void UdvDiscardEarlierConfiguration(PDEVICE_OBJECT DeviceObject)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    if (extension->Configuration == NULL) {
        return;
    }
    if (extension->DeviceStarted) {
        UdvSetFlag(extension, &extension->DeviceStarted, FALSE);
        UdvAbortOpenPipes(DeviceObject);
        UdvIoDecrement(DeviceObject);
        UdvDrainRequests(DeviceObject, 1);
        UdvWaitForPowerDown(DeviceObject);
        UdvIoIncrement(DeviceObject);
    }
    UdvReleaseConfiguration(DeviceObject);
}

NTSTATUS UdvPnpStart(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    // The lower drivers start the device first.
    NTSTATUS status = UdvForwardAndWait(DeviceObject, Irp);
    if (NT_SUCCESS(status)) {
        UdvDiscardEarlierConfiguration(DeviceObject);
        status = UdvStartDevice(DeviceObject);
    }
    if (NT_SUCCESS(status)) {
        KIRQL oldIrql;
        KeAcquireSpinLock(&extension->StateLock, &oldIrql);
        extension->DeviceStarted = TRUE;
        extension->IoState = UDV_IO_READY;
        KeReleaseSpinLock(&extension->StateLock, oldIrql);
        UdvStartWaitWake(extension);
    }
    return UdvFinish(DeviceObject, Irp, status);
}

NTSTATUS UdvPnpQueryStop(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    if (extension->DeviceStarted) {
        // Requests in flight run on; new ones are refused from now on.
        UdvSetFlag(extension, &extension->QueryStopPending, TRUE);
    }
    return UdvPassDown(DeviceObject, Irp);
}

NTSTATUS UdvPnpCancelStop(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    if (!extension->DeviceStarted) {
        return UdvPassDown(DeviceObject, Irp);
    }
    const NTSTATUS status = UdvForwardAndWait(DeviceObject, Irp);
    if (NT_SUCCESS(status)) {
        KIRQL oldIrql;
        KeAcquireSpinLock(&extension->StateLock, &oldIrql);
        extension->QueryStopPending = FALSE;
        extension->IoState = UDV_IO_READY;
        KeReleaseSpinLock(&extension->StateLock, oldIrql);
        // A wake that completed while the stop was considered did not arm
        // again; the device stays, so it does now.
        UdvRearmWaitWake(extension);
    }
    Irp->IoStatus.Information = 0;
    return UdvFinish(DeviceObject, Irp, status);
}

NTSTATUS UdvPnpStop(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    // No request may be admitted while the pipe records are released.
    KIRQL oldIrql;
    KeAcquireSpinLock(&extension->StateLock, &oldIrql);
    const BOOLEAN wasStarted = extension->DeviceStarted;
    extension->QueryStopPending = FALSE;
    extension->DeviceStarted = FALSE;
    KeReleaseSpinLock(&extension->StateLock, oldIrql);
    // After the flags: a wake completing now no longer arms again.
    if (extension->WaitWakeEnabled) {
        UdvDisarmWaitWake(extension);
    }

    // Transfers in flight hold pipe records; they are ended and waited for
    // before the records go. This request's own reference stays.
    // A power-down draining meanwhile aborts the pipes from those records
    // too; it ends with the same drain, and is waited for before they go.
    UdvAbortOpenPipes(DeviceObject);
    UdvIoDecrement(DeviceObject);
    UdvDrainRequests(DeviceObject, 1);
    UdvWaitForPowerDown(DeviceObject);
    UdvIoIncrement(DeviceObject);

    const NTSTATUS status = UdvDeconfigure(DeviceObject);
    if (!NT_SUCCESS(status)) {
        // The configuration is gone all the same; the device admits requests
        // again, and they find no pipe table.
        UdvSetFlag(extension, &extension->DeviceStarted, wasStarted);
        return UdvFinish(DeviceObject, Irp, status);
    }
    return UdvPassDown(DeviceObject, Irp);
}

}  // namespace

NTSTATUS UdvDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return UdvPnpStart(DeviceObject, Irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        return UdvPnpQueryStop(DeviceObject, Irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
        return UdvPnpCancelStop(DeviceObject, Irp);
    case IRP_MN_STOP_DEVICE:
        return UdvPnpStop(DeviceObject, Irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return UdvPnpQueryRemove(DeviceObject, Irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return UdvPnpCancelRemove(DeviceObject, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        return UdvPnpSurpriseRemoval(DeviceObject, Irp);
    case IRP_MN_REMOVE_DEVICE:
        return UdvPnpRemove(DeviceObject, Irp);
    case IRP_MN_QUERY_CAPABILITIES: {
        const NTSTATUS status = UdvHandleQueryCapabilities(DeviceObject, Irp);
        Irp->IoStatus.Information = 0;
        return UdvFinish(DeviceObject, Irp, status);
    }
    default:
        return UdvPassDown(DeviceObject, Irp);
    }
}

NTSTATUS UdvPassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    const NTSTATUS status = IofCallDriver(UdvExtension(DeviceObject)->LowerDeviceObject, Irp);
    UdvIoDecrement(DeviceObject);
    return status;
}

NTSTATUS UdvFinish(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    UdvIoDecrement(DeviceObject);
    return Status;
}
