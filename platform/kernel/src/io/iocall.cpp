// Sending requests down a device stack and completing them back up, with the
// I/O manager's finish for the requests it owns.
#include "kernel/irp.h"

#include "kernel/mdl.h"
#include "kernel/pool.h"
#include "kernel/status.h"
#include "kernel/unicode.h"
#include "sim/code_site.h"
#include "sim/driver_calls.h"
#include "sim/iomanager.h"
#include "sim/irp_rules.h"
#include "sim/machine.h"
#include "sim/verifier.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

using sim::IoManager;
using sim::IrpState;
using sim::Machine;

namespace {

void RequireNoLocksHeld(Machine& machine, IoManager& io, PIRP irp, const char* routine)
{
    const sim::Activity* self = machine.CurrentActivity();
    if (self != nullptr && !self->heldLocks.empty()) {
        io.Fail(irp, "lock-held-across-call", std::string(routine) + " called while holding a spin lock");
    }
}

bool Contains(const std::vector<std::uint64_t>& dispatches, std::uint64_t dispatch)
{
    return std::find(dispatches.begin(), dispatches.end(), dispatch) != dispatches.end();
}

// Removes `dispatch` if there; whether it was.
bool Remove(std::vector<std::uint64_t>& dispatches, std::uint64_t dispatch)
{
    auto found = std::find(dispatches.begin(), dispatches.end(), dispatch);
    if (found == dispatches.end()) {
        return false;
    }
    dispatches.erase(found);
    return true;
}

bool IsError(NTSTATUS status)
{
    return (static_cast<ULONG>(status) >> 30) == 3;
}

// What the I/O manager does when the walk reaches the top of a request it
// owns: copy buffered input back to the caller, release buffers and MDLs,
// report the status and signal the caller's event.
void FinishOwnedRequest(IoManager& io, PIRP irp, sim::IrpRecord& record)
{
    if ((irp->Flags & IRP_BUFFERED_IO) != 0) {
        if ((irp->Flags & IRP_INPUT_OPERATION) != 0 && !IsError(irp->IoStatus.Status) && irp->UserBuffer != nullptr &&
            irp->IoStatus.Information != 0) {
            std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, irp->IoStatus.Information);
        }
        if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0 && irp->AssociatedIrp.SystemBuffer != nullptr) {
            ExFreePool(irp->AssociatedIrp.SystemBuffer);
            irp->AssociatedIrp.SystemBuffer = nullptr;
        }
    }
    for (PMDL mdl = irp->MdlAddress; mdl != nullptr;) {
        PMDL next = mdl->Next;
        if ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0) {
            MmUnlockPages(mdl);
        }
        IoFreeMdl(mdl);
        mdl = next;
    }
    irp->MdlAddress = nullptr;
    if (irp->UserIosb != nullptr) {
        *irp->UserIosb = irp->IoStatus;
    }
    if (record.onFinish) {
        record.onFinish(irp);
    }
    // The request is gone before its caller hears of it, so a caller that
    // returns as soon as it wakes leaves nothing behind.
    PKEVENT event = irp->UserEvent;
    if (record.holds > 0) {
        record.freeWhenUnheld = true;
    } else {
        io.ReleaseIrp(irp);
    }
    if (event != nullptr) {
        KeSetEvent(event, 0, FALSE);
    }
}

void Finish(IoManager& io, PIRP irp, sim::IrpRecord& record)
{
    record.state = IrpState::Finished;
    io.Note(irp, "finished");
    if (record.owner == sim::IrpOwner::Driver) {
        io.Fail(irp, "irp-owner-must-free",
                "a request a driver built itself reached the top of the stack; its completion routine must free it "
                "and return STATUS_MORE_PROCESSING_REQUIRED");
    }
    FinishOwnedRequest(io, irp, record);
}

// Progress, for the livelock checks, is a request coming back to whoever
// asked for it from outside the drivers: an application, a test, the Plug
// and Play or power manager. The requests a driver builds for the drivers
// below it (transfers, status polls, its retries) do not count: a driver
// polling its device for ever while every application request waits makes
// no progress, however many of its own requests complete.
void NoteProgressIfAsked(Machine& machine, const sim::IrpRecord& record)
{
    if (record.allocatedBy == nullptr) {
        machine.NoteProgress();
    }
}

void FailPendingNotMarked(IoManager& io, PIRP irp)
{
    io.Fail(irp, "pending-not-marked", "a dispatch routine returned STATUS_PENDING without marking the request pending");
}

