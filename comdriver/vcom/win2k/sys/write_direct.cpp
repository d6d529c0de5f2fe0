// The direct transmit mode: each write request is itself passed down to the
// transmit pipe, one at a time.
#include "vcom_routines.h"

// The write total time-out. No write is ever current yet, so nothing arms
// WriteTotalTimer and this routine has nothing to time out.
void VcomWriteTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(DeferredContext);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
}

// The write entry of the direct mode. The transmit path is not built yet:
// a write is refused as not implemented rather than taken for sent.
NTSTATUS VcomWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    Irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_NOT_IMPLEMENTED;
}
