// Memory descriptor lists: allocation and leak tracking, partial MDLs, locking
// and the system mapping, in the flat simulated address space.
#include "kernel/mdl.h"

#include "kernel/irql.h"
#include "kernel/pool.h"
#include "sim/fault_injection.h"
#include "sim/machine.h"
#include "sim/pool_control.h"
#include "sim/verifier.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

using sim::Machine;

namespace sim {

// Defined by the I/O manager. Declared weak so that programs which use MDLs
// without requests link without it; a request can only come from the I/O
// manager, so wherever an IRP is passed the definition is linked in.
[[gnu::weak]] void AttachMdlToIrp(IRP* irp, MDL* mdl, BOOLEAN secondary);

namespace {

// Size is a CSHORT, which bounds the page frame array.
constexpr SIZE_T kLargestMdl = 0x7FFF;

// MDLs come from the host, not the pool, so that pool accounting shows only
// what drivers allocate; they are counted here for the leak check instead.
class MdlState {
public:
    // The state is reached through Machine::Service. Its shutdown hook captures this and reports
    // whatever MDLs are still in live.
    explicit MdlState(Machine& machine) : machine_(machine)
    {
        machine.OnShutdown([this] { CheckNoLeaks(); });
    }
    // Any MDL still live is released with std::free, matching the calloc in IoAllocateMdl.
    ~MdlState()
    {
        for (MDL* mdl : live) {
            std::free(mdl);
        }
    }
    // Copying is disabled because the object frees the MDLs in live and its shutdown hook holds
    // this.
    MdlState(const MdlState&) = delete;
    MdlState& operator=(const MdlState&) = delete;

    // Holds every MDL that IoAllocateMdl returned and IoFreeMdl has not yet freed. IoFreeMdl
    // checks membership here, and LiveMdlCount reports the size.
    std::set<MDL*> live;

private:
    void CheckNoLeaks()
    {
        if (live.empty()) {
            return;
        }
        // One failure lists all leaks, for example "2 MDLs still allocated at shutdown: 4096 bytes
        // at …; 12 bytes at …;".
        std::string detail = std::to_string(live.size()) + (live.size() == 1 ? " MDL" : " MDLs") +
                             " still allocated at shutdown:";
        for (const MDL* mdl : live) {
            char text[96];
            std::snprintf(text, sizeof(text), " %u bytes at %p;", static_cast<unsigned>(mdl->ByteCount),
                          MmGetMdlVirtualAddress(mdl));
            detail += text;
        }
        machine_.Checks().Fail(rule::kMdlLeak, detail);
    }