// A dispatch routine that does not return STATUS_PENDING returns the status
// it completed the request with: its caller acts on the returned value, the
// caller's completion routine on the request's, and the two must agree.
void FailDispatchStatusMismatch(IoManager& io, PIRP irp, NTSTATUS returned, NTSTATUS completed)
{
    io.Fail(irp, "dispatch-status-mismatch",
            std::string("a dispatch routine returned ") + NtStatusName(returned) +
                ", but the request was completed at its location with " + NtStatusName(completed));
}

std::string DriverName(PDRIVER_OBJECT driver)
{
    return driver != nullptr ? sim::ToUtf8(driver->DriverName) : "code outside any driver";
}

// A driver that received a power request (of any minor code) must have
// started the next one with PoStartNextPowerIrp by the time the completion
// passes its location.
void CheckPowerReleaseAsWalkPasses(IoManager& io, PIRP irp, std::size_t index, PIO_STACK_LOCATION location)
{
    sim::IrpLocationRecord* at = io.Record(irp, "IoCompleteRequest").Location(index);
    if (at == nullptr || location->MajorFunction != IRP_MJ_POWER) {
        return;
    }
    for (PDEVICE_OBJECT receiver : at->powerReceivers) {
        const auto& releasers = at->powerReleasers;
        if (std::find(releasers.begin(), releasers.end(), receiver) == releasers.end()) {
            io.Fail(irp, sim::rule::kPowerNextNotStarted,
                    DriverName(receiver->DriverObject) +
                        " let the completion of a power request pass its location without calling "
                        "PoStartNextPowerIrp for it");
        }
    }
}

void CheckPendingMarkAsWalkPasses(IoManager& io, PIRP irp, std::size_t index, UCHAR control)
{
    sim::IrpRecord& record = io.Record(irp, "IoCompleteRequest");
    sim::IrpLocationRecord* at = record.Location(index);
    if (at == nullptr) {
        return;
    }
    at->walkedPast = true;
    at->statusAtWalk = irp->IoStatus.Status;
    const bool marked = (control & SL_PENDING_RETURNED) != 0;
    if (at->returnedPendingUnmarked && !marked) {
        FailPendingNotMarked(io, irp);
    }
    at->returnedPendingUnmarked = false;
    // A dispatch routine still running here must not return STATUS_PENDING
    // now, whatever happens to the location after this walk.
    const std::uint64_t dispatch = at->dispatchAt;
    if (!marked && Contains(record.runningDispatches, dispatch) && !Contains(record.walkedUnmarked, dispatch)) {
        record.walkedUnmarked.push_back(dispatch);
    }
}

bool ShouldInvoke(PIRP irp, UCHAR control)
{
    const NTSTATUS status = irp->IoStatus.Status;
    return (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS) != 0) ||
           (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR) != 0) ||
           (irp->Cancel && (control & SL_INVOKE_ON_CANCEL) != 0);
}

void ClearLocation(PIO_STACK_LOCATION location)
{
    location->MinorFunction = 0;
    location->Flags = 0;
    location->Control = 0;
    location->Parameters.Others = {};
    location->FileObject = nullptr;
}

// After a completion routine stopped the walk with
// STATUS_MORE_PROCESSING_REQUIRED, the request belongs to that routine's
// driver, which may complete it again; the driver that completed it before
// may not: that is a double completion, which the legitimate second
// completion would otherwise hide.
void CheckNotCompletedAgainByItsCompleter(IoManager& io, PIRP irp, const sim::IrpRecord& record)
{
    PDRIVER_OBJECT caller = sim::CurrentDriver();
    if (caller != nullptr && caller == record.completedBy && caller != record.stoppedBy) {
        io.Fail(irp, "irp-completed-twice-after-more-processing-required",
                "a request completed twice: " + DriverName(caller) +
                    " completed it again after the completion routine of " + DriverName(record.stoppedBy) +
                    " had taken it back with STATUS_MORE_PROCESSING_REQUIRED");
    }
}

// A completion routine that lets the completion go on up, called for a
// request a driver below returned pending, leaves its own location marked
// pending: marked by its dispatch routine before it passed the request down,
// or by the routine itself. Otherwise the mark stops here, and whatever is
// above takes the request for one completed before its dispatch returned.
void CheckPendingPropagated(IoManager& io, PIRP irp, PIO_COMPLETION_ROUTINE routine, PDRIVER_OBJECT driver)
{
    if ((irp->Tail.Overlay.CurrentStackLocation->Control & SL_PENDING_RETURNED) != 0) {
        return;
    }
    io.Fail(irp, sim::rule::kPendingNotPropagated,
            "the completion routine " + sim::DescribeRoutine(reinterpret_cast<const void*>(routine)) + " of " +
                DriverName(driver) +
                " was called with PendingReturned set and let the completion go on without marking its own "
                "location pending (IoMarkIrpPending), which its dispatch routine had not marked either");
}

