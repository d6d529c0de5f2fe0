// The drain before the device leaves a working state: pipe traffic is
// closed at once, then a worker at PASSIVE_LEVEL aborts every pipe and waits
// until no request is in flight before the device request goes down.
#include "udv_routines.h"

namespace {

struct UDV_POWER_DOWN_CONTEXT {
    PDEVICE_OBJECT DeviceObject;
    PIRP Irp;  // the device request, marked pending
    PIO_WORKITEM WorkItem;
};
using PUDV_POWER_DOWN_CONTEXT = UDV_POWER_DOWN_CONTEXT*;

void UdvPowerDownWorker(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    auto* work = static_cast<PUDV_POWER_DOWN_CONTEXT>(Context);
    PIRP irp = work->Irp;
    IoFreeWorkItem(work->WorkItem);
    ExFreePoolWithTag(work, UDV_POOL_TAG);

    // The drain does not wait for the device request's own reference, nor
    // for those of the parties waiting for a device request of this driver
    // (the one that asked for this request among them): they wait for this
    // request or behind it (power_askers.cpp).
    UdvReleasePowerDownReferences(DeviceObject);
    // Every pipe, open or not: a handle may have been closed with a transfer
    // still on its pipe. A transfer admitted just before IoState closed may
    // reach the bus after this abort; the drain aborts again until it ends.
    UdvAbortAllPipes(DeviceObject);
    UdvDrainRequests(DeviceObject, 1);
    UdvRetakePowerDownReferences(DeviceObject);
    // The request's references are counted again: a stop or a removal
    // waiting for the drain may go on.
    KeSetEvent(&UdvExtension(DeviceObject)->PowerDownIdle, 0, FALSE);

    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, UdvDevicePowerComplete, UdvExtension(DeviceObject), TRUE, TRUE, TRUE);
    PoCallDriver(UdvExtension(DeviceObject)->LowerDeviceObject, irp);
}

}  // namespace

NTSTATUS UdvBeginPowerDown(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // From now on pipe transfers are refused with STATUS_POWER_STATE_INVALID.
    // It stays closed if the power-down cannot go on: only a set to D0 opens it.
    UdvExtension(DeviceObject)->IoState = UDV_IO_NOT_READY;
    auto* work = static_cast<PUDV_POWER_DOWN_CONTEXT>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(UDV_POWER_DOWN_CONTEXT), UDV_POOL_TAG));
    PIO_WORKITEM item = work != NULL ? IoAllocateWorkItem(DeviceObject) : NULL;
    if (item == NULL) {
        if (work != NULL) {
            ExFreePoolWithTag(work, UDV_POOL_TAG);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    work->DeviceObject = DeviceObject;
    work->Irp = Irp;
    work->WorkItem = item;
    KeClearEvent(&UdvExtension(DeviceObject)->PowerDownIdle);
    IoMarkIrpPending(Irp);
    IoQueueWorkItem(item, UdvPowerDownWorker, DelayedWorkQueue, work);
    return STATUS_PENDING;
}
