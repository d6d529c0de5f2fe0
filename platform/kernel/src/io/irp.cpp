// Request allocation, initialisation, pending marks and cancellation.
#include "kernel/irp.h"

#include "kernel/status.h"
#include "kernel/sync.h"
#include "sim/iomanager.h"
#include "sim/machine.h"
#include "sim/verifier.h"

#include <cstring>

using sim::IoManager;
using sim::IrpState;
using sim::Machine;

namespace {
constexpr CSHORT kIrpType = 6;
}

namespace sim {

// Reports through the I/O manager a routine that used the current stack location of a request
// whose CurrentLocation has gone past StackCount. The message carries the routine's name and the
// request's location count. IoMarkIrpPending calls this before it would read the location.
void FailNoCurrentStackLocation(PIRP Irp, const char* routine)
{
    IoManager::Of(Machine::Current())
        .Fail(Irp, "irp-no-current-stack-location",
              std::string(routine) + " on a request with no current stack location (the completion walk has gone "
                                     "past the last of its " + std::to_string(Irp->StackCount) +
                  " location(s), as in the completion routine of a request its driver allocated)");
}

// Reports a request whose next stack location would fall outside it, giving the current location
// and the count, for example "1 of 1".
void FailNoNextStackLocation(PIRP Irp)
{
    // Once the machine has halted, nothing is reported, so a check made during teardown adds no
    // second failure.
    if (Machine::CurrentHalted()) {
        return;
    }
    IoManager::Of(Machine::Current())
        .Fail(Irp, "irp-no-next-stack-location",
              "IoGetNextIrpStackLocation on a request at its last stack location (" +
                  std::to_string(Irp->CurrentLocation) + " of " + std::to_string(Irp->StackCount) +
                  "): the next one lies outside the request, and a driver at the bottom of its stack has no "
                  "driver below to prepare it for");
}

}  // namespace sim

// The packet is the IRP header followed directly by StackSize stack locations. With StackSize 3 it
// is sizeof(IRP) plus three IO_STACK_LOCATIONs.
USHORT IoSizeOfIrp(CCHAR StackSize)
{
    return static_cast<USHORT>(sizeof(IRP) + static_cast<std::size_t>(StackSize) * sizeof(IO_STACK_LOCATION));
}

// The return address identifies the caller's site for fault injection.
[[gnu::noinline]] PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    UNREFERENCED_PARAMETER(ChargeQuota);
    Machine& machine = Machine::Current();
    // A halted machine hands out no requests. The switch point lets another simulated activity run
    // first. The request is recorded as owned by a driver and keyed to the caller's site.
    if (machine.Halted()) {
        return nullptr;
    }
    sim::RequireIrqlAtMost("IoAllocateIrp", DISPATCH_LEVEL);
    machine.SwitchPoint();
    return IoManager::Of(machine).AllocateIrp(StackSize, sim::IrpOwner::Driver, __builtin_return_address(0));
}

void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    // The whole packet is zeroed first, so every field not set below, including AllocationFlags,
    // starts at zero.
    std::memset(static_cast<void*>(Irp), 0, PacketSize);
    Irp->Type = kIrpType;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    // CurrentLocation starts one past the last location, and the pointer starts one past the end
    // of the array. The first IoGetNextIrpStackLocation therefore yields the last location. For
    // StackSize 2, CurrentLocation becomes 3.
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    InitializeListHead(&Irp->ThreadListEntry);
    // Irp + 1 is the first stack location, which lies right after the header as IoSizeOfIrp lays
    // it out.
    Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
    // CurrentOrNull lets a packet be initialised with no current machine. In that case no record
    // is touched.
    Machine* machine = Machine::CurrentOrNull();
    if (machine != nullptr) {
        // A driver re-initialising a request it owns starts its life over.
        IoManager& io = IoManager::Of(*machine);
        if (io.Known(Irp)) {
            io.ResetRecord(Irp);
        }
    }
}

void IoReuseIrp(PIRP Irp, NTSTATUS Status)
{
    // AllocationFlags survive the re-initialisation only because they are saved here, since
    // IoInitializeIrp zeroes them. The caller's Status is written after the reset.
    const UCHAR allocationFlags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->IoStatus.Status = Status;
    Irp->AllocationFlags = allocationFlags;
}

void IoFreeIrp(PIRP Irp)
{
    Machine& machine = Machine::Current();
    if (machine.Halted()) {
        return;  // the I/O manager returns what is left when it goes
    }
    sim::RequireIrqlAtMost("IoFreeIrp", DISPATCH_LEVEL);
    IoManager& io = IoManager::Of(machine);
    // A second free, or a free of a request still dispatched, is reported before the request goes
    // back to the I/O manager.
    sim::IrpRecord& record = io.Record(Irp, "IoFreeIrp");
    if (record.state == IrpState::Freed) {
        io.Fail(Irp, "irp-freed-twice", "IoFreeIrp on a request already freed");
    }
    if (record.state == IrpState::Dispatched) {
        io.Fail(Irp, "irp-freed-in-use", "IoFreeIrp on a request a driver still holds (sent and not completed)");
    }
    io.ReleaseIrp(Irp);
    machine.SwitchPoint();
}

void IoMarkIrpPending(PIRP Irp)
{
    if (Machine::CurrentHalted()) {
        return;
    }
    // A CurrentLocation above StackCount means there is no current location, as after the
    // completion walk has passed the last one.
    if (Irp->CurrentLocation > Irp->StackCount) {
        sim::FailNoCurrentStackLocation(Irp, "IoMarkIrpPending");
    }
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
    IoManager& io = IoManager::Of(Machine::Current());
    sim::IrpRecord& record = io.Record(Irp, "IoMarkIrpPending");
    // The pending mark is also kept in the I/O manager's record at this location index, when the
    // record has an entry for it.
    const auto location = static_cast<std::size_t>(Irp->CurrentLocation);
    if (sim::IrpLocationRecord* at = record.Location(location)) {
        at->markedPending = true;
    }
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    // The previous routine is returned so that IoCancelIrp can tell whether one was armed.
    Machine::Current().SwitchPoint();
    PDRIVER_CANCEL previous = Irp->CancelRoutine;
    Irp->CancelRoutine = CancelRoutine;
    return previous;
}

BOOLEAN IoCancelIrp(PIRP Irp)
{
    Machine& machine = Machine::Current();
    if (machine.Halted()) {
        return FALSE;  // no cancel routine runs again
    }
    sim::RequireIrqlAtMost("IoCancelIrp", DISPATCH_LEVEL);
    IoManager& io = IoManager::Of(machine);
    sim::IrpRecord& record = io.Record(Irp, "IoCancelIrp");
    if (record.state == IrpState::Freed) {
        io.Fail(Irp, "irp-used-after-free", "IoCancelIrp on a freed request");
    }
    io.Note(Irp, "IoCancelIrp");
    io.Observe(sim::IrpStep::Cancel, Irp, STATUS_CANCELLED);
    KIRQL irql;
    // Cancel is set before the routine is taken, and both happen under the cancel spin lock. With
    // no routine armed, the lock is released here and FALSE is returned.
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine runs with the cancel spin lock held and releases it itself.
    Irp->CancelIrql = irql;
    // The routine receives the device object of the request's current stack location.
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}