    Machine& machine_;
};

ULONG PageCapacity(const MDL* mdl)
{
    // Gives the number of page-frame entries that fit after the header within Size. A Size smaller
    // than the header gives 0. A header plus three PFN_NUMBERs gives 3.
    if (mdl->Size < static_cast<CSHORT>(sizeof(MDL))) {
        return 0;
    }
    return static_cast<ULONG>((static_cast<SIZE_T>(mdl->Size) - sizeof(MDL)) / sizeof(PFN_NUMBER));
}

ULONG SpanPages(const MDL* mdl)
{
    // Counts the pages touched by the described range, including partial first and last pages. Ten
    // bytes starting 2 bytes before a page boundary span 2 pages.
    return ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
}

void FillPageFrames(MDL* mdl)
{
    // In the flat simulated space a frame number equals the virtual page number, so frames run on
    // from StartVa's page. Starting at page 5 and spanning 3 pages gives 5, 6 and 7.
    const PFN_NUMBER first = reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT;
    PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
    const ULONG pages = SpanPages(mdl);
    for (ULONG page = 0; page < pages; ++page) {
        frames[page] = first + page;
    }
}

void Unmap(MDL* mdl)
{
    // Both mapping flags and the address are cleared together, so the next
    // MmGetSystemAddressForMdlSafe maps afresh.
    mdl->MdlFlags &= ~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);
    mdl->MappedSystemVa = nullptr;
}

// Stops the machine when `target` may not describe `length` bytes at `offset` in `source`.
void CheckPartialRange(const MDL* source, const MDL* target, const char* start, ULONG offset, ULONG length)
{
    Verifier& checks = Machine::Current().Checks();
    // Each of the three checks reports on its own: a target still mapped, a range past the
    // source's end, and a target too small.
    if (target->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) {
        checks.Fail(rule::kMdlPartialStillMapped, "IoBuildPartialMdl into a partial MDL still mapped from its last "
                                                  "build (MmPrepareMdlForReuse first)");
    }
    // IoBuildPartialMdl has already kept offset within ByteCount. For a 100-byte source, 70 bytes
    // at offset 40 fail because 70 is more than 60.
    if (length > source->ByteCount - offset) {
        checks.Fail(rule::kMdlPartialOutsideSource, "IoBuildPartialMdl of " + std::to_string(length) +
                                                        " bytes at offset " + std::to_string(offset) +
                                                        " of a source MDL of " + std::to_string(source->ByteCount) +
                                                        " bytes");
    }
    // Pages are counted from the real start address. Eight bytes that straddle a boundary need 2
    // pages.
    const ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(start, length);
    if (pages > PageCapacity(target)) {
        checks.Fail(rule::kMdlPartialTooSmall, "IoBuildPartialMdl of " + std::to_string(length) +
                                                   " bytes spanning " + std::to_string(pages) +
                                                   " pages into an MDL with room for " +
                                                   std::to_string(PageCapacity(target)));
    }
}

}  // namespace

std::size_t LiveMdlCount(Machine& machine)
{
    return machine.Service<MdlState>().live.size();
}

}  // namespace sim

SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length)
{
    // The size is a header plus one PFN_NUMBER per spanned page. A page-aligned, one-page buffer
    // needs one entry; the same length starting a byte later needs two.
    return sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length);
}

void MmInitializeMdl(PMDL MemoryDescriptorList, PVOID BaseVa, SIZE_T Length)
{
    MemoryDescriptorList->Next = nullptr;
    // Size is narrowed to a CSHORT. StartVa holds the page and ByteOffset the position within it,
    // and MmGetMdlVirtualAddress adds them back together.
    MemoryDescriptorList->Size = static_cast<CSHORT>(MmSizeOfMdl(BaseVa, Length));
    MemoryDescriptorList->MdlFlags = 0;
    MemoryDescriptorList->MappedSystemVa = nullptr;
    MemoryDescriptorList->StartVa = PAGE_ALIGN(BaseVa);
    MemoryDescriptorList->ByteCount = static_cast<ULONG>(Length);
    MemoryDescriptorList->ByteOffset = BYTE_OFFSET(BaseVa);
}

// The return address identifies the caller's site for fault injection.
[[gnu::noinline]] PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                                     BOOLEAN ChargeQuota, IRP* Irp)
{
    UNREFERENCED_PARAMETER(ChargeQuota);
    sim::RequireIrqlAtMost("IoAllocateMdl", DISPATCH_LEVEL);
    Machine& machine = Machine::Current();
    machine.SwitchPoint();
    const SIZE_T size = MmSizeOfMdl(VirtualAddress, Length);
    // Both the size bound and an injected failure are checked before anything is allocated. The
    // caller must cope with the resulting NULL.
    if (size > sim::kLargestMdl || sim::InjectedFailure(sim::FaultCall::MdlAllocation, __builtin_return_address(0))) {
        return nullptr;
    }
    // calloc zeroes the header and the page-frame array. The MDL joins live before any IRP sees
    // it.
    auto* mdl = static_cast<PMDL>(std::calloc(1, size));
    if (mdl == nullptr) {
        return nullptr;
    }
    MmInitializeMdl(mdl, VirtualAddress, Length);
    machine.Service<sim::MdlState>().live.insert(mdl);
    if (Irp != nullptr) {
        // With the weak symbol left undefined, its address is null. An IRP is then reported as not
        // implemented instead of being attached.
        if (&sim::AttachMdlToIrp == nullptr) {
            sim::NotImplemented("IoAllocateMdl with an IRP (no I/O manager in this program)");
        }
        sim::AttachMdlToIrp(Irp, mdl, SecondaryBuffer);
    }
    return mdl;
}

