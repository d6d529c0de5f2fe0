// Events, timers, waits and DPCs.
#include "kernel/dispatcher.h"

#include "dpc_owners.h"
#include "kernel/status.h"
#include "sim/dispatcher.h"
#include "sim/livelock.h"
#include "sim/lock_order.h"
#include "sim/machine.h"
#include "sim/verifier.h"

#include <cstdio>
#include <string>

using sim::Machine;

namespace {

// One waiting thread, linked into the object's wait list. It lives on the
// waiter's stack, which stays put while the waiter is blocked.
struct WaitBlock {
    LIST_ENTRY Link;
    sim::Activity* Thread;
    bool HasTimeout;
    // Valid only when HasTimeout is set; it is the key used to cancel the timeout callback once
    // the object satisfies the wait.
    sim::TimedKey Timeout;
};

bool IsSynchronization(const DISPATCHER_HEADER* header)
{
    return header->Type == EventSynchronizationObject || header->Type == TimerSynchronizationObject;
}

void InitializeHeader(DISPATCHER_HEADER* header, UCHAR type, LONG state)
{
    header->Type = type;
    header->Absolute = FALSE;
    header->Size = 0;
    header->Inserted = FALSE;
    header->SignalState = state;
    InitializeListHead(&header->WaitListHead);
    header->UsedAsLock = FALSE;
}

// Releases waiters while the object stays signalled: every waiter of a
// notification object, one waiter of a synchronization object (which the
// release resets).
void SatisfyWaiters(Machine& machine, DISPATCHER_HEADER* header)
{
    // For example, a notification event with three waiters wakes all three and stays at 1. A
    // synchronization event wakes the first waiter and drops to 0, which ends the loop and leaves
    // the other two queued.
    while (header->SignalState > 0 && !IsListEmpty(&header->WaitListHead)) {
        WaitBlock* block = CONTAINING_RECORD(RemoveHeadList(&header->WaitListHead), WaitBlock, Link);
        if (IsSynchronization(header)) {
            header->SignalState = 0;
        }
        if (block->HasTimeout) {
            // Cancelling the timeout here means a woken waiter gets exactly one wake,
            // STATUS_SUCCESS, and never also STATUS_TIMEOUT.
            machine.Cancel(block->Timeout);
        }
        machine.Wake(block->Thread, STATUS_SUCCESS);
    }
}

// Converts a due time (negative: relative; positive: absolute system time) to
// the machine's clock.
sim::Time DueToClock(Machine& machine, LONGLONG due)
{
    // Relative values are negative, so subtracting adds: a due of -100 at Now 1000 gives 1100.
    return due < 0 ? machine.Now() - due : due;
}

std::string Describe(const char* what, const void* object)
{
    char text[64];
    // snprintf truncates anything longer than 63 characters.
    std::snprintf(text, sizeof(text), "%s %p", what, object);
    return text;
}

}  // namespace

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    InitializeHeader(&Event->Header,
                     Type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject, State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    sim::RequireIrqlAtMost("KeSetEvent", DISPATCH_LEVEL);
    // The switch point comes before the set; sim::SetEventWithoutSwitch is the same step for
    // callers that must not yield here.
    Machine::Current().SwitchPoint();
    return sim::SetEventWithoutSwitch(Event);
}

void KeDeclareEventLock(PRKEVENT Event)
{
    Event->Header.UsedAsLock = TRUE;
    // Clears any order history recorded for this event before it starts being tracked as a lock.
    sim::LockOrder::Of(Machine::Current()).Forget(Event);
}

LONG sim::SetEventWithoutSwitch(PRKEVENT event)
{
    // Setting an event declared a lock counts as releasing that lock.
    if (event->Header.UsedAsLock) {
        sim::LockOrder::Of(Machine::Current()).Released(event, sim::LockKind::Passive);
    }
    const LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    SatisfyWaiters(Machine::Current(), &event->Header);
    return previous;
}

