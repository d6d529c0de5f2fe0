/*
 * Implements a device queue with a Busy flag and a list of waiting entries, guarded by a spin
 * lock. Insert only queues an entry while the device is busy; when the device is idle it marks it
 * busy and lets the caller proceed. Remove pops the next entry, or clears Busy when none is
 * waiting. Insert and Remove require the caller to be exactly at DISPATCH_LEVEL. Removing one
 * specific entry is allowed at or below that level.
 */
#include "kernel/devicequeue.h"

#include "sim/machine.h"
#include "sim/verifier.h"

#include <string>

namespace {

void RequireDispatch(const char* routine)
{
    // The check is for exactly DISPATCH_LEVEL, not at most, because the lock is taken with the
    // AtDpcLevel variants, which do not raise IRQL.
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
        sim::Machine::Current().Checks().Fail(sim::rule::kDeviceQueueIrql,
                                              std::string(routine) + " needs the caller at DISPATCH_LEVEL");
    }
}

}  // namespace

void KeInitializeDeviceQueue(PKDEVICE_QUEUE DeviceQueue)
{
    DeviceQueue->Type = 0x14;
    DeviceQueue->Size = sizeof(KDEVICE_QUEUE);
    InitializeListHead(&DeviceQueue->DeviceListHead);
    KeInitializeSpinLock(&DeviceQueue->Lock);
    DeviceQueue->Busy = FALSE;
}

BOOLEAN KeInsertDeviceQueue(PKDEVICE_QUEUE DeviceQueue, PKDEVICE_QUEUE_ENTRY DeviceQueueEntry)
{
    RequireDispatch("KeInsertDeviceQueue");
    KeAcquireSpinLockAtDpcLevel(&DeviceQueue->Lock);
    BOOLEAN inserted = FALSE;
    // When the device is idle the entry is not queued and FALSE tells the caller to start it
    // directly; TRUE means it waits in the list.
    if (DeviceQueue->Busy) {
        InsertTailList(&DeviceQueue->DeviceListHead, &DeviceQueueEntry->DeviceListEntry);
        inserted = TRUE;
    } else {
        DeviceQueue->Busy = TRUE;
    }
    DeviceQueueEntry->Inserted = inserted;
    KeReleaseSpinLockFromDpcLevel(&DeviceQueue->Lock);
    return inserted;
}

PKDEVICE_QUEUE_ENTRY KeRemoveDeviceQueue(PKDEVICE_QUEUE DeviceQueue)
{
    RequireDispatch("KeRemoveDeviceQueue");
    KeAcquireSpinLockAtDpcLevel(&DeviceQueue->Lock);
    PKDEVICE_QUEUE_ENTRY entry = nullptr;
    // An empty list ends the busy period, so the next insert returns FALSE again.
    if (IsListEmpty(&DeviceQueue->DeviceListHead)) {
        DeviceQueue->Busy = FALSE;
    } else {
        entry = CONTAINING_RECORD(RemoveHeadList(&DeviceQueue->DeviceListHead), KDEVICE_QUEUE_ENTRY, DeviceListEntry);
        entry->Inserted = FALSE;
    }
    KeReleaseSpinLockFromDpcLevel(&DeviceQueue->Lock);
    return entry;
}

BOOLEAN KeRemoveEntryDeviceQueue(PKDEVICE_QUEUE DeviceQueue, PKDEVICE_QUEUE_ENTRY DeviceQueueEntry)
{
    sim::RequireIrqlAtMost("KeRemoveEntryDeviceQueue", DISPATCH_LEVEL);
    KIRQL irql;
    // KeAcquireSpinLock raises IRQL itself, which is why callers below DISPATCH_LEVEL are accepted
    // here.
    KeAcquireSpinLock(&DeviceQueue->Lock, &irql);
    const BOOLEAN wasInserted = DeviceQueueEntry->Inserted;
    // Inserted guards the unlink, so an entry already handed out by KeRemoveDeviceQueue, or never
    // queued, is left alone and FALSE is returned.
    if (wasInserted) {
        RemoveEntryList(&DeviceQueueEntry->DeviceListEntry);
        DeviceQueueEntry->Inserted = FALSE;
    }
    KeReleaseSpinLock(&DeviceQueue->Lock, irql);
    return wasInserted;
}
