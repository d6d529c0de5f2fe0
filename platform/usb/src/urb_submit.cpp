// IOCTL_INTERNAL_USB_SUBMIT_URB on a port's PDO: each URB is checked, then
// either answered at once (configuration, pipe reset, frame number, and every
// request refused before it reaches the bus) or queued on its pipe as a
// transfer that the host controller's DPC moves and completes.
#include "hc_state.h"

namespace usbsim::detail {

namespace {

// SET_FEATURE and CLEAR_FEATURE to any recipient: a record of their own,
// without a data buffer.
bool IsFeatureRequest(USHORT function)
{
    switch (function) {
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
        return true;
    default:
        return false;
    }
}

// The smallest URB that holds the fields a function uses; a shorter one
// would make the host controller read past the driver's allocation.
std::size_t RecordSizeOf(USHORT function)
{
    if (IsFeatureRequest(function)) {
        return sizeof(_URB_CONTROL_FEATURE_REQUEST);
    }
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return offsetof(_URB_SELECT_CONFIGURATION, Interface);
    case URB_FUNCTION_SELECT_INTERFACE:
        return offsetof(_URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(0);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_RESET_PIPE:
        return sizeof(_URB_PIPE_REQUEST);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        return sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
    case URB_FUNCTION_CONTROL_TRANSFER:
        return sizeof(_URB_CONTROL_TRANSFER);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    case URB_FUNCTION_ISOCH_TRANSFER:
        return offsetof(_URB_ISOCH_TRANSFER, IsoPacket);
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        return sizeof(_URB_CONTROL_GET_STATUS_REQUEST);
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
        return sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    case URB_FUNCTION_GET_CONFIGURATION:
        return sizeof(_URB_CONTROL_GET_CONFIGURATION_REQUEST);
    case URB_FUNCTION_GET_INTERFACE:
        return sizeof(_URB_CONTROL_GET_INTERFACE_REQUEST);
    default:
        return sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);  // the descriptor requests, and the largest of the rest
    }
}

bool IsFrameLengthControl(USHORT function)
{
    return function >= URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL && function <= URB_FUNCTION_SET_FRAME_LENGTH;
}

// Whether the function's record has the transfer layout (a data buffer and
// its length); the others configure, reset or ask without data.
bool HasTransferBuffer(USHORT function)
{
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
    case URB_FUNCTION_SELECT_INTERFACE:
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_RESET_PIPE:
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        return false;
    default:
        return !IsFeatureRequest(function) && !IsFrameLengthControl(function);
    }
}

// The data buffer of a transfer URB: its MDL (mapped to system space) when it
// has one, else its buffer pointer. False when a non-empty transfer has
// neither, or its MDL describes fewer bytes than asked for.
bool ResolveBuffer(PURB urb, ULONG length, UCHAR** buffer)
{
    const _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb->UrbBulkOrInterruptTransfer;
    *buffer = nullptr;
    if (length == 0) {
        return true;
    }
    if (transfer.TransferBufferMDL != nullptr) {
        if (MmGetMdlByteCount(transfer.TransferBufferMDL) < length) {
            return false;
        }
        *buffer = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(transfer.TransferBufferMDL, NormalPagePriority));
        return *buffer != nullptr;
    }
    *buffer = static_cast<UCHAR*>(transfer.TransferBuffer);
    return *buffer != nullptr;
}

// The largest isochronous packet an endpoint carries: wMaxPacketSize, times
// the extra transactions per micro-frame of a high-bandwidth endpoint.
ULONG IsochronousPacketLimit(const Pipe& pipe)
{
    const ULONG transactions = ((pipe.endpoint.wMaxPacketSize >> 11) & 0x3) + 1;
    return pipe.MaxPacket() * transactions;
}