void KeClearEvent(PRKEVENT Event)
{
    // Unlike KeResetEvent, this checks no IRQL and returns no previous state.
    Machine::Current().SwitchPoint();
    Event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT Event)
{
    sim::RequireIrqlAtMost("KeResetEvent", DISPATCH_LEVEL);
    Machine::Current().SwitchPoint();
    const LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

LONG KeReadStateEvent(PRKEVENT Event)
{
    return Event->Header.SignalState;
}

namespace {

// A wait that took an event declared a lock took the lock.
NTSTATUS NoteLockTaken(Machine& machine, const DISPATCHER_HEADER* header, NTSTATUS status, const void* site,
                       bool waited)
{
    // Only a successful wait takes the lock; a time-out does not.
    if (header->UsedAsLock && status == STATUS_SUCCESS) {
        sim::LockOrder::Of(machine).Acquired(header, sim::LockKind::Passive, site, waited);
    }
    return status;
}

}  // namespace

// The return address names the caller's site when the object is a lock.
[[gnu::noinline]] NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                 BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    Machine& machine = Machine::Current();
    if (machine.Halted()) {
        return sim::kRefusedByHaltedMachine;  // nothing could ever end the wait
    }
    // A zero time-out is a poll that never blocks, so it is allowed up to DISPATCH_LEVEL. A null
    // Timeout waits forever, and any blocking wait must come from below DISPATCH_LEVEL.
    const bool poll = Timeout != nullptr && Timeout->QuadPart == 0;
    if (poll) {
        sim::RequireIrqlAtMost("KeWaitForSingleObject", DISPATCH_LEVEL);
    } else {
        machine.Checks().Check(KeGetCurrentIrql() < DISPATCH_LEVEL, sim::rule::kWaitAtDispatch,
                               "KeWaitForSingleObject with a non-zero time-out at DISPATCH_LEVEL or above");
    }
    machine.SwitchPoint();
    auto* header = static_cast<DISPATCHER_HEADER*>(Object);
    // A signalled object ends the wait at once; a synchronization object is consumed by the waiter
    // that takes it.
    if (header->SignalState > 0) {
        if (IsSynchronization(header)) {
            header->SignalState = 0;
        }
        // waited is false only for a poll, even when a non-zero wait found the object already
        // signalled.
        return NoteLockTaken(machine, header, STATUS_SUCCESS, __builtin_return_address(0), !poll);
    }
    if (poll) {
        return STATUS_TIMEOUT;
    }
    // The block lives on this stack frame; it stays valid because the frame does not return until
    // Block does, after the block has been unlinked.
    WaitBlock block{};
    block.Thread = machine.CurrentActivity();
    InsertTailList(&header->WaitListHead, &block.Link);
    if (Timeout != nullptr) {
        block.HasTimeout = true;
        // The time-out unlinks the block itself, because SatisfyWaiters will not reach it once it
        // has timed out.
        block.Timeout = machine.Schedule(DueToClock(machine, Timeout->QuadPart), [&machine, &block, Object] {
            RemoveEntryList(&block.Link);
            machine.Wake(block.Thread, STATUS_TIMEOUT);
            sim::LivelockWatch::Of(machine).Expired(block.Thread, Object, "object");
        });
    }
    // Block returns whatever status the waker passed: STATUS_SUCCESS from SatisfyWaiters or
    // STATUS_TIMEOUT from the scheduled callback.
    return NoteLockTaken(machine, header, machine.Block(Describe("object", Object)), __builtin_return_address(0),
                         true);
}

// The return address tells one delay loop from another.
[[gnu::noinline]] NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    Machine& machine = Machine::Current();
    if (machine.Halted()) {
        return sim::kRefusedByHaltedMachine;
    }
    machine.Checks().Check(KeGetCurrentIrql() < DISPATCH_LEVEL, sim::rule::kWaitAtDispatch,
                           "KeDelayExecutionThread at DISPATCH_LEVEL or above");
    sim::Activity* self = machine.CurrentActivity();
    const void* site = __builtin_return_address(0);
    // Nothing else wakes this thread, so the delay always ends with STATUS_SUCCESS.
    machine.Schedule(DueToClock(machine, Interval->QuadPart), [&machine, self, site] {
        machine.Wake(self, STATUS_SUCCESS);
        sim::LivelockWatch::Of(machine).Expired(self, site, "a delay at");
    });
    machine.Block("a delay");
    return STATUS_SUCCESS;
}

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    Dpc->Type = 0x13;
    Dpc->Importance = 1;
    Dpc->Inserted = FALSE;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    // Records the driver current when the DPC was initialised; with no machine, nothing is
    // recorded.
    if (sim::Machine* machine = sim::Machine::CurrentOrNull()) {
        machine->Service<sim::DpcOwners>().owners[Dpc] = sim::CurrentDriver();
    }
}

namespace {

BOOLEAN QueueDpcOn(Machine& machine, sim::Processor& processor, PRKDPC dpc, PVOID argument1, PVOID argument2)
{
    if (dpc->Inserted) {
        // A second insert while the DPC is queued also leaves its earlier system arguments in
        // place.
        return FALSE;  // already queued: it runs once
    }
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->Inserted = TRUE;
    machine.Checks().TrackArmed(dpc, "DPC");
    machine.QueueDpc(processor, dpc);
    return TRUE;
}

}  // namespace

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    Machine& machine = Machine::Current();
    // The DPC is always queued on the calling thread's current processor.
    const BOOLEAN queued = QueueDpcOn(machine, machine.CurrentProcessor(), Dpc, SystemArgument1, SystemArgument2);
    machine.SwitchPoint();
    return queued;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    Machine& machine = Machine::Current();
    machine.SwitchPoint();
    if (!Dpc->Inserted) {
        return FALSE;
    }
    machine.RemoveDpc(Dpc);
    Dpc->Inserted = FALSE;
    machine.Checks().UntrackArmed(Dpc);
    return TRUE;
}

