// Synchronous forwarding: send a request down and wait for it to come back.
#include "udv_routines.h"

NTSTATUS UdvSignalEventCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(static_cast<PKEVENT>(Context), 0, FALSE);
    // The sender keeps the request and finishes it itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UdvSendAndWait(PDEVICE_OBJECT LowerDevice, PIRP Irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(Irp, UdvSignalEventCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IofCallDriver(LowerDevice, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS UdvForwardAndWait(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return UdvSendAndWait(UdvExtension(DeviceObject)->LowerDeviceObject, Irp);
}
