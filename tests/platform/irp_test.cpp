// Requests through a two-driver stack: completion routines and their flags,
// pending propagation, STATUS_MORE_PROCESSING_REQUIRED, the I/O manager's
// finish for buffered and direct I/O, cancellation, and the verifier's
// request rules.
#include "sim_test.h"

#include "kernel/irp.h"
#include "kernel/mdl.h"
#include "kernel/status.h"
#include "sim/iomanager.h"
#include "sim/irp_rules.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace simtest;

namespace {

// How the bottom driver treats a request; tests set it before sending.
struct BottomBehaviour {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    // Copied into IoStatus.Information on every completion this driver makes, including the
    // STATUS_CANCELLED ones from the cancel paths.
    bool pend = false;             // complete later from a timer DPC instead of at once
    // Delay before the timer's DPC completes a pended request; it is not used when completeInside
    // is set or when a cancel is seen at dispatch.
    LONGLONG pendMs = 5;
    bool cancellable = false;      // set a cancel routine while pending
    // Read only on the pending paths: when false, the dispatch still returns STATUS_PENDING, but
    // the location is never marked.
    bool markPending = true;       // a faulty driver forgets to
    bool completeInside = false;   // with pend: completes before its dispatch routine returns STATUS_PENDING
    std::vector<UCHAR> reply;      // bytes written to the system buffer or MDL
    CCHAR boost = IO_NO_INCREMENT; // the priority boost it completes with
    // Faults of a driver completing at once: it completes a second time,
    // returns another status than it completed with, or prepares a stack
    // location for a driver below although it is the bottom of the stack.
    bool completeTwice = false;
    // When set, the non-pending path returns this value instead of the status it completed with;
    // the pending paths ignore it.
    std::optional<NTSTATUS> returned = std::nullopt;
    bool prepareNextLocation = false;
    // Counts every call to BottomDispatch, including a resend of the same request from a
    // completion routine, so a resend case expects 2.
    int dispatched = 0;
};

// Points at the bottomBehaviour of the Stack built last: each Stack constructor rebinds it, and
// the dispatch, DPC and cancel routines read it, so a test may use only one Stack at a time.
BottomBehaviour* behaviour = nullptr;

// Holds the timer and DPC for delayed completion, and the request they will complete; irp is
// cleared, under the cancel spin lock, by whichever of the DPC and the cancel routine takes the
// request.
struct PendingCompletion {
    KTIMER timer;
    KDPC dpc;
    PIRP irp = nullptr;
};
// Rebound to the current Stack's completion by its constructor, like behaviour.
PendingCompletion* pending = nullptr;

// Writes the reply through the MDL's system address when the request carries one (direct I/O), and
// into the system buffer otherwise (buffered I/O); an empty reply writes nothing, so a request
// with neither buffer is left alone.
void WriteReply(PIRP irp)
{
    if (behaviour->reply.empty()) {
        return;
    }
    void* target = irp->MdlAddress != nullptr ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority)
                                              : irp->AssociatedIrp.SystemBuffer;
    std::memcpy(target, behaviour->reply.data(), behaviour->reply.size());
}

// Fills IoStatus and completes the request with the configured boost; only the deliberate
// completeTwice fault calls it again for the same request.
void CompleteNow(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = behaviour->information;
    IoCompleteRequest(irp, behaviour->boost);
}

// The cancel spin lock decides who completes a pending request: the cancel
// routine (called holding it) or the timer's DPC (which takes it).
void CancelPending(PDEVICE_OBJECT, PIRP irp)
{
    // Cleared before the lock is released, so a DPC that gets the lock next finds nothing and
    // returns without completing.
    pending->irp = nullptr;
    // The lock must be released at the IRQL saved in CancelIrql by the code that acquired it
    // before calling this routine, and before completing.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CompleteNow(irp, STATUS_CANCELLED);
}

void CompleteFromDpc(PKDPC, PVOID, PVOID, PVOID)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = pending->irp;
    // The DPC loses in two ways: the cancel routine already ran and cleared irp, or IoCancelIrp
    // already took the cancel routine (IoSetCancelRoutine returns null) and will call
    // CancelPending. The second test applies only when cancellable, since otherwise no routine was
    // ever set and null would be returned anyway.
    if (irp == nullptr || (behaviour->cancellable && IoSetCancelRoutine(irp, nullptr) == nullptr)) {
        IoReleaseCancelSpinLock(irql);
        return;  // the cancel routine owns it
    }
    // Taking the request while still holding the lock means a later IoCancelIrp cannot find a
    // cancel routine, so exactly one side completes.
    pending->irp = nullptr;
    IoReleaseCancelSpinLock(irql);
    // The reply is written after the lock is released; from here on this DPC is the only
    // completer.
    WriteReply(irp);
    CompleteNow(irp, behaviour->status);
}

// Takes one of three paths: complete at once; mark, complete inside, and return STATUS_PENDING; or
// mark, park the request for the timer's DPC, and return STATUS_PENDING. The prepareNextLocation
// fault runs first, on every path.
NTSTATUS BottomDispatch(PDEVICE_OBJECT, PIRP irp)
{
    ++behaviour->dispatched;
    if (behaviour->prepareNextLocation) {
        // The bottom device has no location below its own, so this copy is the step the
        // irp-no-next-stack-location case expects the verifier to stop on.
        IoCopyCurrentIrpStackLocationToNext(irp);
    }
    if (!behaviour->pend) {
        WriteReply(irp);
        // The same value is used for both completions (with completeTwice) and as the default
        // return, so a correct driver returns what it completed with.
        const NTSTATUS status = behaviour->status;
        CompleteNow(irp, status);
        if (behaviour->completeTwice) {
            CompleteNow(irp, status);
        }
        return behaviour->returned.value_or(status);
    }
    if (behaviour->markPending) {
        // Marked before any completion or timer can start; once completion begins, the request may
        // be gone or reused.
        IoMarkIrpPending(irp);
    }
    // The request finishes before the dispatch returns, so routines above see PendingReturned TRUE
    // while still inside this call, and IoCallDriver then returns STATUS_PENDING for an already
    // completed request.
    if (behaviour->completeInside) {
        WriteReply(irp);
        CompleteNow(irp, behaviour->status);
        return STATUS_PENDING;
    }
    // Stored before the cancel routine and the timer are set, so both the DPC and CancelPending
    // can find it.
    pending->irp = irp;
    if (behaviour->cancellable) {
        IoSetCancelRoutine(irp, CancelPending);
        // A cancel may have come before the routine was set: Cancel is already TRUE. If the
        // routine can be taken back (non-null), this dispatch completes the request itself and
        // arms no timer. If it is null, IoCancelIrp owns the routine and CancelPending completes;
        // the timer below is still armed, but its DPC then finds irp cleared.
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            CompleteNow(irp, STATUS_CANCELLED);
            return STATUS_PENDING;
        }
    }
    // The DPC fires pendMs milliseconds later; DPC context is unused, since everything is read
    // through the globals.
    KeSetTimer(&pending->timer, RelativeMs(behaviour->pendMs), &pending->dpc);
    return STATUS_PENDING;
}

