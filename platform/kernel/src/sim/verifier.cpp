/*
 * Turns broken kernel rules into a stop of the machine that owns this verifier. The free functions
 * reach it through Machine::Current, so they abort when called outside a simulated machine.
 */
#include "sim/verifier.h"

#include "kernel/irql.h"
#include "sim/machine.h"

#include <cstdlib>

namespace sim {

void Verifier::Fail(const char* rule, const std::string& detail)
{
    // Whether this returns depends on Machine::Stop: it parks an activity, throws in scheduler
    // context and returns during teardown.
    machine_.Stop(rule, detail);
}

void Verifier::RequireIrqlAtMost(const char* routine, KIRQL highest)
{
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > highest) {
        Fail(rule::kIrqlTooHigh, std::string(routine) + " called at IRQL " + std::to_string(irql) +
                                     ", allowed up to " + std::to_string(highest));
    }
}

bool Verifier::AnyArmedIn(const void* base, std::size_t size) const
{
    const char* start = static_cast<const char*>(base);
    // armed_ is ordered by address, so only the first entry at or above base needs a test: with
    // base 0x1000 and size 0x40, an entry at 0x1020 counts and one at 0x1040 does not.
    auto found = armed_.lower_bound(base);
    return found != armed_.end() && static_cast<const char*>(found->first) < start + size;
}

void Verifier::CheckNothingArmedIn(const void* base, std::size_t size, const std::string& owner)
{
    if (AnyArmedIn(base, size)) {
        // The same lookup as AnyArmedIn names the armed object in the report.
        Fail(rule::kFreedWhileArmed,
             owner + " freed while the " + armed_.lower_bound(base)->second + " in it is still armed or queued");
    }
}

void RequireIrqlAtMost(const char* routine, KIRQL highest)
{
    Machine::Current().Checks().RequireIrqlAtMost(routine, highest);
}

void NotImplemented(const char* routine)
{
    Machine::Current().Checks().Fail(rule::kNotImplemented, std::string(routine) + " is not built in this simulation");
}

}  // namespace sim
