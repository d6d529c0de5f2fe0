// The port's byte ring. Put and Get never allocate and copy in at most two
// blocks, so the receive completion, the DPCs and the transmit completion can
// use the ring at DISPATCH_LEVEL.
#include "vcom_ring.h"

#include <algorithm>
#include <cstring>

namespace {

// The position Count bytes after Index, wrapped into the storage.
ULONG VcomRingAdvance(ULONG Index, ULONG Count, ULONG Size)
{
    // Measured against the room left, so that no sum can pass 32 bits.
    const ULONG untilEnd = Size - Index;
    return Count >= untilEnd ? Count - untilEnd : Index + Count;
}

// Copies Length bytes out of the ring starting at Index, in queue order: the
// piece up to the end of the storage, then the rest from its start.
void VcomRingCopyOut(const VCOM_RING_BUFFER* Ring, ULONG Index, PUCHAR Destination, ULONG Length)
{
    const ULONG first = std::min(Length, Ring->Size - Index);
    std::memcpy(Destination, Ring->Data + Index, first);
    std::memcpy(Destination + first, Ring->Data, Length - first);
}

void VcomRingCopyIn(PVCOM_RING_BUFFER Ring, ULONG Index, const UCHAR* Source, ULONG Length)
{
    const ULONG first = std::min(Length, Ring->Size - Index);
    std::memcpy(Ring->Data + Index, Source, first);
    std::memcpy(Ring->Data, Source + first, Length - first);
}

void VcomRingEmpty(PVCOM_RING_BUFFER Ring)
{
    Ring->Count = 0;
    Ring->ReadIndex = 0;
    Ring->WriteIndex = 0;
}

}  // namespace

void VcomRingInitialize(PVCOM_RING_BUFFER Ring)
{
    KeInitializeSpinLock(&Ring->Lock);
    Ring->Size = 0;
    Ring->Data = NULL;
    VcomRingEmpty(Ring);
}

NTSTATUS VcomRingAllocate(PVCOM_RING_BUFFER Ring, ULONG Size)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Ring->Lock, &oldIrql);
    VcomRingEmpty(Ring);
    Ring->Data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, Size, VCOM_TAG_RING));
    Ring->Size = Ring->Data != NULL ? Size : 0;
    const NTSTATUS status = Ring->Data != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    KeReleaseSpinLock(&Ring->Lock, oldIrql);
    return status;
}

NTSTATUS VcomRingResize(PVCOM_RING_BUFFER Ring, ULONG NewSize)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Ring->Lock, &oldIrql);
    NTSTATUS status = STATUS_SUCCESS;
    if (NewSize < Ring->Size) {
        status = STATUS_INVALID_PARAMETER;
    } else if (NewSize > Ring->Size) {
        auto* storage = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, NewSize, VCOM_TAG_RING));
        if (storage == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // A ring without storage holds nothing, so this copies nothing.
            if (Ring->Data != NULL) {
                VcomRingCopyOut(Ring, Ring->ReadIndex, storage, Ring->Count);
                ExFreePoolWithTag(Ring->Data, VCOM_TAG_RING);
            }
            Ring->ReadIndex = 0;
            Ring->WriteIndex = Ring->Count;  // below NewSize: the ring grew
            Ring->Size = NewSize;
            Ring->Data = storage;
        }
    }
    KeReleaseSpinLock(&Ring->Lock, oldIrql);
    return status;
}

void VcomRingFree(PVCOM_RING_BUFFER Ring)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Ring->Lock, &oldIrql);
    PUCHAR storage = Ring->Data;
    Ring->Data = NULL;
    Ring->Size = 0;
    VcomRingEmpty(Ring);
    if (storage != NULL) {
        ExFreePoolWithTag(storage, VCOM_TAG_RING);
    }
    KeReleaseSpinLock(&Ring->Lock, oldIrql);
}

void VcomRingClear(PVCOM_RING_BUFFER Ring)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Ring->Lock, &oldIrql);
    VcomRingEmpty(Ring);
    KeReleaseSpinLock(&Ring->Lock, oldIrql);
}

ULONG VcomRingPut(PVCOM_RING_BUFFER Ring, const UCHAR* Source, ULONG Length)
{
    if (Length == 0) {
        return 0;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&Ring->Lock, &oldIrql);
    ULONG taken = 0;
    if (Ring->Data != NULL && Ring->Count < Ring->Size) {
        taken = std::min(Length, Ring->Size - Ring->Count);
        VcomRingCopyIn(Ring, Ring->WriteIndex, Source, taken);
        Ring->WriteIndex = VcomRingAdvance(Ring->WriteIndex, taken, Ring->Size);
        Ring->Count += taken;
    }
    KeReleaseSpinLock(&Ring->Lock, oldIrql);
    return taken;
}

ULONG VcomRingGet(PUCHAR Destination, PVCOM_RING_BUFFER Ring, ULONG Length)
{
    if (Length == 0) {
        return 0;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&Ring->Lock, &oldIrql);
    ULONG taken = 0;
    if (Ring->Data != NULL && Ring->Count != 0) {
        taken = std::min(Length, Ring->Count);
        VcomRingCopyOut(Ring, Ring->ReadIndex, Destination, taken);
        Ring->ReadIndex = VcomRingAdvance(Ring->ReadIndex, taken, Ring->Size);
        Ring->Count -= taken;
    }
    KeReleaseSpinLock(&Ring->Lock, oldIrql);
    return taken;
}

ULONG VcomRingFillPercent(const VCOM_RING_BUFFER* Ring)
{
    if (Ring->Size == 0) {
        return 0;
    }
    return static_cast<ULONG>(static_cast<ULONGLONG>(Ring->Count) * 100 / Ring->Size);
}
