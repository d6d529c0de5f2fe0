// Plug and Play requests: every request passes on to the device below; at
// start the port names itself once the device below has started; at
// removal the port undoes its names and AddDevice around passing the
// request on.
#include "vcom_routines.h"

namespace {

void VcomSetPnpState(PVCOM_DEVICE_EXTENSION Extension, VCOM_PNP_STATE State)
{
    Extension->PreviousPnpState = Extension->PnpState;
    Extension->PnpState = State;
}

// The device below starts first: the port's names point at a device that
// works. The request comes back here to be completed once they are made.
NTSTATUS VcomPnpStart(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, VcomSignalCompletion, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(extension->LowerDeviceObject, Irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }
    NTSTATUS status = Irp->IoStatus.Status;
    if (NT_SUCCESS(status)) {
        status = VcomCreatePortNames(DeviceObject);
    }
    if (NT_SUCCESS(status)) {
        VcomSetPnpState(extension, Started);
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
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
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return VcomPnpStart(DeviceObject, Irp);
    case IRP_MN_REMOVE_DEVICE:
        return VcomPnpRemove(DeviceObject, Irp);
    default:
        return VcomPassThrough(DeviceObject, Irp);
    }
}

NTSTATUS VcomShutdownPort(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    VcomDeletePortNames(DeviceObject);
    VcomRingFree(&extension->RxRing);
    VcomRingFree(&extension->TxRing);
    return STATUS_SUCCESS;
}