void IoFreeMdl(PMDL Mdl)
{
    Machine& machine = Machine::Current();
    if (machine.Halted()) {
        return;  // the MDLs still live are returned when the machine goes
    }
    sim::RequireIrqlAtMost("IoFreeMdl", DISPATCH_LEVEL);
    auto& live = machine.Service<sim::MdlState>().live;
    // Only pointers still in live are known. A pointer IoAllocateMdl never returned, or one freed
    // twice, is reported. The locked-pages check exempts partial MDLs.
    auto found = live.find(Mdl);
    if (found == live.end()) {
        machine.Checks().Fail(sim::rule::kMdlFreeUnknown,
                              "IoFreeMdl of an MDL that IoAllocateMdl did not return, or that is already freed");
    }
    if ((Mdl->MdlFlags & MDL_PAGES_LOCKED) && !(Mdl->MdlFlags & MDL_PARTIAL)) {
        machine.Checks().Fail(sim::rule::kMdlFreedLocked,
                              "IoFreeMdl of an MDL whose pages are still locked (MmUnlockPages first)");
    }
    // Any mapping of a mapped partial MDL is cleared before its memory goes back to the host.
    MmPrepareMdlForReuse(Mdl);
    live.erase(found);
    std::free(Mdl);
    machine.SwitchPoint();
}

void IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length)
{
    sim::RequireIrqlAtMost("IoBuildPartialMdl", DISPATCH_LEVEL);
    const auto* sourceStart = static_cast<const char*>(MmGetMdlVirtualAddress(SourceMdl));
    const auto* start = static_cast<const char*>(VirtualAddress);
    // The start may equal the source's end, which with Length 0 gives an empty part.
    if (start < sourceStart || start > sourceStart + SourceMdl->ByteCount) {
        Machine::Current().Checks().Fail(sim::rule::kMdlPartialOutsideSource,
                                         "IoBuildPartialMdl at an address outside the source MDL's buffer");
    }
    const auto offset = static_cast<ULONG>(start - sourceStart);
    // A Length of 0 means the rest of the source from start. For a 100-byte source and a start 30
    // bytes in, it is 70.
    if (Length == 0) {
        Length = SourceMdl->ByteCount - offset;
    }
    sim::CheckPartialRange(SourceMdl, TargetMdl, start, offset, Length);

    TargetMdl->StartVa = PAGE_ALIGN(start);
    TargetMdl->ByteOffset = BYTE_OFFSET(start);
    TargetMdl->ByteCount = Length;
    // The target keeps only its own MDL_ALLOCATED_FIXED_SIZE flag. It gains MDL_PARTIAL and the
    // source's MDL_IO_SPACE. Locks and mappings from a former build are dropped.
    TargetMdl->MdlFlags = static_cast<CSHORT>((TargetMdl->MdlFlags & MDL_ALLOCATED_FIXED_SIZE) | MDL_PARTIAL |
                                              (SourceMdl->MdlFlags & MDL_IO_SPACE));
    TargetMdl->MappedSystemVa = nullptr;
    // A source that already has a system address lends it to the part.
    if (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) {
        TargetMdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
        TargetMdl->MappedSystemVa = static_cast<char*>(SourceMdl->MappedSystemVa) + offset;
    } else if (SourceMdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
        TargetMdl->MdlFlags |= MDL_PARENT_MAPPED_SYSTEM_VA;
        TargetMdl->MappedSystemVa = static_cast<char*>(SourceMdl->MappedSystemVa) + offset;
    }
    // This is the index, within the source's frame array, of the page holding start. With a source
    // ByteOffset of 0x100, an offset of 0x1000 and 4096-byte pages, it is page 1.
    const ULONG firstPage = (SourceMdl->ByteOffset + offset) >> PAGE_SHIFT;
    std::memcpy(MmGetMdlPfnArray(TargetMdl), MmGetMdlPfnArray(SourceMdl) + firstPage,
                sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(start, Length));
}

