// Sending one WMI request and waiting for it.
#include "wmi_send.h"

#include "kernel/dispatcher.h"
#include "kernel/status.h"
#include "kernel/wmi.h"

namespace sim {
namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here and leaves the IRP to
// SendWmiRequest, which reads its IoStatus and then frees it with IoFreeIrp.
NTSTATUS SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

WmiCompletion SendWmiRequest(PDEVICE_OBJECT device, UCHAR minor, const GUID* guid, WnodeBuffer& buffer)
{
    // The request starts at the top of the provider's stack; the reference taken here is dropped
    // on both return paths.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return {STATUS_INSUFFICIENT_RESOURCES, 0};
    }
    // A driver that passes the request on without a provider below answers
    // with what it found.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
    next->MinorFunction = minor;
    // ProviderId names the provider's own device, not the top one, and WmiSystemControl forwards
    // the IRP down until it reaches the device it names.
    next->Parameters.WMI.ProviderId = IoWMIDeviceObjectToProviderId(device);
    next->Parameters.WMI.DataPath = const_cast<GUID*>(guid);
    next->Parameters.WMI.BufferSize = buffer.Size();
    next->Parameters.WMI.Buffer = buffer.Bytes();
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalAndKeep, &done, TRUE, TRUE, TRUE);
    // The event is waited on only when the IRP is pending; any other return takes IoStatus as it
    // stands.
    if (IoCallDriver(top, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    const WmiCompletion completion{irp->IoStatus.Status, irp->IoStatus.Information};
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return completion;
}

}  // namespace sim
