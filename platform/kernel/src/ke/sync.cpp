#include "kernel/sync.h"

#include "sim/lock_order.h"
#include "sim/machine.h"
#include "sim/verifier.h"

#include <map>
#include <vector>

using sim::Machine;

namespace {

// Activities spinning on a held lock; they are woken to retry when it is
// released. Spinning is modelled as blocking, which is the same to every other
// activity and cheaper to simulate.
struct SpinWaiters {
    explicit SpinWaiters(Machine&) {}
    std::map<PKSPIN_LOCK, std::vector<sim::Activity*>> byLock;
};

// `site` is the return address of the routine the caller called, for the
// lock-order report.
void AcquireAtDispatch(Machine& machine, PKSPIN_LOCK lock, const void* site)
{
    machine.SwitchPoint();
    sim::Activity* self = machine.CurrentActivity();
    const auto me = reinterpret_cast<KSPIN_LOCK>(self);
    machine.Checks().Check(*lock != me, sim::rule::kSpinLockTwice, "a spin lock acquired again by its holder");
    while (*lock != 0) {
        machine.Service<SpinWaiters>().byLock[lock].push_back(self);
        machine.Block("a spin lock");
    }
    *lock = me;
    self->heldLocks.push_back(lock);
    sim::LockOrder::Of(machine).Acquired(lock, sim::LockKind::Spin, site, true);
}

void ReleaseAtDispatch(Machine& machine, PKSPIN_LOCK lock)
{
    sim::Activity* self = machine.CurrentActivity();
    machine.Checks().Check(self != nullptr && *lock == reinterpret_cast<KSPIN_LOCK>(self),
                           sim::rule::kSpinLockNotHeld, "a spin lock released by an activity that does not hold it");
    machine.Checks().Check(self->heldLocks.back() == lock, sim::rule::kSpinLockOrder,
                           "spin locks released out of order");
    self->heldLocks.pop_back();
    sim::LockOrder::Of(machine).Released(lock, sim::LockKind::Spin);
    *lock = 0;
    auto& waiters = machine.Service<SpinWaiters>().byLock;
    auto found = waiters.find(lock);
    if (found != waiters.end()) {
        for (sim::Activity* waiter : found->second) {
            machine.Wake(waiter, 0);
        }
        waiters.erase(found);
    }
    machine.SwitchPoint();
}

void RequireDispatchLevel(Machine& machine, const char* routine)
{
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
        machine.Checks().Fail(sim::rule::kSpinLockIrql, std::string(routine) + " needs the caller at DISPATCH_LEVEL");
    }
}

}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    *SpinLock = 0;
    if (Machine* machine = Machine::CurrentOrNull()) {
        sim::LockOrder::Of(*machine).Forget(SpinLock);
    }
}

namespace {

// A halted machine only unwinds its threads, and nothing will ever release a
// lock one of them held: a destructor taking a lock on the way out must not
// wait for it (its waits end at once, so it would spin for ever). Acquire and
// release do nothing there, and leave the IRQL as it is.
bool RefusedByHaltedMachine()
{
    return Machine::Current().Halted();
}

}  // namespace

// The return addresses taken here name the caller's acquisition site, so
// these stay real calls.
[[gnu::noinline]] void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
    if (RefusedByHaltedMachine()) {
        *OldIrql = KeGetCurrentIrql();
        return;
    }
    sim::RequireIrqlAtMost("KeAcquireSpinLock", DISPATCH_LEVEL);
    KeRaiseIrql(DISPATCH_LEVEL, OldIrql);
    AcquireAtDispatch(Machine::Current(), SpinLock, __builtin_return_address(0));
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    if (RefusedByHaltedMachine()) {
        return;
    }
    Machine& machine = Machine::Current();
    RequireDispatchLevel(machine, "KeReleaseSpinLock");
    ReleaseAtDispatch(machine, SpinLock);
    KeLowerIrql(NewIrql);
}

[[gnu::noinline]] void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    if (RefusedByHaltedMachine()) {
        return;
    }
    Machine& machine = Machine::Current();
    RequireDispatchLevel(machine, "KeAcquireSpinLockAtDpcLevel");
    AcquireAtDispatch(machine, SpinLock, __builtin_return_address(0));
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    if (RefusedByHaltedMachine()) {
        return;
    }
    Machine& machine = Machine::Current();
    RequireDispatchLevel(machine, "KeReleaseSpinLockFromDpcLevel");
    ReleaseAtDispatch(machine, SpinLock);
}

[[gnu::noinline]] void IoAcquireCancelSpinLock(PKIRQL Irql)
{
    if (RefusedByHaltedMachine()) {
        *Irql = KeGetCurrentIrql();
        return;
    }
    Machine& machine = Machine::Current();
    sim::RequireIrqlAtMost("IoAcquireCancelSpinLock", DISPATCH_LEVEL);
    KeRaiseIrql(DISPATCH_LEVEL, Irql);
    AcquireAtDispatch(machine, &machine.cancelSpinLock, __builtin_return_address(0));
}

void IoReleaseCancelSpinLock(KIRQL Irql)
{
    KeReleaseSpinLock(&Machine::Current().cancelSpinLock, Irql);
}

// Each interlocked operation is one indivisible step at a switch point: the
// switch happens before it, never in the middle.
namespace {
void InterlockedSwitchPoint()
{
    Machine::Current().SwitchPoint();
}
}  // namespace

LONG InterlockedIncrement(LONG volatile* Addend)
{
    InterlockedSwitchPoint();
    const LONG value = *Addend + 1;
    *Addend = value;
    return value;
}

LONG InterlockedDecrement(LONG volatile* Addend)
{
    InterlockedSwitchPoint();
    const LONG value = *Addend - 1;
    *Addend = value;
    return value;
}

LONG InterlockedExchange(LONG volatile* Target, LONG Value)
{
    InterlockedSwitchPoint();
    const LONG old = *Target;
    *Target = Value;
    return old;
}

LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value)
{
    InterlockedSwitchPoint();
    const LONG old = *Addend;
    *Addend = old + Value;
    return old;
}

LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand)
{
    InterlockedSwitchPoint();
    const LONG old = *Destination;
    if (old == Comparand) {
        *Destination = Exchange;
    }
    return old;
}

PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value)
{
    InterlockedSwitchPoint();
    PVOID old = *Target;
    *Target = Value;
    return old;
}

PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand)
{
    InterlockedSwitchPoint();
    PVOID old = *Destination;
    if (old == Comparand) {
        *Destination = Exchange;
    }
    return old;
}
