// Plug and Play requests: the port's state through start, stop and removal.
// The port names itself once the device below has started, and at removal
// waits for its handle to close before it undoes its names and AddDevice.
// No query is refused; what an open port does across each one is told
// where it is handled.
#include "vcom_routines.h"

namespace {

void VcomSetPnpState(PVCOM_DEVICE_EXTENSION Extension, VCOM_PNP_STATE State)
{
    Extension->PreviousPnpState = Extension->PnpState;
    Extension->PnpState = State;
}

void VcomRestorePnpState(PVCOM_DEVICE_EXTENSION Extension, VCOM_PNP_STATE From)
{
    if (Extension->PnpState == From) {
        Extension->PnpState = Extension->PreviousPnpState;
    }
}

BOOLEAN VcomPortIsOpen(PVCOM_DEVICE_EXTENSION Extension)
{
    return Extension->OpenCount != 0;
}

NTSTATUS VcomPassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return VcomPassThrough(DeviceObject, Irp);
}

// Sends the request down and waits until the drivers below have finished
// it; the request comes back here to be completed. Its final status.
NTSTATUS VcomForwardAndWait(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, VcomSignalCompletion, &event, TRUE, TRUE, TRUE);
    const NTSTATUS status = IoCallDriver(VcomExtension(DeviceObject)->LowerDeviceObject, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }
    return NT_SUCCESS(status) ? Irp->IoStatus.Status : status;
}

NTSTATUS VcomCompletePnp(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// A handle that stayed open across a stop: zevusbdv has made its pipe
// records again and no longer knows the port's file objects, so the pipes
// are bound afresh, the device, which the stop may have reset, is told its
// settings again, and the engines start on the new bindings.
void VcomRebindOpenPort(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    PVCOM_PIPE pipes[] = {&extension->TxPipe, &extension->RxPipe, &extension->StatusPipe};
    VcomLockPort(DeviceObject);
    VcomStopAllEngines(DeviceObject);
    for (PVCOM_PIPE pipe : pipes) {
        if (pipe != &extension->StatusPipe || (extension->EndPointCaps != 0 && extension->CtlPollPeriod >= 0)) {
            VcomOpenClosePipe(DeviceObject, &pipe->FileObject, FALSE);
            VcomOpenClosePipe(DeviceObject, &pipe->FileObject, TRUE);
        }
    }
    VcomSendPortEnable(DeviceObject, TRUE);
    VcomSendModemControl(DeviceObject);
    VcomApplyLineSettings(DeviceObject);
    VcomRestartEngines(DeviceObject);
    VcomUnlockPort(DeviceObject);
}

// The device below starts first: the port's names point at a device that
// works.
NTSTATUS VcomPnpStart(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    NTSTATUS status = VcomForwardAndWait(DeviceObject, Irp);
    if (!NT_SUCCESS(status)) {
        return VcomCompletePnp(Irp, status);
    }
    VcomSetPnpState(extension, Started);
    status = VcomCreatePortNames(DeviceObject);
    if (NT_SUCCESS(status)) {
        extension->PowerState = VcomPowerWorking;
        if (VcomPortIsOpen(extension)) {
            VcomRebindOpenPort(DeviceObject);
        }
    }
    return VcomCompletePnp(Irp, status);
}

// zevusbdv waits at a query-remove until nothing of any client is in
// flight, without aborting anything: the port's receive and status reads
// would stay pending until the device sent something, and a write held by
// a device that takes no data would stay below. So the open port's engines
// stop first, and start again if the removal is cancelled.
NTSTATUS VcomPnpQueryRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    VcomSetPnpState(extension, RemovePending);
    if (VcomPortIsOpen(extension) && !extension->EnginesHeldForQuery) {
        VcomLockPort(DeviceObject);
        // Set first: from now on neither a read nor a power-up starts an
        // engine that the query would then wait for.
        extension->EnginesHeldForQuery = TRUE;
        VcomStopAllEngines(DeviceObject);
        VcomUnlockPort(DeviceObject);
    }
    return VcomPassDown(DeviceObject, Irp);
}

