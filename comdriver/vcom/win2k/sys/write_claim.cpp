// How the direct mode's current write is taken back from below: the write
// time-out and the purge claim it, cancel it below, and learn from
// CurrentWriteState whether they or its completion routine complete it.
// Exactly one of them does, whatever the interleaving: the claim moves the
// state only from VCOM_WRITE_SENT, so a write whose completion has already
// begun (VCOM_WRITE_DONE) or that another claimer holds is left alone.
#include "vcom_routines.h"

namespace {

// With WriteQueueLock held, so that the write cannot be completed and
// replaced meanwhile: the current write if it is below and now claimed,
// else NULL. Its completion routine will not complete a claimed write.
PIRP VcomClaimCurrentWrite(PVCOM_DEVICE_EXTENSION Extension)
{
    PIRP irp = Extension->CurrentWrite;
    if (irp == NULL ||
        InterlockedCompareExchange(&Extension->CurrentWriteState, VCOM_WRITE_CLAIMED, VCOM_WRITE_SENT) !=
            VCOM_WRITE_SENT) {
        return NULL;
    }
    return irp;
}

// Cancels a claimed write below; TRUE when its completion routine ran
// meanwhile and left the write to the claimer. Otherwise the completion
// routine completes it when it comes.
BOOLEAN VcomCancelClaimedWrite(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp)
{
    IoCancelIrp(Irp);
    return InterlockedExchange(&Extension->CurrentWriteState, VCOM_WRITE_CANCEL_ISSUED) == VCOM_WRITE_DONE;
}

BOOLEAN VcomEnterClaim(PVCOM_DEVICE_EXTENSION Extension)
{
    return InterlockedExchange(&Extension->CurrentWriteClaim, VCOM_WRITE_CLAIMED) == 0;
}

void VcomLeaveClaim(PVCOM_DEVICE_EXTENSION Extension)
{
    InterlockedExchange(&Extension->CurrentWriteClaim, 0);
}

}  // namespace

void VcomWriteTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    auto extension = static_cast<PVCOM_DEVICE_EXTENSION>(DeferredContext);
    if (!VcomEnterClaim(extension)) {
        // A purge is taking the write back already.
        return;
    }
    KeAcquireSpinLockAtDpcLevel(&extension->WriteQueueLock);
    PIRP irp = VcomTakeWriteTimeout(extension) ? VcomClaimCurrentWrite(extension) : NULL;
    KeReleaseSpinLockFromDpcLevel(&extension->WriteQueueLock);
    const BOOLEAN ours = irp != NULL && VcomCancelClaimedWrite(extension, irp);
    VcomLeaveClaim(extension);
    if (ours) {
        // The bytes its data transfer moved, not the zero-length packet's 0.
        VcomFinishCurrentWrite(extension, irp, STATUS_TIMEOUT, extension->CurrentWriteDone);
    }
}

void VcomPurgeCurrentWrite(PVCOM_DEVICE_EXTENSION Extension)
{
    if (!VcomEnterClaim(Extension)) {
        // The write time-out is completing it.
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Extension->WriteQueueLock, &irql);
    PIRP irp = VcomClaimCurrentWrite(Extension);
    KeReleaseSpinLock(&Extension->WriteQueueLock, irql);
    const BOOLEAN ours = irp != NULL && VcomCancelClaimedWrite(Extension, irp);
    VcomLeaveClaim(Extension);
    if (ours) {
        VcomFinishCurrentWrite(Extension, irp, STATUS_CANCELLED, 0);
    }
}