USBD_STATUS CheckIsochronousPackets(PURB urb, const Pipe& pipe, BusSpeed speed)
{
    const _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    const ULONG maximumPackets = speed == BusSpeed::High ? 1024 : 255;
    if (iso.NumberOfPackets == 0 || iso.NumberOfPackets > maximumPackets ||
        urb->UrbHeader.Length < GET_ISO_URB_SIZE(iso.NumberOfPackets) || iso.TransferBufferLength == 0) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    for (ULONG index = 0; index < iso.NumberOfPackets; ++index) {
        const ULONG offset = iso.IsoPacket[index].Offset;
        const ULONG end = index + 1 < iso.NumberOfPackets ? iso.IsoPacket[index + 1].Offset : iso.TransferBufferLength;
        if (offset > end || end > iso.TransferBufferLength || end - offset > IsochronousPacketLimit(pipe)) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
    }
    return USBD_STATUS_SUCCESS;
}

}  // namespace

class UrbSubmission {
public:
    UrbSubmission(HostControllerState& host, AttachedDevice& device, PIRP irp, PURB urb)
        : host_(host), device_(device), irp_(irp), urb_(urb)
    {
    }

    NTSTATUS Run();

private:
    NTSTATUS Answer(Outcome outcome);
    NTSTATUS Refuse(USBD_STATUS usbd);
    NTSTATUS FrameNumber();
    NTSTATUS Configure();
    NTSTATUS PipeRequest();
    NTSTATUS Abort(Pipe& pipe);
    // Each checks a transfer URB against its pipe and fills in `transfer`,
    // with the bus lock held; anything but success is what the URB is
    // refused with.
    USBD_STATUS PrepareControl(Transfer& transfer);
    USBD_STATUS PrepareBulkOrInterrupt(Transfer& transfer);
    USBD_STATUS PrepareIsochronous(Transfer& transfer);
    NTSTATUS Submit(USBD_STATUS (UrbSubmission::*prepare)(Transfer&));
    void Bind(Transfer& transfer, Pipe* pipe);

    HostControllerState& host_;
    AttachedDevice& device_;
    PIRP irp_;
    PURB urb_;
};

// A device that left its port never comes back (a new plug is a new device),
// so the check here may refuse early without the bus lock. It cannot promise
// the device is still there later: an unplug may come at any point where the
// lock is free. Each step that reaches the device model checks again under
// the lock it holds while doing so.
NTSTATUS UrbSubmission::Run()
{
    const USHORT function = urb_->UrbHeader.Function;
    if (!device_.connected) {
        MarkNothingMoved(urb_);
        return Refuse(USBD_STATUS_DEVICE_GONE);
    }
    if (urb_->UrbHeader.Length < RecordSizeOf(function)) {
        return Refuse(USBD_STATUS_INVALID_PARAMETER);
    }
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
    case URB_FUNCTION_SELECT_INTERFACE:
        return Configure();
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_RESET_PIPE:
        return PipeRequest();
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        return FrameNumber();
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return Submit(&UrbSubmission::PrepareBulkOrInterrupt);
    case URB_FUNCTION_ISOCH_TRANSFER:
        return Submit(&UrbSubmission::PrepareIsochronous);
    default:
        break;
    }
    if (IsFrameLengthControl(function)) {
        return Refuse(USBD_STATUS_NOT_SUPPORTED);
    }
    USB_DEFAULT_PIPE_SETUP_PACKET setup;
    bool in = false;
    if (!SetupPacketOf(urb_, &setup, &in)) {
        return Refuse(USBD_STATUS_INVALID_URB_FUNCTION);
    }
    return Submit(&UrbSubmission::PrepareControl);
}

// A request answered without going to the bus completes here, at once.
NTSTATUS UrbSubmission::Answer(Outcome outcome)
{
    urb_->UrbHeader.Status = outcome.usbd;
    {
        BusLock lock(host_);
        host_.RecordUrbAnswer(device_, irp_, urb_, outcome);
    }
    return CompleteRequest(irp_, outcome.status);
}