void MmPrepareMdlForReuse(PMDL Mdl)
{
    sim::RequireIrqlAtMost("MmPrepareMdlForReuse", DISPATCH_LEVEL);
    // Only a partial MDL that has been mapped is unmapped here. A full MDL's mapping is dropped by
    // MmUnlockPages.
    if (Mdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) {
        sim::Unmap(Mdl);
    }
}

void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
    Machine& machine = Machine::Current();
    // A user buffer or paged pool may be paged out: probing it needs a thread
    // that can take a page fault. Everything else here is resident.
    const auto block = sim::PoolBlockContaining(machine, MmGetMdlVirtualAddress(MemoryDescriptorList));
    if (AccessMode == UserMode || (block && block->type == PagedPool)) {
        sim::RequireIrqlAtMost("MmProbeAndLockPages of pageable memory", APC_LEVEL);
    } else {
        sim::RequireIrqlAtMost("MmProbeAndLockPages", DISPATCH_LEVEL);
    }
    // Locking twice is reported. Frames are filled from the flat address. Any operation other than
    // IoReadAccess marks the MDL as written to.
    if (MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED) {
        machine.Checks().Fail(sim::rule::kMdlLockedTwice, "MmProbeAndLockPages of an MDL already locked");
    }
    sim::FillPageFrames(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
    if (Operation != IoReadAccess) {
        MemoryDescriptorList->MdlFlags |= MDL_WRITE_OPERATION;
    }
    machine.SwitchPoint();
}

void MmUnlockPages(PMDL MemoryDescriptorList)
{
    sim::RequireIrqlAtMost("MmUnlockPages", DISPATCH_LEVEL);
    Machine& machine = Machine::Current();
    // Unlocking also drops a system mapping made while the pages were locked. The write mark is
    // cleared, so the MDL can be locked again.
    if (!(MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED)) {
        machine.Checks().Fail(sim::rule::kMdlNotLocked, "MmUnlockPages of an MDL whose pages are not locked");
    }
    if (MemoryDescriptorList->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
        sim::Unmap(MemoryDescriptorList);
    }
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
    machine.SwitchPoint();
}

void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    sim::RequireIrqlAtMost("MmBuildMdlForNonPagedPool", DISPATCH_LEVEL);
    // Nonpaged pool needs no lock. Its system address is the buffer's own address. The flag lets
    // MmGetSystemAddressForMdlSafe return that address directly and lets IoBuildPartialMdl lend it
    // to parts.
    sim::FillPageFrames(MemoryDescriptorList);
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, MM_PAGE_PRIORITY Priority)
{
    UNREFERENCED_PARAMETER(Priority);  // the flat address space never runs out of mappings
    sim::RequireIrqlAtMost("MmGetSystemAddressForMdlSafe", DISPATCH_LEVEL);
    // An MDL already mapped, or built over nonpaged pool, returns its existing address without any
    // check.
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        return Mdl->MappedSystemVa;
    }
    if (!(Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_PARTIAL))) {
        Machine::Current().Checks().Fail(sim::rule::kMdlNotLocked,
                                         "MmGetSystemAddressForMdlSafe of an MDL whose pages are not locked");
    }
    // Mapping in the flat space uses the virtual address itself. A mapped partial MDL is also
    // marked MDL_PARTIAL_HAS_BEEN_MAPPED, so it must be prepared for reuse before its next build.
    Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
    Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    if (Mdl->MdlFlags & MDL_PARTIAL) {
        Mdl->MdlFlags |= MDL_PARTIAL_HAS_BEEN_MAPPED;
    }
    return Mdl->MappedSystemVa;
}