// The top driver passes everything down: untouched, or, when a test gives it a
// hook, with a completion routine of its own on the flags the hook names.
struct TopHook {
    // Passed in this order to IoSetCompletionRoutine; a test's TopHook{a, b, c} sets exactly these
    // three.
    BOOLEAN onSuccess = TRUE, onError = TRUE, onCancel = TRUE;
    int calls = 0;
    // PendingReturned as the routine saw it, overwritten on each call.
    BOOLEAN pendingReturned = FALSE;
    NTSTATUS result = STATUS_SUCCESS;  // what the routine returns
    std::optional<NTSTATUS> status = std::nullopt;  // the status the routine sets, if any
    bool propagatePending = true;   // a faulty routine forgets to mark its location
    bool markBeforePassing = false; // the dispatch marks its location first and returns STATUS_PENDING
    // The dispatch waits for its routine and returns the status the routine
    // saw (a routine that lets the completion go on must not be waited for).
    bool waitForRoutine = false;
    // Starts as STATUS_PENDING, and the routine overwrites it with the final status; a waiting
    // dispatch returns it.
    NTSTATUS seenStatus = STATUS_PENDING;
    // Reinitialised by TopDispatch for every request that waits, so a signal left from an earlier
    // request cannot satisfy the wait.
    KEVENT routineRan{};
};
// Null makes the top driver a plain pass-through; each Stack constructor resets it, so tests point
// it at a hook after building their Stack.
TopHook* topHook = nullptr;

NTSTATUS TopCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* hook = static_cast<TopHook*>(context);
    ++hook->calls;
    hook->pendingReturned = irp->PendingReturned;
    if (hook->status) {
        // Any override comes before seenStatus is recorded, so a waiting dispatch returns the
        // changed status.
        irp->IoStatus.Status = *hook->status;
    }
    hook->seenStatus = irp->IoStatus.Status;
    // Propagates the mark from below into the top's own location; skipping it while letting
    // completion go on is the case that stops the machine with kPendingNotPropagated.
    if (irp->PendingReturned && hook->propagatePending) {
        IoMarkIrpPending(irp);
    }
    // Only a dispatch that waits has initialised the event, so it is signalled only then.
    if (hook->waitForRoutine) {
        KeSetEvent(&hook->routineRan, 0, FALSE);
    }
    // STATUS_MORE_PROCESSING_REQUIRED stops the walk at this location; the default STATUS_SUCCESS
    // lets it go on up to the owner.
    return hook->result;
}

NTSTATUS TopDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    // The extension holds the lower device that the Stack constructor stored from
    // IoAttachDeviceToDeviceStack.
    PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
    if (topHook == nullptr) {
        // Skipping hands the top's own location to the bottom driver, so whatever routine the
        // sender set there runs when the bottom completes.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(lower, irp);
    }
    TopHook* hook = topHook;
    // Copying first gives the bottom driver its parameters; the routine is then set in that next
    // location, so it runs after the bottom completes and before any location above.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, TopCompletion, hook, hook->onSuccess, hook->onError, hook->onCancel);
    if (hook->waitForRoutine) {
        KeInitializeEvent(&hook->routineRan, NotificationEvent, FALSE);
    }
    if (hook->markBeforePassing) {
        // With the mark set and STATUS_PENDING returned whatever happens below, the routine has no
        // mark to propagate, and the return of IoCallDriver is ignored.
        IoMarkIrpPending(irp);
        IoCallDriver(lower, irp);
        return STATUS_PENDING;
    }
    const NTSTATUS status = IoCallDriver(lower, irp);
    // The wait is needed only when the request is still in flight; when the bottom completed at
    // once, the routine has already run.
    if (hook->waitForRoutine && status == STATUS_PENDING) {
        KeWaitForSingleObject(&hook->routineRan, Executive, KernelMode, FALSE, nullptr);
        // Returns the routine's view rather than STATUS_PENDING, so the request goes up unmarked
        // without any dispatch-return rule seeing it.
        return hook->seenStatus;
    }
    return status;
}

NTSTATUS BottomEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Every major function goes to the same dispatch; test cases choose the behaviour through the
    // globals.
    for (auto& slot : driver->MajorFunction) {
        slot = BottomDispatch;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TopEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto& slot : driver->MajorFunction) {
        slot = TopDispatch;
    }
    return STATUS_SUCCESS;
}

// Two drivers, one device each, the top one attached above the bottom one.
struct Stack {
    BottomBehaviour bottomBehaviour;
    PendingCompletion completion;
    PDRIVER_OBJECT bottomDriver = nullptr;
    PDRIVER_OBJECT topDriver = nullptr;
    PDEVICE_OBJECT bottom = nullptr;
    PDEVICE_OBJECT top = nullptr;

    // The same buffering flag goes on both devices, so the top device's flags match the bottom's
    // for buffered or direct I/O.
    explicit Stack(ULONG bottomFlags = DO_BUFFERED_IO)
    {
        behaviour = &bottomBehaviour;
        pending = &completion;
        topHook = nullptr;
        KeInitializeTimer(&completion.timer);
        // The DPC gets a null context because CompleteFromDpc finds its request through pending.
        KeInitializeDpc(&completion.dpc, CompleteFromDpc, nullptr);
        sim::IoManager& io = sim::IoManager::Of(sim::Machine::Current());
        bottomDriver = io.LoadDriver(u"\\Driver\\Bottom", BottomEntry);
        topDriver = io.LoadDriver(u"\\Driver\\Top", TopEntry);
        EXPECT_EQ(IoCreateDevice(bottomDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &bottom), STATUS_SUCCESS);
        bottom->Flags |= bottomFlags;
        // Clearing DO_DEVICE_INITIALIZING, as drivers do once a device they created is set up,
        // lets requests reach it.
        bottom->Flags &= ~DO_DEVICE_INITIALIZING;
        // The extension is exactly one device pointer, filled with the lower device; attaching
        // also makes top->StackSize one more than the bottom's, which is what driver-built
        // requests allocate.
        EXPECT_EQ(IoCreateDevice(topDriver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &top),
                  STATUS_SUCCESS);
        *static_cast<PDEVICE_OBJECT*>(top->DeviceExtension) = IoAttachDeviceToDeviceStack(top, bottom);
        top->Flags |= bottomFlags;
        top->Flags &= ~DO_DEVICE_INITIALIZING;
    }

