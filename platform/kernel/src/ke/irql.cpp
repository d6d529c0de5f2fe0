/*
 * Tracks the IRQL of the running simulated activity. Each raise or lower is checked against the
 * current level through the machine's verifier. The machine is pinned whenever a raise ends at
 * DISPATCH_LEVEL or above. It is unpinned, with a switch point offered, when a lower ends below
 * DISPATCH_LEVEL. Callers are expected to pair KeRaiseIrql with a later KeLowerIrql so the pin and
 * unpin calls balance.
 */
#include "kernel/irql.h"

#include "sim/machine.h"
#include "sim/verifier.h"

#include <string>

using sim::Machine;

KIRQL KeGetCurrentIrql()
{
    const sim::Activity* activity = Machine::Current().CurrentActivity();
    // With no current activity the caller reads as running at HIGH_LEVEL.
    return activity != nullptr ? activity->irql : HIGH_LEVEL;
}

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    Machine& machine = Machine::Current();
    sim::Activity* self = machine.CurrentActivity();
    // Raising to a lower level than the current one breaks the rule; raising to the same level
    // passes.
    if (self == nullptr || NewIrql < self->irql) {
        machine.Checks().Fail(sim::rule::kIrqlRaiseLower,
                              "KeRaiseIrql to " + std::to_string(NewIrql) + " from a higher IRQL");
    }
    *OldIrql = self->irql;
    self->irql = NewIrql;
    // Pin is called on every raise that ends at or above DISPATCH_LEVEL, including DISPATCH_LEVEL
    // to DISPATCH_LEVEL.
    if (NewIrql >= DISPATCH_LEVEL) {
        machine.Pin();
    }
}

KIRQL KeRaiseIrqlToDpcLevel()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeLowerIrql(KIRQL NewIrql)
{
    Machine& machine = Machine::Current();
    sim::Activity* self = machine.CurrentActivity();
    // Lowering to a level above the current one breaks the rule; lowering to the same level
    // passes.
    if (self == nullptr || NewIrql > self->irql) {
        machine.Checks().Fail(sim::rule::kIrqlRaiseLower,
                              "KeLowerIrql to " + std::to_string(NewIrql) + " from a lower IRQL");
    }
    // A DPC activity may only move within DISPATCH_LEVEL and above, so a DPC lowering to
    // PASSIVE_LEVEL fails this check.
    machine.Checks().Check(self->Kind() != sim::ActivityKind::DpcProcessor || NewIrql >= DISPATCH_LEVEL,
                           sim::rule::kIrqlRaiseLower, "a DPC lowered its IRQL below DISPATCH_LEVEL");
    self->irql = NewIrql;
    if (NewIrql < DISPATCH_LEVEL) {
        machine.Unpin();
        machine.SwitchPoint();  // DPCs held off by the raised IRQL may run now
    }
}

ULONG KeGetCurrentProcessorNumber()
{
    return static_cast<ULONG>(Machine::Current().CurrentProcessor().index);
}
