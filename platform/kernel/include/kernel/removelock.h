// Remove locks: a count of work in progress on a device that removal waits to
// drain. Acquisitions carry a tag; releases must name an outstanding one.
#pragma once

#include "kernel/basetypes.h"
#include "kernel/dispatcher.h"

struct IO_REMOVE_LOCK {
    BOOLEAN Removed;
    LONG IoCount;  // 1 (the lock's own bias) plus one per outstanding acquisition
    KEVENT RemoveEvent;
    ULONG AllocateTag;
};
using PIO_REMOVE_LOCK = IO_REMOVE_LOCK*;

void IoInitializeRemoveLock(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes, ULONG HighWatermark);
// STATUS_DELETE_PENDING once IoReleaseRemoveLockAndWait has begun.
NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);
void IoReleaseRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);
// Releases the caller's own acquisition, refuses new ones and waits until every
// outstanding one is released.
void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);