namespace {

// Declared ahead because ExpireTimer re-arms periodic timers.
void ArmTimer(Machine& machine, PKTIMER timer, sim::Time due);

// Runs in the simulated interrupt context when a timer's deadline passes.
void ExpireTimer(Machine& machine, PKTIMER timer)
{
    // Inserted is cleared first so that re-arming below, or a KeSetTimerEx from the DPC, starts
    // from an unarmed timer.
    timer->Header.Inserted = FALSE;
    machine.Checks().UntrackArmed(timer);
    timer->Header.SignalState = 1;
    sim::LivelockWatch::Of(machine).Expired(nullptr, timer, "timer");
    SatisfyWaiters(machine, &timer->Header);
    if (timer->Dpc != nullptr) {
        LARGE_INTEGER when;
        when.QuadPart = machine.Now();
        // The expiry time is passed split into its low and high 32-bit halves as the two system
        // arguments.
        QueueDpcOn(machine, machine.CurrentProcessor(), timer->Dpc,
                   reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(when.u.LowPart)),
                   reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(when.u.HighPart))));
    }
    if (timer->Period > 0) {
        // The next due time is built from the previous scheduled due time, not from Now, so
        // periods do not drift: due 5000 with period 10 gives 5000 + 10 * kMillisecond.
        ArmTimer(machine, timer, timer->DueTime + static_cast<sim::Time>(timer->Period) * sim::kMillisecond);
    }
}

void ArmTimer(Machine& machine, PKTIMER timer, sim::Time due)
{
    const sim::TimedKey key = machine.Schedule(due, [&machine, timer] { ExpireTimer(machine, timer); });
    // The key is kept so DisarmTimer can cancel exactly this scheduled expiry.
    timer->DueTime = key.due;
    timer->Sequence = key.sequence;
    timer->Header.Inserted = TRUE;
    machine.Checks().TrackArmed(timer, "timer");
}

BOOLEAN DisarmTimer(Machine& machine, PKTIMER timer)
{
    if (!timer->Header.Inserted) {
        return FALSE;
    }
    machine.Cancel(sim::TimedKey{timer->DueTime, timer->Sequence});
    timer->Header.Inserted = FALSE;
    machine.Checks().UntrackArmed(timer);
    return TRUE;
}

}  // namespace

void KeInitializeTimer(PKTIMER Timer)
{
    KeInitializeTimerEx(Timer, NotificationTimer);
}

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    InitializeHeader(&Timer->Header,
                     Type == SynchronizationTimer ? TimerSynchronizationObject : TimerNotificationObject, 0);
    Timer->DueTime = 0;
    Timer->Sequence = 0;
    Timer->Dpc = nullptr;
    Timer->Period = 0;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    sim::RequireIrqlAtMost("KeSetTimerEx", DISPATCH_LEVEL);
    Machine& machine = Machine::Current();
    machine.SwitchPoint();
    const BOOLEAN wasArmed = DisarmTimer(machine, Timer);
    // Re-arming clears the signal; a Period of zero or less makes a one-shot timer, because
    // ExpireTimer re-arms only when Period > 0.
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    ArmTimer(machine, Timer, DueToClock(machine, DueTime.QuadPart));
    // TRUE means the timer was still armed, and that pending expiry was replaced.
    return wasArmed;
}

BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    sim::RequireIrqlAtMost("KeCancelTimer", DISPATCH_LEVEL);
    Machine& machine = Machine::Current();
    machine.SwitchPoint();
    // A DPC the timer has already queued stays queued: cancelling the timer
    // does not withdraw it.
    return DisarmTimer(machine, Timer);
}

BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}

// The tick is 10 ms.
constexpr ULONG kTimeIncrement = 100'000;

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    CurrentTime->QuadPart = Machine::Current().Now();
}

void KeQueryTickCount(PLARGE_INTEGER TickCount)
{
    Machine& machine = Machine::Current();
    // For example, 25 ms after boot is 250,000 units, which divides down to 2 ticks.
    TickCount->QuadPart = (machine.Now() - machine.BootTime()) / kTimeIncrement;
}

ULONGLONG KeQueryInterruptTime()
{
    Machine& machine = Machine::Current();
    // Unlike KeQuerySystemTime, this counts from boot rather than giving the absolute clock.
    return static_cast<ULONGLONG>(machine.Now() - machine.BootTime());
}

ULONG KeQueryTimeIncrement()
{
    return kTimeIncrement;
}
