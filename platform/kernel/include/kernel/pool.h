// Executive pool: tagged allocations from non-paged and paged pool.
//
// Every block carries a header before it and guard bytes after it, checked
// when it is freed; freed blocks are filled with a pattern and kept aside for
// a while, so a write past the end, a double free or a use after free shows.
// Accounting, leak reports and fault injection are in sim/pool_control.h.
#pragma once

#include "kernel/basetypes.h"

// Paged pool may be touched only at APC_LEVEL or below; non-paged pool up to
// DISPATCH_LEVEL.
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };

// A pool tag from its four characters as they appear in memory dumps and leak
// reports: PoolTag("ZEVU").
constexpr ULONG PoolTag(const char (&text)[5])
{
    return static_cast<ULONG>(static_cast<UCHAR>(text[0])) | static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 | static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

// NULL when the pool cannot satisfy the request (or a test made it fail). The
// contents of a fresh block are undefined: it is filled with a pattern, not zeroed.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// As above with the tag "None".
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
// Frees a block whatever its tag.
void ExFreePool(PVOID P);
// Frees a block allocated with Tag; another tag is a verifier stop.
void ExFreePoolWithTag(PVOID P, ULONG Tag);