    ~Stack()
    {
        // After a verifier rule stops the machine, teardown is skipped; the rule cases rely on
        // this.
        if (sim::Machine::Current().Halted()) {
            return;
        }
        // Detaching before deleting the top avoids the device-deleted-while-attached rule; the top
        // is deleted before the device it was attached to, and the drivers are unloaded only after
        // their devices are gone.
        IoDetachDevice(bottom);
        IoDeleteDevice(top);
        IoDeleteDevice(bottom);
        sim::IoManager& io = sim::IoManager::Of(sim::Machine::Current());
        io.UnloadDriver(topDriver);
        io.UnloadDriver(bottomDriver);
    }

    // A device-control request the I/O manager frees, sent to the top and
    // waited for.
    NTSTATUS Control(ULONG code, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength,
                     IO_STATUS_BLOCK* ioStatus)
    {
        // The I/O manager signals this event and fills ioStatus when it finishes the request and
        // frees it, so the request must not be touched after IoCallDriver.
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(code, top, input, inputLength, output, outputLength, FALSE, &done,
                                                 ioStatus);
        EXPECT_NE(irp, nullptr);
        NTSTATUS status = IoCallDriver(top, irp);
        // Only a pending request needs the wait; a request that completed at once returns the
        // final status directly.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = ioStatus->Status;
        }
        return status;
    }
};

// Function codes from 0x800 up are in the range left for drivers; the two codes differ only in
// their transfer method.
constexpr ULONG kBufferedCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kOutDirectCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);

// A driver-owned request with a completion routine at the top that records
// what it saw.
struct Observed {
    int calls = 0;
    BOOLEAN pendingReturned = FALSE;
    NTSTATUS status = STATUS_PENDING;
    NTSTATUS result = STATUS_MORE_PROCESSING_REQUIRED;
    KEVENT done;
    Observed() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
};

NTSTATUS ObserveCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* observed = static_cast<Observed*>(context);
    ++observed->calls;
    observed->pendingReturned = irp->PendingReturned;
    observed->status = irp->IoStatus.Status;
    // The fields are written before the event is signalled, so a waiter reads them complete.
    KeSetEvent(&observed->done, 0, FALSE);
    return observed->result;
}

// The request has one location per device in the stack; the flush and the routine go into the
// first location, the top driver's, so the routine runs last, after every driver below is done. It
// is not built through the I/O manager, so its routine must stop the walk.
PIRP BuildOwnedRequest(Stack& stack, Observed& observed, BOOLEAN onSuccess, BOOLEAN onError, BOOLEAN onCancel)
{
    PIRP irp = IoAllocateIrp(stack.top->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    IoSetCompletionRoutine(irp, ObserveCompletion, &observed, onSuccess, onError, onCancel);
    return irp;
}

}  // namespace

TEST(IrpCompletion, RoutineRunsOnlyWhenItsInvokeFlagMatchesTheOutcome)
{
    struct Case {
        NTSTATUS status;
        bool cancel;
        BOOLEAN onSuccess, onError, onCancel;
        bool invoked;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},
        {STATUS_SUCCESS, false, FALSE, TRUE, TRUE, false},
        {STATUS_UNSUCCESSFUL, false, FALSE, TRUE, FALSE, true},
        {STATUS_UNSUCCESSFUL, false, TRUE, FALSE, TRUE, false},
        {STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
        {STATUS_SUCCESS, true, FALSE, FALSE, TRUE, true},  // cancel requested, yet it succeeded
    };
    for (const Case& c : cases) {
        RunOnMachine([&] {
            Stack stack;
            stack.bottomBehaviour.status = c.status;
            TopHook hook{c.onSuccess, c.onError, c.onCancel};
            topHook = &hook;
            Observed observed;
            PIRP irp = BuildOwnedRequest(stack, observed, TRUE, TRUE, TRUE);
            // The Cancel flag is set by hand with no cancel routine and a bottom that completes at
            // once, so only the flags decide. Example: row two completes with STATUS_SUCCESS, but
            // only onError and onCancel are TRUE, so the hook is not called.
            irp->Cancel = c.cancel ? TRUE : FALSE;
            IoCallDriver(stack.top, irp);
            EXPECT_EQ(hook.calls, c.invoked ? 1 : 0) << NtStatusName(c.status) << " cancel " << c.cancel;
            // The owner registered on all three outcomes, so its routine runs in every row.
            EXPECT_EQ(observed.calls, 1) << "the owner's routine always runs";
            EXPECT_EQ(observed.status, c.status);
            IoFreeIrp(irp);
        });
    }
}

TEST(IrpCompletion, PendingReturnedReachesEveryLevelAboveADriverThatPended)
{
    // Without a routine the top skips its location, so the owner's routine itself sits right above
    // the bottom; with one, the flag has to pass through the top's location first.
    for (const bool topHasRoutine : {false, true}) {
        RunOnMachine([&] {
            Stack stack;
            stack.bottomBehaviour.pend = true;
            TopHook hook;
            topHook = topHasRoutine ? &hook : nullptr;
            Observed observed;
            PIRP irp = BuildOwnedRequest(stack, observed, TRUE, TRUE, TRUE);
            // Both configurations return the bottom's STATUS_PENDING, because the default hook
            // neither marks early nor waits.
            EXPECT_EQ(IoCallDriver(stack.top, irp), STATUS_PENDING);
            // Completion comes later from the timer's DPC, so the test waits for the owner's
            // routine.
            KeWaitForSingleObject(&observed.done, Executive, KernelMode, FALSE, nullptr);
            EXPECT_TRUE(observed.pendingReturned) << "top routine: " << topHasRoutine;
            if (topHasRoutine) {
                EXPECT_TRUE(hook.pendingReturned);
            }
            IoFreeIrp(irp);
        });
    }
}

// A routine that lets the completion go on need not mark its location when
// its dispatch routine marked it before passing the request down, nor when
// nothing below returned the request pending.
TEST(IrpCompletion, ARoutineLeavesThePendingMarkToItsDispatchOrHasNoneToPass)
{
    struct Case {
        bool bottomPends;
        bool markBeforePassing;
    };
    // Case one: the bottom pends and the top marks before passing. Case two: nothing pends.
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        RunOnMachine([&] {
            Stack stack;
            stack.bottomBehaviour.pend = c.bottomPends;
            TopHook hook;
            hook.propagatePending = false;
            hook.markBeforePassing = c.markBeforePassing;
            topHook = &hook;
            Observed observed;
            PIRP irp = BuildOwnedRequest(stack, observed, TRUE, TRUE, TRUE);
            IoCallDriver(stack.top, irp);
            KeWaitForSingleObject(&observed.done, Executive, KernelMode, FALSE, nullptr);
            EXPECT_EQ(hook.calls, 1);
            // PendingReturned is TRUE at the hook only when the bottom pended, whatever the top's
            // own marking.
            EXPECT_EQ(hook.pendingReturned, c.bottomPends ? TRUE : FALSE);
            EXPECT_EQ(observed.pendingReturned, c.bottomPends ? TRUE : FALSE)
                << "the dispatch routine's mark reaches the owner";
            IoFreeIrp(irp);
        });
    }
}