void CheckCompletable(IoManager& io, PIRP irp, sim::IrpRecord& record)
{
    switch (record.state) {
    case IrpState::Finished:
    case IrpState::Freed:
        io.Fail(irp, "irp-completed-twice", "IoCompleteRequest on a request whose completion already finished");
        break;
    case IrpState::Stopped:
        CheckNotCompletedAgainByItsCompleter(io, irp, record);
        break;
    default:
        break;
    }
    if (irp->CancelRoutine != nullptr) {
        io.Fail(irp, "irp-completed-with-cancel-routine", "IoCompleteRequest with the cancel routine still set");
    }
    if (irp->IoStatus.Status == STATUS_PENDING) {
        io.Fail(irp, "irp-completed-pending", "IoCompleteRequest with STATUS_PENDING as the status");
    }
}

}  // namespace

NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Machine& machine = Machine::Current();
    if (machine.Halted()) {
        return sim::kRefusedByHaltedMachine;  // no driver is entered again
    }
    sim::RequireIrqlAtMost("IoCallDriver", DISPATCH_LEVEL);
    IoManager& io = IoManager::Of(machine);
    sim::IrpRecord& record = io.Record(Irp, "IoCallDriver");
    if (record.state == IrpState::Freed || record.state == IrpState::Finished) {
        io.Fail(Irp, "irp-used-after-free", "IoCallDriver with a request that is already finished or freed");
    }
    RequireNoLocksHeld(machine, io, Irp, "IoCallDriver");
    if (Irp->CurrentLocation <= 1) {
        io.Fail(Irp, "irp-no-stack-location", "IoCallDriver with no stack location left for the driver below");
    }
    const bool viaPowerManager = io.passingPowerRequest;
    io.passingPowerRequest = false;
    if (IoGetNextIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER && !viaPowerManager) {
        io.Fail(Irp, "power-irp-via-iocalldriver", "a power request passed with IoCallDriver instead of PoCallDriver");
    }
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    location->DeviceObject = DeviceObject;
    const auto index = static_cast<std::size_t>(Irp->CurrentLocation);
    sim::IrpLocationRecord& at = record.locations[index];
    if (at.walkedPast) {
        // The request is being reused: what happened at this location before
        // no longer counts.
        at.powerReceivers.clear();
        at.powerReleasers.clear();
    }
    if (viaPowerManager) {
        at.powerReceivers.push_back(DeviceObject);
    }
    at.markedPending = false;
    at.returnedPendingUnmarked = false;
    at.walkedPast = false;
    const std::uint64_t dispatch = ++record.dispatches;
    at.dispatchAt = dispatch;
    record.runningDispatches.push_back(dispatch);
    record.state = IrpState::Dispatched;
    ++record.generation;
    io.HoldDevice(Irp, index, DeviceObject);
    io.Note(Irp, "IoCallDriver", location, STATUS_SUCCESS);
    io.Observe(sim::IrpStep::Dispatch, Irp, STATUS_SUCCESS);
    // Taken now: when the routine returns, the request may be finished and freed.
    sim::IrpObservation returned{sim::IrpStep::DispatchReturned, record.serial, Irp, DeviceObject, *location, 0, 0};
    machine.SwitchPoint();
    NTSTATUS status;
    {
        sim::DriverCallScope inDriver(DeviceObject->DriverObject);
        status = DeviceObject->DriverObject->MajorFunction[location->MajorFunction](DeviceObject, Irp);
    }
    returned.status = status;
    io.ObserveReturn(returned);
    sim::IrpRecord& after = io.Record(Irp, "IoCallDriver");
    Remove(after.runningDispatches, dispatch);
    const bool walkedUnmarked = Remove(after.walkedUnmarked, dispatch);
    sim::IrpLocationRecord& afterAt = after.locations[index];
    if (status != STATUS_PENDING && after.serial == returned.serial && afterAt.dispatchAt == dispatch &&
        afterAt.walkedPast && afterAt.statusAtWalk != status) {
        FailDispatchStatusMismatch(io, Irp, status, afterAt.statusAtWalk);
    }
    if (status == STATUS_PENDING) {
        if (walkedUnmarked) {
            FailPendingNotMarked(io, Irp);
        } else if (afterAt.dispatchAt == dispatch && !afterAt.markedPending) {
            // Not completed yet: the walk past this location judges it.
            afterAt.returnedPendingUnmarked = true;
        }
        // Otherwise the location was marked, or it has been completed and
        // sent to again while this routine ran, after a walk that found it
        // marked.
    }
    return status;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return IoCallDriver(DeviceObject, Irp);
}

