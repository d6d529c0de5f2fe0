// The port's byte ring: a fixed-capacity queue with wrap-around and a spin
// lock of its own. Each port holds two, the receive ring and the transmit
// ring; the port's device extension owns them, and each ring owns its
// storage.
#pragma once

#include "kernel/wdm.h"

// Tag of every ring's storage.
constexpr ULONG VCOM_TAG_RING = PoolTag("circ");

struct VCOM_RING_BUFFER {
    // Guards every field below and the content. Always the innermost lock:
    // callers may hold the cancel spin lock or the write-queue lock when they
    // call a ring operation, and nothing is acquired while it is held.
    KSPIN_LOCK Lock;
    // Capacity of Data in bytes; 0 when there is no storage.
    ULONG Size;
    // Bytes held, 0 <= Count <= Size. Other concerns read Count and Size
    // directly and take Lock when they need a consistent pair.
    ULONG Count;
    // Position of the oldest byte, and where the next byte goes; both lie
    // below Size (a copy that ends at the storage's end wraps them to 0), so
    // WriteIndex == (ReadIndex + Count) mod Size.
    ULONG ReadIndex;
    ULONG WriteIndex;
    // Size bytes of non-paged pool tagged VCOM_TAG_RING, or NULL; with NULL
    // every other field is 0.
    PUCHAR Data;
};
using PVCOM_RING_BUFFER = VCOM_RING_BUFFER*;

// Sets up the lock and an empty ring without storage; takes no lock. Once
// per ring, when the port device is created.
void VcomRingInitialize(PVCOM_RING_BUFFER Ring);
// Gives a ring without storage Size empty bytes; on failure the ring stays
// without storage and STATUS_INSUFFICIENT_RESOURCES comes back.
NTSTATUS VcomRingAllocate(PVCOM_RING_BUFFER Ring, ULONG Size);
// Grows the storage to NewSize keeping the content, in order, from the start
// of the new storage. A smaller size is refused (STATUS_INVALID_PARAMETER);
// the ring never shrinks. No pool: the ring is unchanged.
NTSTATUS VcomRingResize(PVCOM_RING_BUFFER Ring, ULONG NewSize);
// Frees the storage; the ring is empty and without storage again.
void VcomRingFree(PVCOM_RING_BUFFER Ring);
// Empties the ring and keeps its storage.
void VcomRingClear(PVCOM_RING_BUFFER Ring);
// Appends up to Length bytes from Source; returns how many it took. A byte
// that does not fit is not taken: the caller keeps it.
ULONG VcomRingPut(PVCOM_RING_BUFFER Ring, const UCHAR* Source, ULONG Length);
// Removes up to Length of the oldest bytes into Destination; returns how
// many. The destination comes first.
ULONG VcomRingGet(PUCHAR Destination, PVCOM_RING_BUFFER Ring, ULONG Length);
// How full the ring is, in whole percent of its size (0 without storage).
// Count times 100 does not fit 32 bits for rings above 40 MiB, so the product
// is formed in 64 bits. The caller holds Lock for a value consistent with
// other reads.
ULONG VcomRingFillPercent(const VCOM_RING_BUFFER* Ring);
