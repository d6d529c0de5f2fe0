// One asynchronous read on a pipe of the device below, as the receive
// engine and the status poller issue them from their chains.
#include "vcom_routines.h"

NTSTATUS VcomSubmitPipeRead(PDEVICE_OBJECT DeviceObject, PUCHAR Buffer, ULONG Length, PVCOM_PIPE Pipe,
                            PIO_COMPLETION_ROUTINE CompletionRoutine, PKEVENT StoppedEvent)
{
    PDEVICE_OBJECT lower = VcomExtension(DeviceObject)->LowerDeviceObject;
    // A pipe without a name is bound to nothing below.
    if (Buffer == NULL || Length == 0 || Pipe == NULL || Pipe->Name[0] == 0) {
        KeSetEvent(StoppedEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_INVALID_PARAMETER;
    }
    LARGE_INTEGER offset;
    offset.QuadPart = 0;
    // zevusbdv takes reads by direct I/O: the request carries a locked MDL
    // over Buffer, which the completion routine unlocks and frees.
    PIRP irp = IoBuildAsynchronousFsdRequest(IRP_MJ_READ, lower, Buffer, Length, &offset, NULL);
    if (irp == NULL) {
        KeSetEvent(StoppedEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->FileObject = &Pipe->FileObject;
    IoSetCompletionRoutine(irp, CompletionRoutine, DeviceObject, TRUE, TRUE, TRUE);
    // The lower driver owns the request until the completion routine runs.
    return IoCallDriver(lower, irp);
}

void VcomFreePipeRead(PIRP Irp)
{
    PMDL mdl = Irp->MdlAddress;
    if (mdl != NULL) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        Irp->MdlAddress = NULL;
    }
    IoFreeIrp(Irp);
}
