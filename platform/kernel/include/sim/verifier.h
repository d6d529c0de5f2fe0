// The verifier: rules every driver must keep, checked on every run. A broken
// rule stops the machine with a report naming the rule, the seed and the
// activity; tests that expect a rule to fire look for its name.
#pragma once

#include "kernel/basetypes.h"

#include <map>
#include <string>

namespace sim {

class Machine;

// Rule names, shared by the checks and the tests that make them fire.
namespace rule {
inline constexpr const char* kIrqlTooHigh = "irql-too-high";
inline constexpr const char* kIrqlRaiseLower = "irql-raise-lower";
inline constexpr const char* kWaitAtDispatch = "wait-at-dispatch";
inline constexpr const char* kSpinLockTwice = "spin-lock-taken-twice";
inline constexpr const char* kSpinLockNotHeld = "spin-lock-released-not-held";
inline constexpr const char* kSpinLockOrder = "spin-lock-released-out-of-order";
inline constexpr const char* kSpinLockIrql = "spin-lock-irql";
inline constexpr const char* kLockOrderInversion = "lock-order-inversion";
inline constexpr const char* kLockHeldAtExit = "lock-held-at-exit";
inline constexpr const char* kIrqlLeftRaised = "irql-left-raised";
inline constexpr const char* kWorkItemQueuedTwice = "work-item-queued-twice";
inline constexpr const char* kWorkItemFreedQueued = "work-item-freed-while-queued";
inline constexpr const char* kFreedWhileArmed = "freed-while-armed";
inline constexpr const char* kRemoveLockTag = "remove-lock-tag";
inline constexpr const char* kRemoveLockReleased = "remove-lock-over-released";
inline constexpr const char* kDeviceQueueIrql = "device-queue-irql";
inline constexpr const char* kPoolOverrun = "pool-overrun";
inline constexpr const char* kPoolHeaderCorrupted = "pool-header-corrupted";
inline constexpr const char* kPoolDoubleFree = "pool-double-free";
inline constexpr const char* kPoolWrongTag = "pool-wrong-tag";
inline constexpr const char* kPoolFreeUnknown = "pool-free-unknown";
inline constexpr const char* kPoolLeak = "pool-leak";
inline constexpr const char* kMdlFreeUnknown = "mdl-free-unknown";
inline constexpr const char* kMdlFreedLocked = "mdl-freed-locked";
inline constexpr const char* kMdlLockedTwice = "mdl-locked-twice";
inline constexpr const char* kMdlNotLocked = "mdl-not-locked";
inline constexpr const char* kMdlPartialTooSmall = "mdl-partial-too-small";
inline constexpr const char* kMdlPartialOutsideSource = "mdl-partial-outside-source";
inline constexpr const char* kMdlPartialStillMapped = "mdl-partial-rebuilt-while-mapped";
inline constexpr const char* kMdlLeak = "mdl-leak";
inline constexpr const char* kDeadlock = "deadlock";
inline constexpr const char* kLivelock = "livelock";
inline constexpr const char* kVirtualTimeLimit = "virtual-time-limit";
inline constexpr const char* kException = "exception";
inline constexpr const char* kNotImplemented = "not-implemented";
}  // namespace rule

class Verifier {
public:
    explicit Verifier(Machine& machine) : machine_(machine) {}

    // Stops the machine: `rule` names the rule, `detail` says what broke it.
    // From a simulated activity it does not return. It is not declared
    // [[noreturn]]: AddressSanitizer mishandles calls to such functions on
    // fiber stacks.
    void Fail(const char* rule, const std::string& detail);
    // Checks run on every call of the hot paths: a fixed text costs nothing
    // until it fails; a text that must be built is built after the test, by
    // the caller (`if (!holds) Fail(...)`).
    void Check(bool holds, const char* rule, const char* detail)
    {
        if (!holds) {
            Fail(rule, detail);
        }
    }

    // Each platform routine declares the highest IRQL it may be called at.
    void RequireIrqlAtMost(const char* routine, KIRQL highest);

    // Kernel objects that must not vanish while the kernel still holds them
    // (armed timers, queued DPCs and work items), by address.
    void TrackArmed(const void* object, const char* what) { armed_[object] = what; }
    void UntrackArmed(const void* object) { armed_.erase(object); }
    // Fails when [base, base+size) still holds an armed object; `owner` names the memory.
    void CheckNothingArmedIn(const void* base, std::size_t size, const std::string& owner);
    // Whether [base, base+size) holds an armed object, for a caller that
    // names the memory only when it must.
    bool AnyArmedIn(const void* base, std::size_t size) const;
    std::size_t ArmedCount() const { return armed_.size(); }

private:
    Machine& machine_;
    std::map<const void*, const char*> armed_;
};

// Shorthand used at the top of platform routines.
void RequireIrqlAtMost(const char* routine, KIRQL highest);

// For routines that are declared but not built: stop loudly rather than
// pretend success.
void NotImplemented(const char* routine);

}  // namespace sim
