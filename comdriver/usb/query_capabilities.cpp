// IRP_MN_QUERY_CAPABILITIES: the device may be surprise-removed, and the
// capabilities the lower drivers report are kept for power policy.
#include "udv_routines.h"

#include <cstring>

NTSTATUS UdvHandleQueryCapabilities(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_CAPABILITIES capabilities = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (capabilities->Version < 1 || capabilities->Size < sizeof(DEVICE_CAPABILITIES)) {
        return STATUS_UNSUCCESSFUL;
    }
    capabilities->SurpriseRemovalOK = 1;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS status = UdvForwardAndWait(DeviceObject, Irp);
    if (NT_SUCCESS(status)) {
        std::memcpy(&UdvExtension(DeviceObject)->DeviceCapabilities, capabilities, sizeof(DEVICE_CAPABILITIES));
        // The lower drivers may have cleared it.
        capabilities->SurpriseRemovalOK = 1;
    }
    return status;
}
