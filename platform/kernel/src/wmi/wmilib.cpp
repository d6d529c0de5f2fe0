// The WMI library: decodes IRP_MJ_SYSTEM_CONTROL requests for a provider and
// writes their WNODE replies.
#include "kernel/wmilib.h"

#include "kernel/status.h"
#include "sim/verifier.h"

NTSTATUS WmiSystemControl(PWMILIB_CONTEXT WmiLibInfo, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                          PSYSCTL_IRP_DISPOSITION IrpDisposition)
{
    UNREFERENCED_PARAMETER(WmiLibInfo);
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    *IrpDisposition = IrpForward;
    sim::NotImplemented("WmiSystemControl");
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS WmiCompleteRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status, ULONG BufferUsed,
                            CCHAR PriorityBoost)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(BufferUsed);
    UNREFERENCED_PARAMETER(PriorityBoost);
    sim::NotImplemented("WmiCompleteRequest");
    return Status;
}