// What an observer of the I/O manager saw, one "step device status" a line.
std::string StepText(const sim::IrpObservation& seen, const Stack& stack)
{
    // Names are indexed by the step's integer value, so this array must follow the order of the
    // step enumeration.
    static const char* const steps[] = {"dispatch", "returns", "complete", "completed", "cancel"};
    // Devices outside this Stack show as "?".
    const char* where = seen.device == stack.top ? "top" : (seen.device == stack.bottom ? "bottom" : "?");
    return std::string(steps[static_cast<int>(seen.step)]) + " " + where + " " + NtStatusName(seen.status);
}

TEST(IrpObserver, SeesEachDispatchItsReturnTheCompletionAndItsWayUpWithoutChangingTheStack)
{
    RunOnMachine([] {
        Stack stack;
        stack.bottomBehaviour.pend = true;
        TopHook hook;  // the top keeps a location of its own, which the completion passes
        topHook = &hook;
        std::vector<std::string> seen;
        sim::IoManager& io = sim::IoManager::Of(sim::Machine::Current());
        // The lambda captures stack and seen by reference, so the observer must be removed before
        // either goes out of scope.
        io.ObserveIrps([&](const sim::IrpObservation& step) { seen.push_back(StepText(step, stack)); });
        IO_STATUS_BLOCK ioStatus{};
        EXPECT_EQ(stack.Control(kBufferedCode, nullptr, 0, nullptr, 0, &ioStatus), STATUS_SUCCESS);
        // Removed before checking, so steps of the Stack's teardown are not recorded.
        io.ObserveIrps(nullptr);
        EXPECT_EQ(seen, (std::vector<std::string>{"dispatch top STATUS_SUCCESS", "dispatch bottom STATUS_SUCCESS",
                                                  "returns bottom STATUS_PENDING", "returns top STATUS_PENDING",
                                                  "complete bottom STATUS_SUCCESS",
                                                  "completed top STATUS_SUCCESS"}));
        // Observing must not add a dispatch: the bottom ran once.
        EXPECT_EQ(stack.bottomBehaviour.dispatched, 1);
    });
}

TEST(IrpCompletion, MoreProcessingRequiredStopsTheWalkUntilTheOwnerCompletesAgain)
{
    RunOnMachine([] {
        Stack stack;
        // Bottom completes at once with Information 3, which must still reach the caller's block
        // after the second completion.
        stack.bottomBehaviour.information = 3;
        TopHook hook;
        hook.result = STATUS_MORE_PROCESSING_REQUIRED;
        topHook = &hook;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK ioStatus{};
        PIRP irp = IoBuildDeviceIoControlRequest(kBufferedCode, stack.top, nullptr, 0, nullptr, 0, FALSE, &done,
                                                 &ioStatus);
        IoCallDriver(stack.top, irp);
        EXPECT_EQ(hook.calls, 1);
        // The hook returned STATUS_MORE_PROCESSING_REQUIRED, so the I/O manager's finish, which
        // signals the event, has not run.
        EXPECT_EQ(KeReadStateEvent(&done), 0) << "the walk stopped below the I/O manager";
        IoCompleteRequest(irp, IO_NO_INCREMENT);  // the top driver finishes it later
        EXPECT_EQ(KeReadStateEvent(&done), 1);
        EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(ioStatus.Information, 3u);
    });
}

