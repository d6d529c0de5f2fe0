// Device queues: a busy flag and a FIFO of entries, for drivers that start one
// request at a time and queue the rest.
#pragma once

#include "kernel/basetypes.h"
#include "kernel/list.h"
#include "kernel/sync.h"

struct KDEVICE_QUEUE {
    CSHORT Type;
    CSHORT Size;
    LIST_ENTRY DeviceListHead;
    KSPIN_LOCK Lock;
    BOOLEAN Busy;
};
using PKDEVICE_QUEUE = KDEVICE_QUEUE*;

struct KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
    ULONG SortKey;
    BOOLEAN Inserted;
};
using PKDEVICE_QUEUE_ENTRY = KDEVICE_QUEUE_ENTRY*;

void KeInitializeDeviceQueue(PKDEVICE_QUEUE DeviceQueue);
// Returns FALSE (and marks the queue busy) when the queue was idle: the caller
// starts the entry's work itself. Returns TRUE when the entry was queued.
BOOLEAN KeInsertDeviceQueue(PKDEVICE_QUEUE DeviceQueue, PKDEVICE_QUEUE_ENTRY DeviceQueueEntry);
// The next entry, or NULL (and the queue no longer busy) when there is none.
PKDEVICE_QUEUE_ENTRY KeRemoveDeviceQueue(PKDEVICE_QUEUE DeviceQueue);
BOOLEAN KeRemoveEntryDeviceQueue(PKDEVICE_QUEUE DeviceQueue, PKDEVICE_QUEUE_ENTRY DeviceQueueEntry);