NTSTATUS UrbSubmission::Refuse(USBD_STATUS usbd)
{
    return Answer(OutcomeOf(usbd));
}

NTSTATUS UrbSubmission::FrameNumber()
{
    urb_->UrbGetCurrentFrameNumber.FrameNumber = host_.CurrentFrame();
    return Refuse(USBD_STATUS_SUCCESS);
}

NTSTATUS UrbSubmission::Configure()
{
    Outcome outcome;
    {
        BusLock lock(host_);
        if (!device_.connected) {
            outcome = OutcomeOf(USBD_STATUS_DEVICE_GONE);
        } else if (urb_->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION) {
            outcome = host_.SelectConfiguration(device_, urb_);
        } else {
            outcome = host_.SelectInterface(device_, urb_);
        }
    }
    return Answer(outcome);
}

NTSTATUS UrbSubmission::PipeRequest()
{
    Outcome outcome;
    {
        BusLock lock(host_);
        Pipe* pipe = host_.FindPipe(device_, urb_->UrbPipeRequest.PipeHandle.Value);
        if (!device_.connected) {
            outcome = OutcomeOf(USBD_STATUS_DEVICE_GONE);
        } else if (pipe == nullptr) {
            outcome = OutcomeOf(USBD_STATUS_INVALID_PIPE_HANDLE);
        } else if (urb_->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
            return Abort(*pipe);
        } else {
            outcome = host_.ResetPipe(device_, *pipe);
        }
    }
    return Answer(outcome);
}

// With the bus lock held. The pipe's transfers finish as cancelled; the abort
// request completes after them, from the DPC, as on a real host controller,
// which must first take them off its schedule.
NTSTATUS UrbSubmission::Abort(Pipe& pipe)
{
    auto* abort = new Transfer;
    abort->kind = Transfer::Kind::Abort;
    Bind(*abort, nullptr);
    abort->endpointAddress = pipe.Address();
    abort->cancellable = false;
    IoMarkIrpPending(irp_);
    host_.RecordSubmission(*abort);
    host_.FinishAll(pipe, USBD_STATUS_CANCELED);
    host_.Finish(*abort, USBD_STATUS_SUCCESS);
    abort->completeAt = host_.Machine().Now();
    host_.KickService();
    return STATUS_PENDING;
}

void UrbSubmission::Bind(Transfer& transfer, Pipe* pipe)
{
    transfer.irp = irp_;
    transfer.urb = urb_;
    transfer.device = &device_;
    transfer.deviceAddress = device_.address;
    transfer.port = device_.port;
    transfer.pipe = pipe;
}

// The checks and the queueing happen in one hold of the bus lock: an unplug
// or a new configuration that came between them would leave the transfer on
// a device that is gone or on a pipe that no longer exists.
NTSTATUS UrbSubmission::Submit(USBD_STATUS (UrbSubmission::*prepare)(Transfer&))
{
    auto transfer = std::make_unique<Transfer>();
    USBD_STATUS checked = USBD_STATUS_SUCCESS;
    {
        BusLock lock(host_);
        if (device_.connected) {
            checked = (this->*prepare)(*transfer);
        } else {
            MarkNothingMoved(urb_);
            checked = USBD_STATUS_DEVICE_GONE;
        }
        if (USBD_SUCCESS(checked) && host_.Enqueue(transfer.get())) {
            transfer.release();  // the host controller's now; it may complete as soon as the lock is free
        }
    }
    if (!USBD_SUCCESS(checked)) {
        return Refuse(checked);
    }
    if (transfer != nullptr) {
        return host_.CompleteArrivedCancelled(std::move(transfer));
    }
    return STATUS_PENDING;
}

