#include "kernel/workitem.h"

#include "kernel/irql.h"
#include "kernel/objects.h"
#include "kernel/pool.h"
#include "sim/pool_control.h"
#include "sim/driver_calls.h"
#include "sim/fault_injection.h"
#include "sim/machine.h"
#include "sim/verifier.h"
#include "sim/workqueue.h"

struct IO_WORKITEM {
    DEVICE_OBJECT* DeviceObject;
    BOOLEAN Queued;  // between IoQueueWorkItem and the start of its routine
};

using sim::Machine;

// Work items come from non-paged pool, charged to the driver's call site, so
// a leaked item shows in the pool report and allocation faults reach it.
__attribute__((noinline)) PIO_WORKITEM IoAllocateWorkItem(DEVICE_OBJECT* DeviceObject)
{
    sim::RequireIrqlAtMost("IoAllocateWorkItem", DISPATCH_LEVEL);
    const void* site = __builtin_return_address(0);
    if (sim::InjectedFailure(sim::FaultCall::AllocateWorkItem, site)) {
        return nullptr;
    }
    auto* item =
        static_cast<PIO_WORKITEM>(sim::AllocatePoolAt(NonPagedPool, sizeof(IO_WORKITEM), PoolTag("IoWk"), site));
    if (item != nullptr) {
        *item = IO_WORKITEM{DeviceObject, FALSE};
    }
    return item;
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    if (Machine::CurrentHalted()) {
        return;
    }
    sim::RequireIrqlAtMost("IoFreeWorkItem", DISPATCH_LEVEL);
    Machine::Current().Checks().Check(!IoWorkItem->Queued, sim::rule::kWorkItemFreedQueued,
                                      "IoFreeWorkItem on an item still queued");
    ExFreePool(IoWorkItem);
}

void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context)
{
    UNREFERENCED_PARAMETER(QueueType);  // one queue serves every type here
    sim::RequireIrqlAtMost("IoQueueWorkItem", DISPATCH_LEVEL);
    Machine& machine = Machine::Current();
    machine.Checks().Check(!IoWorkItem->Queued, sim::rule::kWorkItemQueuedTwice,
                           "IoQueueWorkItem on an item already queued");
    IoWorkItem->Queued = TRUE;
    machine.Checks().TrackArmed(IoWorkItem, "work item");
    // A queued item keeps its device object alive until the routine returns,
    // so a driver may delete the device while the item is still waiting.
    DEVICE_OBJECT* device = IoWorkItem->DeviceObject;
    if (device != nullptr) {
        ObReferenceObject(device);
    }
    machine.Work().Queue([&machine, IoWorkItem, WorkerRoutine, Context, device] {
        IoWorkItem->Queued = FALSE;
        machine.Checks().UntrackArmed(IoWorkItem);
        {
            sim::DriverCallScope inDriver(device != nullptr ? device->DriverObject : nullptr);
            WorkerRoutine(device, Context);
        }
        if (device != nullptr) {
            ObDereferenceObject(device);
        }
    });
    machine.SwitchPoint();
}
