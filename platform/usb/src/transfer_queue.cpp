// Transfers in the host controller's hands: queueing on a pipe with a cancel
// routine, finishing with an outcome, and completion from the host
// controller's DPC.
//
// Outcomes, as the Windows USB stack reports them (URB status in the URB's
// header, NTSTATUS in the request):
//
//   situation                                   URB status                        request status
//   ------------------------------------------  --------------------------------  -----------------------------
//   data moved                                  USBD_STATUS_SUCCESS               STATUS_SUCCESS
//   cancelled (IoCancelIrp), aborted (ABORT_    USBD_STATUS_CANCELED              STATUS_CANCELLED
//     PIPE, a new or no configuration)
//   endpoint stalled; the pipe halts            USBD_STATUS_STALL_PID             STATUS_UNSUCCESSFUL
//   a transfer on a halted pipe                 USBD_STATUS_ENDPOINT_HALTED       STATUS_UNSUCCESSFUL
//   device silent (time-outs); the pipe halts   USBD_STATUS_DEV_NOT_RESPONDING    STATUS_UNSUCCESSFUL
//   corrupted packets; the pipe halts           USBD_STATUS_XACT_ERROR            STATUS_UNSUCCESSFUL
//   more data than the buffer holds; halts      USBD_STATUS_DATA_OVERRUN          STATUS_UNSUCCESSFUL
//   short bulk/interrupt IN without             USBD_STATUS_ERROR_SHORT_TRANSFER  STATUS_UNSUCCESSFUL
//     USBD_SHORT_TRANSFER_OK (pipe not halted)
//   device unplugged                            USBD_STATUS_DEVICE_GONE           STATUS_DEVICE_NOT_CONNECTED
//   pipe handle unknown or of a configuration   USBD_STATUS_INVALID_PIPE_HANDLE   STATUS_INVALID_PARAMETER
//     that is gone
//   malformed URB, transfer longer than the     USBD_STATUS_INVALID_PARAMETER     STATUS_INVALID_PARAMETER
//     pipe's MaximumTransferSize
//   unknown URB function                        USBD_STATUS_INVALID_URB_FUNCTION  STATUS_INVALID_PARAMETER
//   isochronous start frame in the past or      USBD_STATUS_BAD_START_FRAME       STATUS_UNSUCCESSFUL
//     more than 1024 frames ahead
//   device suspended (not in D0)                USBD_STATUS_REQUEST_FAILED        STATUS_POWER_STATE_INVALID
//
// A short device-to-host control data stage is a success with the bytes
// received. Every failing transfer reports the bytes it moved before it failed
// in TransferBufferLength.
#include "hc_state.h"

#include <algorithm>

namespace usbsim::detail {

Outcome OutcomeOf(USBD_STATUS usbd)
{
    switch (usbd) {
    case USBD_STATUS_SUCCESS:
        return {usbd, STATUS_SUCCESS};
    case USBD_STATUS_CANCELED:
        return {usbd, STATUS_CANCELLED};
    case USBD_STATUS_DEVICE_GONE:
        return {usbd, STATUS_DEVICE_NOT_CONNECTED};
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_BUFFER_TOO_SMALL:
    case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
        return {usbd, STATUS_INVALID_PARAMETER};
    case USBD_STATUS_NOT_SUPPORTED:
        return {usbd, STATUS_NOT_SUPPORTED};
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
    case USBD_STATUS_NO_MEMORY:
        return {usbd, STATUS_INSUFFICIENT_RESOURCES};
    default:
        return {usbd, STATUS_UNSUCCESSFUL};
    }
}

namespace {

// IoCancelIrp calls this holding the cancel spin lock. The transfer finishes
// as cancelled with the bytes it moved so far; the host controller's DPC
// completes it, after the pass that may be moving its data has ended.
void CancelQueuedTransfer(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* port = static_cast<PortExtension*>(device->DeviceExtension);
    port->state->CancelTransfer(irp);
}

bool HasTransferLayout(Transfer::Kind kind)
{
    return kind != Transfer::Kind::Abort;
}

}  // namespace

// With the bus lock held, in the same hold as the checks of the transfer
// against its pipe and device.
bool HostControllerState::Enqueue(Transfer* transfer)
{
    PIRP irp = transfer->irp;
    irp->Tail.Overlay.DriverContext[0] = transfer;
    IoSetCancelRoutine(irp, CancelQueuedTransfer);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        return false;
    }
    IoMarkIrpPending(irp);
    RecordSubmission(*transfer);
    transfer->pipe->queue.push_back(transfer);
    transfer->pipe->waitingForDevice = false;
    KickService();
    return true;
}

