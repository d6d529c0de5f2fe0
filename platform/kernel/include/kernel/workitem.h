// Work items: deferred work run at PASSIVE_LEVEL on a system worker thread.
#pragma once

#include "kernel/basetypes.h"

struct DEVICE_OBJECT;

enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 };

using PIO_WORKITEM_ROUTINE = void (*)(DEVICE_OBJECT* DeviceObject, PVOID Context);

// Opaque to drivers: allocated by IoAllocateWorkItem, freed by IoFreeWorkItem.
struct IO_WORKITEM;
using PIO_WORKITEM = IO_WORKITEM*;

PIO_WORKITEM IoAllocateWorkItem(DEVICE_OBJECT* DeviceObject);
void IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
// The routine receives the device object the item was allocated for. An item
// may be queued again once its routine has begun, not before.
void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context);
