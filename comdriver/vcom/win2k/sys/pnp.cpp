// Plug and Play requests: every request passes on to the device below; at
// removal the port undoes AddDevice around passing the request on.
#include "vcom_routines.h"

namespace {

void VcomSetPnpState(PVCOM_DEVICE_EXTENSION Extension, VCOM_PNP_STATE State)
{
    Extension->PreviousPnpState = Extension->PnpState;
    Extension->PnpState = State;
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
    case IRP_MN_REMOVE_DEVICE:
        return VcomPnpRemove(DeviceObject, Irp);
    default:
        return VcomPassThrough(DeviceObject, Irp);
    }
}

NTSTATUS VcomShutdownPort(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    VcomRingFree(&extension->RxRing);
    VcomRingFree(&extension->TxRing);
    return STATUS_SUCCESS;
}
