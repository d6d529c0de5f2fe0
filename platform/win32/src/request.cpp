// Building, sending and finishing the application API's requests.
#include "request.h"

#include "kernel/mdl.h"
#include "sim/dispatcher.h"
#include "sim/io_open.h"
#include "sim/iomanager.h"
#include "sim/machine.h"
#include "win32/errors.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace win32::detail {
namespace {

constexpr ULONG kSystemBufferTag = PoolTag("W32b");

bool IsError(NTSTATUS status)
{
    return (static_cast<ULONG>(status) >> 30) == 3;
}

ULONG_PTR AsInternal(NTSTATUS status)
{
    return static_cast<ULONG_PTR>(static_cast<ULONG>(status));
}

// Everything the end of one request touches. The I/O manager's finish hook
// keeps it alive; the references it holds are dropped when the request ends.
struct RequestState {
    std::shared_ptr<OpenFile> file;
    std::shared_ptr<EventObject> event;
    LPOVERLAPPED overlapped = nullptr;
    bool waited = false;
    KEVENT done;
    IO_STATUS_BLOCK ioStatus{};
};

// Runs when the I/O manager finishes the request, at up to DISPATCH_LEVEL in
// whatever context completed it. The outcome goes into the OVERLAPPED (and
// the waiting caller's status block) before any event is set, as Windows
// writes the I/O status block before it signals, so whoever wakes on an event
// finds the record final. Writing the record and setting the events is one
// step, with no switch point inside: a caller that saw the record final and
// went on (closing the handle, ending its thread) must not find the request
// still being finished. After it nothing here or in the I/O manager yields
// before the request is freed (or left to the waiting caller, who holds it),
// except an overlapped request's giving up its reference on the file, which
// may let the deferred close go out.
void FinishFileRequest(RequestState& state, PIRP irp)
{
    const IO_STATUS_BLOCK outcome = irp->IoStatus;
    std::shared_ptr<OpenFile> file = std::move(state.file);
    std::shared_ptr<EventObject> event = std::move(state.event);
    auto& inFlight = file->inFlight;
    inFlight.erase(std::remove_if(inFlight.begin(), inFlight.end(),
                                  [irp](const auto& entry) { return entry.first == irp; }),
                   inFlight.end());

    state.ioStatus = outcome;
    if (state.overlapped != nullptr) {
        state.overlapped->Internal = AsInternal(outcome.Status);
        state.overlapped->InternalHigh = outcome.Information;
    }

    std::vector<PKEVENT> signals = {&file->requestEnded};
    if (event != nullptr) {
        signals.push_back(&event->event);
    }
    if (state.waited) {
        signals.push_back(&state.done);
    }
    for (PKEVENT signal : signals) {
        sim::SetEventWithoutSwitch(signal);
    }
    if (!state.waited) {
        ReleaseFile(file, true);  // the waiting caller releases its own
    }
}

std::shared_ptr<EventObject> FindEvent(HANDLE handle)
{
    const HandleObject* object = HandleTable::Current().Find(handle);
    return object != nullptr ? object->event : nullptr;
}

}  // namespace

NTSTATUS AllocateFileRequest(OpenFile& file, UCHAR majorFunction, FileRequest* request)
{
    sim::Machine& machine = sim::Machine::Current();
    PDEVICE_OBJECT target = sim::TargetDeviceOf(file.file);
    PIRP irp = sim::IoManager::Of(machine).AllocateIrp(target->StackSize, sim::IrpOwner::IoManager, nullptr);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->Tail.Overlay.Thread = machine.CurrentActivity();
    irp->Tail.Overlay.OriginalFileObject = file.file;
    irp->RequestorMode = UserMode;
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
    location->MajorFunction = majorFunction;
    location->FileObject = file.file;
    *request = FileRequest{irp, location, target};
    return STATUS_SUCCESS;
}

