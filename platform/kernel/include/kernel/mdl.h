// Memory descriptor lists on a 4096-byte page model.
//
// The simulation has one flat address space: a user buffer, its system
// mapping and the pages behind it are the same host memory. An MDL still keeps
// every rule of the real one (page frame array sized by the span, locking,
// mapping flags, partial MDLs and their reuse) so that driver arithmetic on
// offsets, counts and capacities is exercised as it would be on Windows. The
// frame number of a page is its host address shifted right by PAGE_SHIFT.
#pragma once

#include "kernel/basetypes.h"

struct IRP;

constexpr ULONG PAGE_SIZE = 4096;
constexpr ULONG PAGE_SHIFT = 12;

using PFN_NUMBER = ULONG_PTR;
using PPFN_NUMBER = PFN_NUMBER*;

// Flags of MdlFlags, with the platform's values.
constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr CSHORT MDL_PAGES_LOCKED = 0x0002;
constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
constexpr CSHORT MDL_ALLOCATED_FIXED_SIZE = 0x0008;
constexpr CSHORT MDL_PARTIAL = 0x0010;
constexpr CSHORT MDL_PARTIAL_HAS_BEEN_MAPPED = 0x0020;
constexpr CSHORT MDL_IO_PAGE_READ = 0x0040;
constexpr CSHORT MDL_WRITE_OPERATION = 0x0080;
constexpr CSHORT MDL_PARENT_MAPPED_SYSTEM_VA = 0x0100;
constexpr CSHORT MDL_IO_SPACE = 0x0800;

// Private to the kernel: natural layout on this host. The page frame array
// follows the record in the same allocation; Size covers both, so it also
// says how many pages the MDL can describe.
struct MDL {
    MDL* Next;  // chains the MDLs of one request
    CSHORT Size;
    CSHORT MdlFlags;
    PVOID MappedSystemVa;  // valid while MDL_MAPPED_TO_SYSTEM_VA or MDL_SOURCE_IS_NONPAGED_POOL is set
    PVOID StartVa;         // page-aligned
    ULONG ByteCount;
    ULONG ByteOffset;      // of the buffer's first byte in the page at StartVa
};
using PMDL = MDL*;
static_assert(sizeof(MDL) % sizeof(PFN_NUMBER) == 0, "the page frame array follows the record");

enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };

enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

// --- page arithmetic ---

inline PVOID PAGE_ALIGN(const volatile void* Va)
{
    return reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(Va) & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
}

inline ULONG BYTE_OFFSET(const volatile void* Va)
{
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(Va) & (PAGE_SIZE - 1));
}

constexpr ULONG_PTR BYTES_TO_PAGES(ULONG_PTR Size)
{
    return (Size + PAGE_SIZE - 1) >> PAGE_SHIFT;
}

constexpr ULONG_PTR ROUND_TO_PAGES(ULONG_PTR Size)
{
    return (Size + PAGE_SIZE - 1) & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1);
}

// The pages touched by Size bytes starting at Va (none for 0 bytes).
inline ULONG ADDRESS_AND_SIZE_TO_SPAN_PAGES(const volatile void* Va, ULONG_PTR Size)
{
    return Size == 0 ? 0 : static_cast<ULONG>(BYTES_TO_PAGES(BYTE_OFFSET(Va) + Size));
}

// --- reading an MDL ---

inline PVOID MmGetMdlVirtualAddress(const MDL* Mdl)
{
    return static_cast<char*>(Mdl->StartVa) + Mdl->ByteOffset;
}

inline ULONG MmGetMdlByteCount(const MDL* Mdl)
{
    return Mdl->ByteCount;
}

inline ULONG MmGetMdlByteOffset(const MDL* Mdl)
{
    return Mdl->ByteOffset;
}

inline PPFN_NUMBER MmGetMdlPfnArray(MDL* Mdl)
{
    return reinterpret_cast<PPFN_NUMBER>(Mdl + 1);
}

// --- building, locking, mapping ---

// Bytes needed for an MDL describing Length bytes at Base.
SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length);
// Fills the header of an MDL the caller allocated (at least MmSizeOfMdl bytes).
void MmInitializeMdl(PMDL MemoryDescriptorList, PVOID BaseVa, SIZE_T Length);

// A new MDL for the buffer, or NULL when it cannot be described. With an Irp,
// the MDL becomes the request's MdlAddress, or is chained behind it when
// SecondaryBuffer is set; IoFreeMdl does not unlink it.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, IRP* Irp);
// Unmaps a mapped partial MDL first. Freeing an MDL whose pages are still
// locked is a verifier stop.
void IoFreeMdl(PMDL Mdl);

// Makes TargetMdl describe Length bytes of SourceMdl's buffer from
// VirtualAddress (Length 0: to the end of the source). The range must lie in
// the source and TargetMdl must have room for its pages; a target mapped since
// its last build must first go through MmPrepareMdlForReuse.
void IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length);
// Releases the mapping of a partial MDL that has been mapped, so it can be built again.
void MmPrepareMdlForReuse(PMDL Mdl);

// Fills the page frames and sets MDL_PAGES_LOCKED. Allowed up to APC_LEVEL,
// or DISPATCH_LEVEL for a buffer in non-paged pool.
void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
// Drops the system mapping and the lock.
void MmUnlockPages(PMDL MemoryDescriptorList);
// For a buffer in non-paged memory: fills the page frames and makes the MDL
// mapped to itself, with no locking needed.
void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);

// The system address of the buffer. The MDL must be locked, partial (of a
// locked MDL) or built for non-paged pool. Sets MDL_MAPPED_TO_SYSTEM_VA, and
// on a partial MDL also MDL_PARTIAL_HAS_BEEN_MAPPED.
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, MM_PAGE_PRIORITY Priority);

namespace sim {

class Machine;

// MDLs allocated by IoAllocateMdl and not yet freed.
std::size_t LiveMdlCount(Machine& machine);

// Links an MDL to its request: defined by the I/O manager, which owns the IRP.
void AttachMdlToIrp(IRP* irp, MDL* mdl, BOOLEAN secondary);

}  // namespace sim