// The device below admits transfers again only once it has seen the cancel,
// so the engines restart on the way back up.
NTSTATUS VcomPnpCancelRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    VcomRestorePnpState(extension, RemovePending);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS status = VcomForwardAndWait(DeviceObject, Irp);
    if (extension->EnginesHeldForQuery) {
        VcomLockPort(DeviceObject);
        extension->EnginesHeldForQuery = FALSE;
        if (VcomPortIsOpen(extension)) {
            VcomRestartEngines(DeviceObject);
        }
        VcomUnlockPort(DeviceObject);
    }
    return VcomCompletePnp(Irp, status);
}

// While a stop is being considered zevusbdv refuses new transfers: the
// receive and status chains end at their next read and a write fails. The
// cancel starts them again once the device below admits transfers.
NTSTATUS VcomPnpCancelStop(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    VcomRestorePnpState(extension, Stopped);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS status = VcomForwardAndWait(DeviceObject, Irp);
    if (VcomPortIsOpen(extension)) {
        VcomLockPort(DeviceObject);
        VcomRestartEngines(DeviceObject);
        VcomUnlockPort(DeviceObject);
    }
    return VcomCompletePnp(Irp, status);
}

// After the remove lock has drained nothing else of the port runs; the
// request itself is the last thing the port sends down.
NTSTATUS VcomPnpRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (!extension->Removed) {
        extension->Removed = TRUE;
        extension->CommStatus.Errors = 0;
        // Releases AddDevice's acquisition and waits for every other.
        IoReleaseRemoveLockAndWait(&extension->RemoveLock, NULL);
    }
    VcomWmiDeregister(extension);
    VcomShutdownPort(DeviceObject);
    PDEVICE_OBJECT lower = extension->LowerDeviceObject;
    IoSkipCurrentIrpStackLocation(Irp);
    const NTSTATUS status = IoCallDriver(lower, Irp);
    VcomSetPnpState(extension, Deleted);
    VcomDeletePortDevice(DeviceObject);
    return status;
}

}  // namespace

NTSTATUS VcomPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return VcomPnpStart(DeviceObject, Irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return VcomPnpQueryRemove(DeviceObject, Irp);
    case IRP_MN_REMOVE_DEVICE:
        return VcomPnpRemove(DeviceObject, Irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return VcomPnpCancelRemove(DeviceObject, Irp);
    case IRP_MN_STOP_DEVICE:
        VcomSetPnpState(extension, Stopped);
        extension->CommStatus.Errors = 0;
        return VcomPassDown(DeviceObject, Irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        VcomSetPnpState(extension, Stopped);
        return VcomPassDown(DeviceObject, Irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
        return VcomPnpCancelStop(DeviceObject, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        extension->CommStatus.Errors = 0;
        VcomSetPnpState(extension, SurpriseRemovePending);
        extension->SurpriseRemoved = TRUE;
        // Nothing will arrive from a device that is gone: a read waiting to
        // be filled and a wait for events would hold the application until
        // it closed the handle, never told why. New ones are refused now.
        VcomPurgeReads(DeviceObject);
        VcomCompletePendingWait(DeviceObject);
        return VcomPassDown(DeviceObject, Irp);
    default:
        return VcomPassThrough(DeviceObject, Irp);
    }
}

NTSTATUS VcomShutdownPort(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    // The handle is closed by now: these find the engines at rest and
    // nothing pending, unless the close never came.
    const NTSTATUS status = VcomStopEngines(DeviceObject);
    VcomPurgeReads(DeviceObject);
    VcomStopTransmit(DeviceObject);
    VcomPurgeWrites(DeviceObject);
    VcomCompletePendingWait(DeviceObject);
    VcomFreeRxRing(DeviceObject);
    VcomFreeTxRing(DeviceObject);
    if (extension->DosName.Buffer != NULL) {
        VcomDeletePortNames(DeviceObject);
    }
    return status;
}