USBD_STATUS UrbSubmission::PrepareControl(Transfer& transfer)
{
    _URB_CONTROL_TRANSFER& control = urb_->UrbControlTransfer;
    SetupPacketOf(urb_, &transfer.setup, &transfer.in);
    if (urb_->UrbHeader.Function == URB_FUNCTION_CONTROL_TRANSFER && control.PipeHandle &&
        (control.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER) == 0) {
        Pipe* pipe = host_.FindPipe(device_, control.PipeHandle.Value);
        if (pipe == nullptr || pipe->type != UsbdPipeTypeControl) {
            control.TransferBufferLength = 0;
            return USBD_STATUS_INVALID_PIPE_HANDLE;
        }
    }
    if (control.TransferBufferLength > 0xFFFF ||
        !ResolveBuffer(urb_, control.TransferBufferLength, &transfer.buffer)) {
        control.TransferBufferLength = 0;
        return USBD_STATUS_INVALID_PARAMETER;
    }
    transfer.kind = Transfer::Kind::Control;
    transfer.length = control.TransferBufferLength;
    transfer.endpointAddress = transfer.in ? 0x80 : 0x00;
    Bind(transfer, &device_.defaultPipe);
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS UrbSubmission::PrepareBulkOrInterrupt(Transfer& transfer)
{
    _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = urb_->UrbBulkOrInterruptTransfer;
    Pipe* pipe = host_.FindPipe(device_, bulk.PipeHandle.Value);
    if (pipe == nullptr) {
        bulk.TransferBufferLength = 0;
        return USBD_STATUS_INVALID_PIPE_HANDLE;
    }
    if ((pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt) ||
        bulk.TransferBufferLength > pipe->maximumTransferSize ||
        !ResolveBuffer(urb_, bulk.TransferBufferLength, &transfer.buffer)) {
        bulk.TransferBufferLength = 0;
        return USBD_STATUS_INVALID_PARAMETER;
    }
    transfer.kind = pipe->type == UsbdPipeTypeBulk ? Transfer::Kind::Bulk : Transfer::Kind::Interrupt;
    // The endpoint decides the direction, whatever the flags say.
    transfer.in = pipe->IsIn();
    transfer.length = bulk.TransferBufferLength;
    transfer.endpointAddress = pipe->Address();
    Bind(transfer, pipe);
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS UrbSubmission::PrepareIsochronous(Transfer& transfer)
{
    _URB_ISOCH_TRANSFER& iso = urb_->UrbIsochronousTransfer;
    Pipe* pipe = host_.FindPipe(device_, iso.PipeHandle.Value);
    if (pipe == nullptr) {
        return USBD_STATUS_INVALID_PIPE_HANDLE;
    }
    if (pipe->type != UsbdPipeTypeIsochronous || iso.TransferBufferLength > pipe->maximumTransferSize ||
        !USBD_SUCCESS(CheckIsochronousPackets(urb_, *pipe, host_.Options().speed)) ||
        !ResolveBuffer(urb_, iso.TransferBufferLength, &transfer.buffer)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    transfer.kind = Transfer::Kind::Isochronous;
    transfer.in = pipe->IsIn();
    transfer.length = iso.TransferBufferLength;
    transfer.endpointAddress = pipe->Address();
    Bind(transfer, pipe);
    return host_.ScheduleIsochronous(transfer).usbd;
}

void MarkNothingMoved(PURB urb)
{
    const USHORT function = urb->UrbHeader.Function;
    if (HasTransferBuffer(function) && urb->UrbHeader.Length >= RecordSizeOf(function)) {
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    }
}

ULONG TransferFlagsOf(PURB urb)
{
    const USHORT function = urb->UrbHeader.Function;
    if (HasTransferBuffer(function) && urb->UrbHeader.Length >= RecordSizeOf(function)) {
        return urb->UrbBulkOrInterruptTransfer.TransferFlags;
    }
    return 0;
}

NTSTATUS HostControllerState::SubmitUrb(AttachedDevice& device, PIRP irp, PURB urb)
{
    return UrbSubmission(*this, device, irp, urb).Run();
}

}  // namespace usbsim::detail