// Nothing reached the bus: the request completes here, at once.
NTSTATUS HostControllerState::CompleteArrivedCancelled(std::unique_ptr<Transfer> transfer)
{
    transfer->urb->UrbHeader.Status = USBD_STATUS_CANCELED;
    if (HasTransferLayout(transfer->kind)) {
        transfer->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    }
    PIRP irp = transfer->irp;
    transfer.reset();
    return CompleteRequest(irp, STATUS_CANCELLED);
}

void HostControllerState::CancelTransfer(PIRP irp)
{
    {
        BusLock lock(*this);
        auto* transfer = static_cast<Transfer*>(irp->Tail.Overlay.DriverContext[0]);
        transfer->cancelRoutineRan = true;
        Finish(*transfer, USBD_STATUS_CANCELED);
    }
    KickService();
}

// With the bus lock held.
void HostControllerState::Finish(Transfer& transfer, USBD_STATUS usbd)
{
    if (transfer.finished) {
        return;
    }
    const Outcome outcome = transfer.device->Suspended() && usbd == USBD_STATUS_REQUEST_FAILED
                                ? Outcome{usbd, STATUS_POWER_STATE_INVALID}
                                : OutcomeOf(usbd);
    if (transfer.pipe != nullptr) {
        auto& queue = transfer.pipe->queue;
        queue.erase(std::remove(queue.begin(), queue.end(), &transfer), queue.end());
        transfer.pipe = nullptr;
    }
    transfer.finished = true;
    transfer.usbdStatus = outcome.usbd;
    transfer.status = outcome.status;
    // Data that moved on the bus is reported at the end of its frame (an
    // isochronous transfer finishes there already); a request that ends for
    // any other reason is reported at once.
    const bool movedOnTheBus = usbd != USBD_STATUS_CANCELED && usbd != USBD_STATUS_DEVICE_GONE &&
                               transfer.kind != Transfer::Kind::Isochronous;
    transfer.completeAt = movedOnTheBus ? CompletionTime() : machine_.Now();
    finished_.push_back(&transfer);
}

void HostControllerState::FinishAll(Pipe& pipe, USBD_STATUS usbd)
{
    while (!pipe.queue.empty()) {
        Finish(*pipe.queue.front(), usbd);
    }
}

void HostControllerState::FinishAllOf(AttachedDevice& device, USBD_STATUS usbd)
{
    FinishAll(device.defaultPipe, usbd);
    for (InterfaceState& interface : device.interfaces) {
        for (auto& pipe : interface.pipes) {
            FinishAll(*pipe, usbd);
        }
    }
}

// With the bus lock held. A finished request is completed by whoever owns it
// under the cancel protocol: the host controller once it took the cancel
// routine back, or after the cancel routine ran. While a cancel routine is
// on its way (taken by IoCancelIrp but not yet run), the request waits here
// for it.
std::vector<Transfer*> HostControllerState::TakeCompletions()
{
    std::vector<Transfer*> ready;
    const sim::Time now = machine_.Now();
    for (auto it = finished_.begin(); it != finished_.end();) {
        Transfer* transfer = *it;
        bool owned = !transfer->cancellable || transfer->cancelRoutineRan || transfer->cancelRoutineTaken;
        if (!owned && transfer->completeAt <= now && IoSetCancelRoutine(transfer->irp, nullptr) != nullptr) {
            transfer->cancelRoutineTaken = true;
            owned = true;
        }
        if (owned && transfer->completeAt <= now) {
            RecordCompletion(*transfer);
            ready.push_back(transfer);
            it = finished_.erase(it);
        } else {
            ++it;
        }
    }
    return ready;
}

// Without the bus lock: the request goes back up the stack from here.
void HostControllerState::Complete(Transfer* transfer)
{
    PURB urb = transfer->urb;
    urb->UrbHeader.Status = transfer->usbdStatus;
    if (HasTransferLayout(transfer->kind)) {
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = transfer->done;
    }
    PIRP irp = transfer->irp;
    const NTSTATUS status = transfer->status;
    delete transfer;
    CompleteRequest(irp, status);
}

void HostControllerState::CompleteAll(const std::vector<Transfer*>& transfers)
{
    for (Transfer* transfer : transfers) {
        Complete(transfer);
    }
}

void HostControllerState::KickService()
{
    if (bus_ != nullptr) {
        KeInsertQueueDpc(&bus_->serviceDpc, nullptr, nullptr);
    }
}

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace usbsim::detail