void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    Machine& machine = Machine::Current();
    if (machine.Halted()) {
        return;  // no completion routine runs again
    }
    sim::RequireIrqlAtMost("IoCompleteRequest", DISPATCH_LEVEL);
    IoManager& io = IoManager::Of(machine);
    sim::IrpRecord& record = io.Record(Irp, "IoCompleteRequest");
    CheckCompletable(io, Irp, record);
    RequireNoLocksHeld(machine, io, Irp, "IoCompleteRequest");
    record.state = IrpState::Completing;
    // The boost only changes thread priorities on Windows; here it is kept
    // so that tests can see which one a driver chose.
    record.priorityBoost = PriorityBoost;
    record.completed = true;
    record.completedBy = sim::CurrentDriver();
    const std::uint64_t generation = ++record.generation;
    if (Irp->CurrentLocation <= Irp->StackCount) {
        io.Note(Irp, "IoCompleteRequest", IoGetCurrentIrpStackLocation(Irp), Irp->IoStatus.Status);
    }
    io.Observe(sim::IrpStep::Complete, Irp, Irp->IoStatus.Status);
    machine.SwitchPoint();

    PIO_STACK_LOCATION location = Irp->Tail.Overlay.CurrentStackLocation;
    const PIO_STACK_LOCATION completer = location;
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
    while (Irp->CurrentLocation <= Irp->StackCount + 1) {
        const auto completedIndex = static_cast<std::size_t>(Irp->CurrentLocation - 1);
        Irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
        const PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        const PVOID context = location->Context;
        const bool invoke = routine != nullptr && ShouldInvoke(Irp, location->Control);
        const bool pendingBelow = Irp->PendingReturned != FALSE;
        CheckPendingMarkAsWalkPasses(io, Irp, completedIndex, location->Control);
        CheckPowerReleaseAsWalkPasses(io, Irp, completedIndex, location);
        if (location != completer) {
            io.Observe(sim::IrpStep::Completed, Irp, Irp->IoStatus.Status, location);
        }
        ClearLocation(location);
        io.DropDevice(Irp, completedIndex);
        if (invoke) {
            const bool atTop = Irp->CurrentLocation == Irp->StackCount + 1;
            PDEVICE_OBJECT device = atTop ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            NTSTATUS result;
            // The routine at the top belongs to whoever allocated the request.
            PDRIVER_OBJECT routineDriver = atTop                ? io.Record(Irp, "IoCompleteRequest").allocatedBy
                                           : device != nullptr ? device->DriverObject
                                                               : nullptr;
            {
                sim::DriverCallScope inDriver(routineDriver);
                result = routine(device, Irp, context);
            }
            if (result == STATUS_MORE_PROCESSING_REQUIRED) {
                sim::IrpRecord& after = io.Record(Irp, "IoCompleteRequest");
                if (after.generation == generation) {
                    after.state = IrpState::Stopped;
                    after.stoppedBy = routineDriver;
                    io.Note(Irp, "completion stopped by STATUS_MORE_PROCESSING_REQUIRED");
                    if (atTop) {
                        NoteProgressIfAsked(machine, after);
                    }
                }
                return;
            }
            sim::IrpRecord& after = io.Record(Irp, "IoCompleteRequest");
            if (after.generation != generation || after.state == IrpState::Freed) {
                io.Fail(Irp, "irp-completion-continued",
                        "a completion routine sent, completed or freed the request again but did not return "
                        "STATUS_MORE_PROCESSING_REQUIRED");
            }
            if (pendingBelow && !atTop) {
                CheckPendingPropagated(io, Irp, routine, routineDriver);
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoMarkIrpPending(Irp);
        }
        location++;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
    }
    // The walk went one past the top; leave the request as its owner expects to
    // find it: at the top location.
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    sim::IrpRecord& finished = io.Record(Irp, "IoCompleteRequest");
    NoteProgressIfAsked(machine, finished);
    Finish(io, Irp, finished);
}

void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    IoCompleteRequest(Irp, PriorityBoost);
}
