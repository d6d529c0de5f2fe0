/*
 * Counts outstanding I/O against a removable object and lets removal wait until that count drains.
 * The count starts at one, a bias owned by the lock itself. Each successful acquire adds one, and
 * each release takes one away. IoReleaseRemoveLockAndWait marks the lock removed, so later
 * acquires fail, then drops both the bias and the caller's own hold. It then blocks on
 * RemoveEvent, which DropCount sets when the count reaches zero. A per-lock multiset of tags lets
 * each release be checked against an acquisition made with the same tag.
 */
#include "kernel/removelock.h"

#include "kernel/status.h"
#include "kernel/sync.h"
#include "sim/machine.h"
#include "sim/verifier.h"

#include <map>
#include <set>

using sim::Machine;

namespace {

// Outstanding acquisitions by tag, per lock, so a release that names a tag
// nobody acquired is caught where it happens.
struct RemoveLockTags {
    explicit RemoveLockTags(Machine&) {}
    // A multiset, so a tag acquired twice needs two releases; operator[] creates an empty set the
    // first time a lock is seen.
    std::map<PIO_REMOVE_LOCK, std::multiset<PVOID>> byLock;
};

void ForgetTag(Machine& machine, PIO_REMOVE_LOCK lock, PVOID tag)
{
    auto& tags = machine.Service<RemoveLockTags>().byLock[lock];
    auto found = tags.find(tag);
    machine.Checks().Check(found != tags.end(), sim::rule::kRemoveLockTag,
                           "a remove lock released with a tag that holds no acquisition");
    // erase by iterator removes one occurrence, leaving any other acquisitions under the same tag.
    tags.erase(found);
}

void DropCount(Machine& machine, PIO_REMOVE_LOCK lock)
{
    const LONG count = InterlockedDecrement(&lock->IoCount);
    machine.Checks().Check(count >= 0, sim::rule::kRemoveLockReleased, "a remove lock released more than acquired");
    // Zero can only be reached once the bias has been dropped, which happens in
    // IoReleaseRemoveLockAndWait; from then on the notification event stays set.
    if (count == 0) {
        KeSetEvent(&lock->RemoveEvent, 0, FALSE);
    }
}

}  // namespace

void IoInitializeRemoveLock(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes, ULONG HighWatermark)
{
    UNREFERENCED_PARAMETER(MaxLockedMinutes);
    UNREFERENCED_PARAMETER(HighWatermark);
    Lock->Removed = FALSE;
    // The initial 1 is the bias that keeps the count above zero until removal starts.
    Lock->IoCount = 1;
    Lock->AllocateTag = AllocateTag;
    KeInitializeEvent(&Lock->RemoveEvent, NotificationEvent, FALSE);
    // Drops tags left over from an earlier lock that used the same address.
    Machine::Current().Service<RemoveLockTags>().byLock.erase(Lock);
}

NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag)
{
    sim::RequireIrqlAtMost("IoAcquireRemoveLock", DISPATCH_LEVEL);
    Machine& machine = Machine::Current();
    // The count is raised before Removed is read, so a removal that is already draining sees this
    // hold; if the lock is removed, DropCount undoes the raise and may set the event.
    InterlockedIncrement(&RemoveLock->IoCount);
    if (RemoveLock->Removed) {
        DropCount(machine, RemoveLock);
        return STATUS_DELETE_PENDING;
    }
    machine.Service<RemoveLockTags>().byLock[RemoveLock].insert(Tag);
    return STATUS_SUCCESS;
}

void IoReleaseRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag)
{
    sim::RequireIrqlAtMost("IoReleaseRemoveLock", DISPATCH_LEVEL);
    Machine& machine = Machine::Current();
    ForgetTag(machine, RemoveLock, Tag);
    DropCount(machine, RemoveLock);
}

void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK RemoveLock, PVOID Tag)
{
    sim::RequireIrqlAtMost("IoReleaseRemoveLockAndWait", PASSIVE_LEVEL);
    Machine& machine = Machine::Current();
    // For example, with one acquisition under tag A the count is 2: dropping the bias makes it 1,
    // and releasing A makes it 0 and sets the event, so the wait returns at once.
    RemoveLock->Removed = TRUE;
    DropCount(machine, RemoveLock);  // the lock's own bias
    IoReleaseRemoveLock(RemoveLock, Tag);
    KeWaitForSingleObject(&RemoveLock->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}