NTSTATUS AttachSystemBuffer(PIRP irp, ULONG length, const void* input, ULONG inputLength, bool copyBack)
{
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    void* buffer = ExAllocatePoolWithTag(NonPagedPool, length, kSystemBufferTag);
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (input != nullptr && inputLength != 0) {
        std::memcpy(buffer, input, inputLength);
    }
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (copyBack ? IRP_INPUT_OPERATION : 0);
    return STATUS_SUCCESS;
}

NTSTATUS AttachLockedMdl(PIRP irp, PVOID buffer, ULONG length, LOCK_OPERATION operation)
{
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (mdl == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmProbeAndLockPages(mdl, UserMode, operation);
    return STATUS_SUCCESS;
}

void DiscardFileRequest(PIRP irp)
{
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0 && irp->AssociatedIrp.SystemBuffer != nullptr) {
        ExFreePool(irp->AssociatedIrp.SystemBuffer);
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
    IoFreeIrp(irp);
}

NTSTATUS IssueFileRequest(FileCall& call, const FileRequest& request, LPOVERLAPPED overlapped, bool wait,
                          IO_STATUS_BLOCK* ioStatus)
{
    sim::Machine& machine = sim::Machine::Current();
    auto state = std::make_shared<RequestState>();
    if (overlapped != nullptr && overlapped->hEvent != nullptr) {
        state->event = FindEvent(overlapped->hEvent);
        if (state->event == nullptr) {
            DiscardFileRequest(request.irp);
            return STATUS_INVALID_HANDLE;
        }
        KeClearEvent(&state->event->event);
    }
    if (overlapped != nullptr) {
        overlapped->Internal = AsInternal(STATUS_PENDING);
        overlapped->InternalHigh = 0;
    }
    state->file = call.Shared();
    state->overlapped = overlapped;
    state->waited = wait;
    KeInitializeEvent(&state->done, NotificationEvent, FALSE);
    KeClearEvent(&call.File().requestEnded);

    sim::IoManager& io = sim::IoManager::Of(machine);
    io.Record(request.irp, "IssueFileRequest").onFinish = [state](PIRP irp) { FinishFileRequest(*state, irp); };
    call.File().inFlight.emplace_back(request.irp, machine.CurrentActivity());
    if (!wait) {
        call.HandReferenceToRequest();
        return IoCallDriver(request.target, request.irp);
    }
    // The caller frees the request once it has seen its end, so the request
    // is gone by the time the call returns.
    io.HoldIrp(request.irp);
    NTSTATUS status = IoCallDriver(request.target, request.irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&state->done, UserRequest, UserMode, FALSE, nullptr);
        status = state->ioStatus.Status;
    }
    io.UnholdIrp(request.irp);
    *ioStatus = state->ioStatus;
    return status;
}

BOOL ReportTransfer(NTSTATUS status, const IO_STATUS_BLOCK& ioStatus, bool waited, LPOVERLAPPED overlapped,
                    LPDWORD bytes, bool endOfFileSucceeds)
{
    const auto setBytes = [bytes](ULONG_PTR count) {
        if (bytes != nullptr) {
            *bytes = static_cast<DWORD>(count);
        }
    };
    if (!waited) {
        if (status == STATUS_PENDING) {
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        if (NT_SUCCESS(status)) {
            setBytes(overlapped->InternalHigh);
            return TRUE;
        }
        return FailWithStatus(status);
    }
    if (NT_SUCCESS(status)) {
        setBytes(ioStatus.Information);
        return TRUE;
    }
    if (status == STATUS_END_OF_FILE && endOfFileSucceeds) {
        setBytes(0);
        return TRUE;
    }
    if (!IsError(status)) {
        setBytes(ioStatus.Information);  // a warning still moved data
    }
    return FailWithStatus(status);
}

BOOL FailWithStatus(NTSTATUS status)
{
    SetLastError(RtlNtStatusToDosError(status));
    return FALSE;
}

}  // namespace win32::detail