namespace {
// Completes the request again from inside its own routine and then stops the outer walk, so only
// the inner completion goes on to the I/O manager's finish.
NTSTATUS CompleteAgainFromRoutine(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    ++*static_cast<int*>(context);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

TEST(IrpCompletion, ARoutineMayCompleteTheRequestAgainWhenItReturnsMoreProcessingRequired)
{
    RunOnMachine([] {
        Stack stack;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK ioStatus{};
        // Built for the bottom device, so its only location is the bottom's; the routine set below
        // goes into that location.
        PIRP irp = IoBuildDeviceIoControlRequest(kBufferedCode, stack.bottom, nullptr, 0, nullptr, 0, FALSE, &done,
                                                 &ioStatus);
        // The request goes straight to the bottom; its builder's location
        // holds a routine that completes it again from inside.
        int calls = 0;
        IoSetCompletionRoutine(irp, CompleteAgainFromRoutine, &calls, TRUE, TRUE, TRUE);
        IoCallDriver(stack.bottom, irp);
        EXPECT_EQ(calls, 1);
        // The event shows that the inner completion reached the I/O manager.
        EXPECT_EQ(KeReadStateEvent(&done), 1);
    });
}

namespace {

// Sends the request to the bottom driver again from its first completion,
// as a driver sending the next part of a transfer does; the second time the
// bottom driver completes it at once.
struct Resend {
    // Where the resend goes, given in aggregate order by SendAndResendFromCompletion.
    PDEVICE_OBJECT target = nullptr;
    int calls = 0;
};

// On the first call it switches the bottom to complete at once, refills the location the request
// just left, sets itself again and resends; both calls return STATUS_MORE_PROCESSING_REQUIRED so
// the sender keeps and frees the request.
NTSTATUS ResendOnce(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* resend = static_cast<Resend*>(context);
    if (++resend->calls == 1) {
        // Without this switch the second dispatch would also complete inside and the routine would
        // run a third time.
        behaviour->pend = false;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
        IoSetCompletionRoutine(irp, ResendOnce, resend, TRUE, TRUE, TRUE);
        IoCallDriver(resend->target, irp);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The whole sequence runs inside the first IoCallDriver: the dispatch marks and completes, the
// routine resends, and the second dispatch completes at once, all before the first dispatch
// returns STATUS_PENDING.
void SendAndResendFromCompletion(Stack& stack)
{
    stack.bottomBehaviour.pend = true;
    stack.bottomBehaviour.completeInside = true;
    Resend resend{stack.bottom};
    PIRP irp = IoAllocateIrp(stack.bottom->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    IoSetCompletionRoutine(irp, ResendOnce, &resend, TRUE, TRUE, TRUE);
    // STATUS_PENDING comes from the first dispatch even though both uses have already finished,
    // which is why the counts can be checked at once.
    EXPECT_EQ(IoCallDriver(stack.bottom, irp), STATUS_PENDING);
    EXPECT_EQ(resend.calls, 2);
    EXPECT_EQ(stack.bottomBehaviour.dispatched, 2);
    IoFreeIrp(irp);
}

}  // namespace

// The first dispatch routine marked the request, which completed and was
// sent to the same location again (and completed there at once, unmarked)
// before that routine returned STATUS_PENDING: its return speaks of the
// first use, which was marked.
TEST(IrpCompletion, ASendFromTheCompletionRoutineBeforeTheFirstDispatchReturnedKeepsEachUsesMark)
{
    // With the default markPending the first use is marked; the verifier case with markPending
    // false reuses this helper.
    RunOnMachine([] {
        Stack stack;
        SendAndResendFromCompletion(stack);
    });
}

TEST(IoManagerFinish, BufferedOutputIsCopiedBackByInformationAndNotOnError)
{
    for (const NTSTATUS status : {STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW, STATUS_UNSUCCESSFUL}) {
        RunOnMachine([&] {
            Stack stack;
            stack.bottomBehaviour.status = status;
            stack.bottomBehaviour.information = 3;
            stack.bottomBehaviour.reply = {1, 2, 3, 4, 5};
            UCHAR input[2] = {9, 9};
            UCHAR output[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
            IO_STATUS_BLOCK ioStatus{};
            // Overrides the 3 above: STATUS_BUFFER_OVERFLOW is a warning, so NT_SUCCESS is false
            // for it and it is named here. Success and overflow report 3 bytes;
            // STATUS_UNSUCCESSFUL reports 0.
            stack.bottomBehaviour.information = NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW ? 3 : 0;
            EXPECT_EQ(stack.Control(kBufferedCode, input, sizeof(input), output, sizeof(output), &ioStatus), status);
            // For a buffered request the reply's 5 bytes land in the system buffer, and only
            // Information bytes go back: 3 on success and overflow, none on error.
            const bool copied = status != STATUS_UNSUCCESSFUL;
            EXPECT_EQ(output[0], copied ? 1 : 0xEE) << NtStatusName(status);
            EXPECT_EQ(output[2], copied ? 3 : 0xEE);
            EXPECT_EQ(output[3], 0xEE) << "only Information bytes come back";
        });
    }
}

TEST(IoManagerFinish, DirectOutputLandsInTheCallersBufferAndTheMdlIsReleased)
{
    RunOnMachine([] {
        // Both devices take direct I/O, so the out-direct code gives the bottom an MDL for the
        // output.
        Stack stack(DO_DIRECT_IO);
        stack.bottomBehaviour.information = 4;
        stack.bottomBehaviour.reply = {7, 8, 9, 10};
        // The output comes from nonpaged pool and is zeroed, so bytes not written stay 0.
        auto* output = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 16, PoolTag("Test")));
        std::memset(output, 0, 16);
        IO_STATUS_BLOCK ioStatus{};
        EXPECT_EQ(stack.Control(kOutDirectCode, nullptr, 0, output, 16, &ioStatus), STATUS_SUCCESS);
        EXPECT_EQ(output[0], 7);
        EXPECT_EQ(output[3], 10);
        EXPECT_EQ(ioStatus.Information, 4u);
        // The I/O manager's finish releases the MDL it built for the output buffer.
        EXPECT_EQ(sim::LiveMdlCount(sim::Machine::Current()), 0u);
        ExFreePool(output);
    });
}

namespace {
// A driver above that turns a write into a buffered device-control request
// for the device below, keeping the write's own flags.
NTSTATUS WriteAsControl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    // The write's length becomes both buffer lengths of the control request; only the major
    // function and the device-control fields change, so the request's flags stay those of a write.
    const ULONG length = current->Parameters.Write.Length;
    IoCopyCurrentIrpStackLocationToNext(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = kBufferedCode;
    next->Parameters.DeviceIoControl.InputBufferLength = length;
    next->Parameters.DeviceIoControl.OutputBufferLength = length;
    return IoCallDriver(*static_cast<PDEVICE_OBJECT*>(device->DeviceExtension), irp);
}
}  // namespace

TEST(IoManagerFinish, CopyBackFollowsTheRequestsOwnFlagsWhenADriverReusesAWriteAsAControl)
{
    RunOnMachine([] {
        Stack stack;
        // Only the write slot is replaced; every other major function still goes to TopDispatch.
        stack.topDriver->MajorFunction[IRP_MJ_WRITE] = WriteAsControl;
        stack.bottomBehaviour.information = 4;
        stack.bottomBehaviour.reply = {0xAA, 0xAA, 0xAA, 0xAA};
        UCHAR data[4] = {1, 2, 3, 4};
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK ioStatus{};
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, stack.top, data, sizeof(data), nullptr, &done, &ioStatus);
        // Waits only when the request pended; a request that finished at once has already filled
        // ioStatus.
        if (IoCallDriver(stack.top, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        EXPECT_EQ(ioStatus.Information, 4u);
        // The bottom wrote 0xAA bytes into the system buffer and reported 4, yet the request's
        // flags are a write's, so nothing is copied back.
        EXPECT_EQ(data[0], 1) << "a write never copies back into the caller's buffer";
    });
}

namespace {
// The I/O manager does not free asynchronous requests built this way, so the routine unlocks and
// frees the MDL, frees the request, and stops the walk so it never touches the freed request
// again.
NTSTATUS FreeAsyncRequest(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* observed = static_cast<Observed*>(context);
    ++observed->calls;
    // Recorded before the request is freed; the event is signalled only after.
    observed->status = irp->IoStatus.Status;
    if (irp->MdlAddress != nullptr) {
        MmUnlockPages(irp->MdlAddress);
        IoFreeMdl(irp->MdlAddress);
    }
    IoFreeIrp(irp);
    KeSetEvent(&observed->done, 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

TEST(IrpBuild, AsynchronousReadForADirectDeviceCarriesALockedMdlThatItsBuilderFrees)
{
    RunOnMachine([] {
        Stack stack(DO_DIRECT_IO);
        stack.bottomBehaviour.pend = true;
        stack.bottomBehaviour.information = 2;
        stack.bottomBehaviour.reply = {0x41, 0x42};
        auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 64, PoolTag("Test")));
        KIRQL irql;
        // Building at DISPATCH_LEVEL shows the builder can be called there; the IRQL is restored
        // before sending.
        KeRaiseIrql(DISPATCH_LEVEL, &irql);  // the receive engines build reads from completion routines
        PIRP irp = IoBuildAsynchronousFsdRequest(IRP_MJ_READ, stack.top, buffer, 64, nullptr, nullptr);
        KeLowerIrql(irql);
        ASSERT_NE(irp, nullptr);
        ASSERT_NE(irp->MdlAddress, nullptr);
        // The MDL's pages are already locked, so the bottom can write through its system address
        // from the DPC.
        EXPECT_NE(irp->MdlAddress->MdlFlags & MDL_PAGES_LOCKED, 0);
        EXPECT_EQ(MmGetMdlByteCount(irp->MdlAddress), 64u);
        EXPECT_EQ(IoGetNextIrpStackLocation(irp)->Parameters.Read.Length, 64u);
        Observed observed;
        // Set on the next location, the top's, so it runs after the bottom's completion has passed
        // up.
        IoSetCompletionRoutine(irp, FreeAsyncRequest, &observed, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(stack.top, irp), STATUS_PENDING);
        KeWaitForSingleObject(&observed.done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(buffer[0], 0x41);
        EXPECT_EQ(buffer[1], 0x42);
        ExFreePool(buffer);
    });
}

TEST(IrpCancel, CancelRacingWithCompletionCompletesExactlyOnceOverManySeeds)
{
    int cancelled = 0, succeeded = 0;
    const auto seeds = CampaignSeeds(40);
    for (const std::uint64_t seed : seeds) {
        RunOnMachine(
            [&] {
                Stack stack;
                stack.bottomBehaviour.pend = true;
                stack.bottomBehaviour.cancellable = true;
                stack.bottomBehaviour.pendMs = 10;
                Observed observed;
                PIRP irp = BuildOwnedRequest(stack, observed, TRUE, TRUE, TRUE);
                sim::Machine& machine = sim::Machine::Current();
                KEVENT cancelTried;
                KeInitializeEvent(&cancelTried, NotificationEvent, FALSE);
                machine.CreateThread("canceller", [&] {
                    // The bottom completes at 10 ms, so the cancel lands on either side of the
                    // timer depending on the seed.
                    SleepMs(9 + static_cast<LONGLONG>(machine.Random().Below(3)));  // around the completion
                    // Either this finds the cancel routine and CancelPending completes with
                    // STATUS_CANCELLED, or the DPC has already taken the routine away and the
                    // request completes normally.
                    IoCancelIrp(irp);
                    KeSetEvent(&cancelTried, 0, FALSE);
                });
                IoCallDriver(stack.top, irp);
                KeWaitForSingleObject(&observed.done, Executive, KernelMode, FALSE, nullptr);
                // The owner keeps the request until the canceller is done with it.
                KeWaitForSingleObject(&cancelTried, Executive, KernelMode, FALSE, nullptr);
                // If the cancel won, the timer is still armed; sleeping past it lets its DPC run
                // and find nothing before the Stack that owns the timer and DPC is destroyed.
                SleepMs(20);
                EXPECT_EQ(observed.calls, 1) << "seed " << seed;
                (observed.status == STATUS_CANCELLED ? cancelled : succeeded)++;
                IoFreeIrp(irp);
            },
            OptionsWithSeed(seed, 0.5));
    }
    // With fewer than 20 seeds one outcome may never come up, so both are required only then.
    if (seeds.size() >= 20) {
        EXPECT_GT(cancelled, 0) << "some seeds should let the cancel win";
        EXPECT_GT(succeeded, 0) << "some seeds should let the completion win";
    }
}

TEST(IrpCancel, ARequestCancelledBeforeAnyCancelRoutineIsSeenAsCancelledWhenOneIsSet)
{
    RunOnMachine([] {
        Stack stack;
        stack.bottomBehaviour.pend = true;
        stack.bottomBehaviour.cancellable = true;
        Observed observed;
        PIRP irp = BuildOwnedRequest(stack, observed, TRUE, TRUE, TRUE);
        // IoCancelIrp sets Cancel but has no routine to call, so it returns FALSE.
        EXPECT_FALSE(IoCancelIrp(irp)) << "no cancel routine yet";
        EXPECT_TRUE(irp->Cancel);
        // The bottom sets its cancel routine, sees Cancel, takes the routine back and completes
        // with STATUS_CANCELLED inside the dispatch, so the results are ready when IoCallDriver
        // returns.
        IoCallDriver(stack.top, irp);
        EXPECT_EQ(observed.calls, 1);
        EXPECT_EQ(observed.status, STATUS_CANCELLED);
        IoFreeIrp(irp);
    });
}

TEST(IrpAllocation, TheNthAllocationCanBeMadeToFail)
{
    RunOnMachine([] {
        // Only the second allocation from here fails; the ones before and after succeed.
        sim::IoManager::Of(sim::Machine::Current()).FailIrpAllocation(2);
        PIRP first = IoAllocateIrp(2, FALSE);
        PIRP second = IoAllocateIrp(2, FALSE);
        PIRP third = IoAllocateIrp(2, FALSE);
        EXPECT_NE(first, nullptr);
        EXPECT_EQ(second, nullptr);
        EXPECT_NE(third, nullptr);
        IoFreeIrp(first);
        // The failed second allocation returned null, so only two requests are freed.
        IoFreeIrp(third);
    });
}

TEST(IrpCompletion, TheRequestsRecordKeepsThePriorityBoostItWasCompletedWith)
{
    for (const CCHAR boost : {IO_NO_INCREMENT, IO_SERIAL_INCREMENT}) {
        RunOnMachine([boost] {
            Stack stack;
            stack.bottomBehaviour.boost = boost;
            Observed observed;
            PIRP irp = BuildOwnedRequest(stack, observed, TRUE, TRUE, TRUE);
            sim::IoManager& io = sim::IoManager::Of(sim::Machine::Current());
            // A request that has not been sent has no completion recorded yet.
            EXPECT_FALSE(io.Record(irp, "test").completed);
            IoCallDriver(stack.top, irp);
            // The bottom completes at once, so the record already holds the boost passed to
            // IoCompleteRequest.
            const sim::IrpRecord& record = io.Record(irp, "test");
            EXPECT_TRUE(record.completed);
            EXPECT_EQ(record.priorityBoost, boost);
            IoFreeIrp(irp);
        });
    }
}

TEST(DeviceObject, DeletedDeviceStaysValidUntilItsLastReferenceIsReleased)
{
    RunOnMachine([] {
        sim::IoManager& io = sim::IoManager::Of(sim::Machine::Current());
        PDRIVER_OBJECT driver = io.LoadDriver(u"\\Driver\\Solo", BottomEntry);
        PDEVICE_OBJECT device;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\Solo");
        ASSERT_EQ(IoCreateDevice(driver, sizeof(ULONG), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
        // A second device with the same name is refused.
        EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_OBJECT_NAME_COLLISION);
        *static_cast<ULONG*>(device->DeviceExtension) = 0x1234;
        // The extra reference keeps the device's memory alive after IoDeleteDevice.
        ObReferenceObject(device);
        IoDeleteDevice(device);
        EXPECT_EQ(io.FindDevice(u"\\Device\\Solo"), nullptr) << "the name goes at once";
        // Deleting also unlinks the device from its driver at once, leaving the driver with none.
        EXPECT_EQ(driver->DeviceObject, nullptr);
        EXPECT_EQ(*static_cast<ULONG*>(device->DeviceExtension), 0x1234u) << "the memory stays";
        // The last reference goes before the driver is unloaded.
        ObDereferenceObject(device);
        io.UnloadDriver(driver);
    });
}

struct RequestRuleCase {
    // Names the test instance.
    const char* name;
    // The verifier rule the machine must stop with.
    const char* rule;
    // Runs against a Stack that was freshly built for that case.
    std::function<void(Stack&)> body;
};

class RequestRules : public ::testing::TestWithParam<RequestRuleCase> {};

TEST_P(RequestRules, StopTheMachine)
{
    // The Stack is built inside the stopping run, so its destructor finds the machine halted and
    // skips teardown.
    ExpectStop(GetParam().rule, [] {
        Stack stack;
        GetParam().body(stack);
    });
}

namespace {
// Frees the request and still returns STATUS_SUCCESS, so the walk goes on with it; the
// irp-completion-continued case expects the machine to stop.
NTSTATUS ContinueAfterResend(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    IoFreeIrp(irp);
    return STATUS_SUCCESS;
}

// Releases the cancel lock and does nothing else; it is only set so that a cancel routine is still
// in place when the request is completed.
void IgnoreCancel(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
}

// The pattern that belongs in a routine for a request from above, written in
// the routine of a request the driver allocated: at the top of the stack there
// is no location of the driver's own to mark.
NTSTATUS PropagatePendingInOwnRequest(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ReadLocationInOwnRequest(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    // A request the driver allocated and sent from the top has no current location once its
    // routine runs, so this read is what the rule catches.
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    // Keeps the read without an unused-variable warning.
    UNREFERENCED_PARAMETER(major);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The bottom driver pends the request; the top driver's routine lets it go
// on up without marking its location, and its dispatch routine either
// returns what the bottom returned or waits for the routine.
void SendPendedBelowATopThatDropsTheMark(Stack& stack, bool waitForRoutine)
{
    stack.bottomBehaviour.pend = true;
    TopHook hook;
    hook.propagatePending = false;
    hook.waitForRoutine = waitForRoutine;
    topHook = &hook;
    Observed observed;
    PIRP irp = BuildOwnedRequest(stack, observed, TRUE, TRUE, TRUE);
    IoCallDriver(stack.top, irp);
    KeWaitForSingleObject(&observed.done, Executive, KernelMode, FALSE, nullptr);
}

// Completing inside the pending dispatch runs the routine with PendingReturned TRUE, which makes
// PropagatePendingInOwnRequest reach its IoMarkIrpPending.
void SendOwnRequestCompletedBelowAfterPending(Stack& stack, PIO_COMPLETION_ROUTINE routine)
{
    stack.bottomBehaviour.pend = true;
    stack.bottomBehaviour.completeInside = true;
    PIRP irp = IoAllocateIrp(stack.top->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    IoSetCompletionRoutine(irp, routine, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(stack.top, irp);
}
}  // namespace

// Every case runs on its own fresh Stack; the name function turns each name into the test's
// suffix.
INSTANTIATE_TEST_SUITE_P(
    Verifier, RequestRules,
    ::testing::Values(
        RequestRuleCase{"CompletedTwice", "irp-completed-twice",
                        [](Stack& stack) {
                            IO_STATUS_BLOCK ioStatus{};
                            KEVENT done;
                            KeInitializeEvent(&done, NotificationEvent, FALSE);
                            PIRP irp = IoBuildDeviceIoControlRequest(kBufferedCode, stack.bottom, nullptr, 0, nullptr,
                                                                     0, FALSE, &done, &ioStatus);
                            // The bottom completes at once, and the I/O manager has finished the
                            // request before the second completion below.
                            IoCallDriver(stack.bottom, irp);
                            IoCompleteRequest(irp, IO_NO_INCREMENT);
                        }},
        RequestRuleCase{"CompletedWithCancelRoutineSet", "irp-completed-with-cancel-routine",
                        [](Stack& stack) {
                            // Never sent: it is completed directly while the cancel routine is
                            // still set.
                            PIRP irp = IoAllocateIrp(stack.top->StackSize, FALSE);
                            IoSetCancelRoutine(irp, IgnoreCancel);
                            irp->IoStatus.Status = STATUS_SUCCESS;
                            IoCompleteRequest(irp, IO_NO_INCREMENT);
                        }},
        RequestRuleCase{"FreedWhileADriverHoldsIt", "irp-freed-in-use",
                        [](Stack& stack) {
                            // The request is freed before the timer's DPC, which still holds it,
                            // has completed it.
                            stack.bottomBehaviour.pend = true;
                            Observed observed;
                            PIRP irp = BuildOwnedRequest(stack, observed, TRUE, TRUE, TRUE);
                            IoCallDriver(stack.top, irp);
                            IoFreeIrp(irp);
                        }},
        RequestRuleCase{"SentWithNoStackLocationLeft", "irp-no-stack-location",
                        [](Stack& stack) {
                            // With zero locations the request cannot give the bottom device one.
                            PIRP irp = IoAllocateIrp(0, FALSE);  // no location for the bottom driver
                            IoCallDriver(stack.bottom, irp);
                        }},
        RequestRuleCase{"PendingReturnedWithoutTheMark", "pending-not-marked",
                        [](Stack& stack) {
                            // The bottom returns STATUS_PENDING with its location unmarked.
                            stack.bottomBehaviour.pend = true;
                            stack.bottomBehaviour.markPending = false;
                            Observed observed;
                            PIRP irp = BuildOwnedRequest(stack, observed, TRUE, TRUE, TRUE);
                            IoCallDriver(stack.top, irp);
                            KeWaitForSingleObject(&observed.done, Executive, KernelMode, FALSE, nullptr);
                        }},
        RequestRuleCase{"PendingReturnedUnmarkedAfterTheRequestWasSentOnFromItsCompletion", "pending-not-marked",
                        [](Stack& stack) {
                            // The first use returns STATUS_PENDING unmarked, even though the same
                            // location was used again and completed unmarked in between.
                            stack.bottomBehaviour.markPending = false;
                            SendAndResendFromCompletion(stack);
                        }},
        // The routine's driver returned what the driver below returned
        // (STATUS_PENDING) and left the mark to its routine, which forgets it.
        RequestRuleCase{"CompletionRoutineDropsThePendingMarkOfTheDriverBelow", sim::rule::kPendingNotPropagated,
                        [](Stack& stack) { SendPendedBelowATopThatDropsTheMark(stack, false); }},
        // The dispatch routine waits for its routine and returns a status
        // that is not STATUS_PENDING, so no rule on dispatch routines sees the
        // request go up unmarked.
        RequestRuleCase{"RoutineWaitedForLetsThePendedRequestGoOnUnmarked", sim::rule::kPendingNotPropagated,
                        [](Stack& stack) { SendPendedBelowATopThatDropsTheMark(stack, true); }},
        RequestRuleCase{"SentWhileHoldingASpinLock", "lock-held-across-call",
                        [](Stack& stack) {
                            // The owner's routine is not reached; the rule fires when the request
                            // is sent with the lock held.
                            Observed observed;
                            PIRP irp = BuildOwnedRequest(stack, observed, TRUE, TRUE, TRUE);
                            // Zero is the initial state KeInitializeSpinLock gives; the lock is
                            // never released, since the machine stops first.
                            KSPIN_LOCK lock = 0;
                            KIRQL irql;
                            KeAcquireSpinLock(&lock, &irql);
                            IoCallDriver(stack.top, irp);
                        }},
        RequestRuleCase{"CompletedWhileHoldingASpinLock", "lock-held-across-call",
                        [](Stack& stack) {
                            // Completed without being sent, while holding a lock acquired the same
                            // way.
                            PIRP irp = IoAllocateIrp(stack.top->StackSize, FALSE);
                            irp->IoStatus.Status = STATUS_SUCCESS;
                            KSPIN_LOCK lock = 0;
                            KIRQL irql;
                            KeAcquireSpinLock(&lock, &irql);
                            IoCompleteRequest(irp, IO_NO_INCREMENT);
                        }},
        RequestRuleCase{"DriverBuiltRequestReachesTheTop", "irp-owner-must-free",
                        [](Stack& stack) {
                            // No completion routine is set, so the walk reaches the top of a
                            // request that no I/O manager owns.
                            PIRP irp = IoAllocateIrp(stack.top->StackSize, FALSE);
                            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
                            IoCallDriver(stack.top, irp);
                        }},
        RequestRuleCase{"RoutineFreesButLetsTheWalkGoOn", "irp-completion-continued",
                        [](Stack& stack) {
                            // The routine frees the request and lets the walk continue.
                            PIRP irp = IoAllocateIrp(stack.top->StackSize, FALSE);
                            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
                            IoSetCompletionRoutine(irp, ContinueAfterResend, nullptr, TRUE, TRUE, TRUE);
                            IoCallDriver(stack.top, irp);
                        }},
        RequestRuleCase{"DeviceDeletedWhileAttached", "device-deleted-while-attached",
                        [](Stack& stack) { IoDeleteDevice(stack.top); }},
        RequestRuleCase{"ExtensionWithArmedTimerDeleted", sim::rule::kFreedWhileArmed,
                        [](Stack& stack) {
                            // The extension is sized for one timer, which is armed for 100 ms and
                            // then freed with the device at once.
                            PDEVICE_OBJECT device;
                            IoCreateDevice(stack.bottomDriver, sizeof(KTIMER), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                           &device);
                            auto* timer = static_cast<PKTIMER>(device->DeviceExtension);
                            KeInitializeTimer(timer);
                            KeSetTimer(timer, RelativeMs(100), nullptr);
                            IoDeleteDevice(device);
                        }},
        RequestRuleCase{"OwnRequestMarkedPendingInItsCompletionRoutine", "irp-no-current-stack-location",
                        [](Stack& stack) { SendOwnRequestCompletedBelowAfterPending(stack, PropagatePendingInOwnRequest); }},
        RequestRuleCase{"OwnRequestsCurrentLocationReadInItsCompletionRoutine", "irp-no-current-stack-location",
                        [](Stack& stack) { SendOwnRequestCompletedBelowAfterPending(stack, ReadLocationInOwnRequest); }},
        RequestRuleCase{"CompletedAgainByItsCompleterAfterARoutineAboveTookItBack",
                        "irp-completed-twice-after-more-processing-required",
                        [](Stack& stack) {
                            // Static storage keeps values between runs, so the hook is reset to a
                            // fresh TopHook first.
                            static TopHook hook;
                            hook = TopHook{};
                            hook.result = STATUS_MORE_PROCESSING_REQUIRED;
                            topHook = &hook;
                            // The hook takes the request back after the first completion, and then
                            // the bottom completes it a second time.
                            stack.bottomBehaviour.completeTwice = true;
                            Observed observed;
                            IoCallDriver(stack.top, BuildOwnedRequest(stack, observed, TRUE, TRUE, TRUE));
                        }},
        RequestRuleCase{"DispatchReturnsAnotherStatusThanItCompletedWith", "dispatch-status-mismatch",
                        [](Stack& stack) {
                            // The bottom completes with STATUS_CANCELLED but returns
                            // STATUS_SUCCESS from its dispatch.
                            stack.bottomBehaviour.status = STATUS_CANCELLED;
                            stack.bottomBehaviour.returned = STATUS_SUCCESS;
                            Observed observed;
                            IoCallDriver(stack.top, BuildOwnedRequest(stack, observed, TRUE, TRUE, TRUE));
                        }},
        RequestRuleCase{"DispatchReturnsTheLowerStatusAfterItsOwnRoutineChangedIt", "dispatch-status-mismatch",
                        [](Stack& stack) {
                            // Reset like the other static hook.
                            static TopHook hook;
                            hook = TopHook{};
                            // The top's routine changes the status to STATUS_DEVICE_BUSY while the
                            // top dispatch returns the bottom's STATUS_SUCCESS.
                            hook.status = STATUS_DEVICE_BUSY;
                            topHook = &hook;
                            Observed observed;
                            IoCallDriver(stack.top, BuildOwnedRequest(stack, observed, TRUE, TRUE, TRUE));
                        }},
        RequestRuleCase{"BottomDriverPreparesALocationBelowItself", "irp-no-next-stack-location",
                        [](Stack& stack) {
                            // Sent straight to the bottom with only its own location, so the copy
                            // to the next location has nowhere to go.
                            stack.bottomBehaviour.prepareNextLocation = true;
                            PIRP irp = IoAllocateIrp(stack.bottom->StackSize, FALSE);
                            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
                            IoCallDriver(stack.bottom, irp);
                        }},
        RequestRuleCase{"RequestLeakedAtShutdown", "io-leak",
                        [](Stack&) { IoAllocateIrp(2, FALSE); }}),
    [](const ::testing::TestParamInfo<RequestRuleCase>& info) { return std::string(info.param.name); });
