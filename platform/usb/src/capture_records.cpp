// What the host controller writes into its bus capture: one record when a
// request arrives and one when it completes, with the transfer's setup
// packet and data as they crossed the bus.
#include "hc_state.h"

#include "sim/iomanager.h"

#include <algorithm>

namespace usbsim::detail {

namespace {

// Data kept per record; more is cut, as a capture tool's snapshot length does.
constexpr std::size_t kCaptureDataLimit = 65536;

// A null buffer gives no bytes. Otherwise at most kCaptureDataLimit bytes are copied: a
// 100000-byte transfer keeps its first 65536 bytes, while the record's length field still states
// the full size.
std::vector<UCHAR> Bytes(const UCHAR* data, std::size_t length)
{
    if (data == nullptr) {
        return {};
    }
    return std::vector<UCHAR>(data, data + std::min(length, kCaptureDataLimit));
}

// Abort requests, and any kind not listed, become RequestInfo, which the trace text shows without
// an endpoint direction.
CaptureTransfer TransferTypeOf(Transfer::Kind kind)
{
    switch (kind) {
    case Transfer::Kind::Control:
        return CaptureTransfer::Control;
    case Transfer::Kind::Bulk:
        return CaptureTransfer::Bulk;
    case Transfer::Kind::Interrupt:
        return CaptureTransfer::Interrupt;
    case Transfer::Kind::Isochronous:
        return CaptureTransfer::Isochronous;
    case Transfer::Kind::Abort:
        break;
    }
    return CaptureTransfer::RequestInfo;
}

void DescribeIsochronous(CaptureRecord& record, const Transfer& transfer)
{
    const _URB_ISOCH_TRANSFER& iso = transfer.urb->UrbIsochronousTransfer;
    record.startFrame = transfer.startFrame;
    record.errorCount = iso.ErrorCount;
    // Copies NumberOfPackets packet descriptors from the URB as they stand at that moment. A
    // submission record therefore holds the packets as the caller gave them, and a completion
    // record holds them as they ended.
    record.packets.assign(iso.IsoPacket, iso.IsoPacket + iso.NumberOfPackets);
}

// The control request a configuration URB stands for on the bus.
void DescribeConfigurationRequest(CaptureRecord& record, PURB urb)
{
    // The request goes to endpoint 0 as a host-to-device control transfer. SET_CONFIGURATION has a
    // device recipient (0x00) and carries the configuration value in wValue. A null descriptor
    // gives value 0.
    record.transfer = CaptureTransfer::Control;
    record.endpoint = 0x00;
    if (urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION) {
        const PUSB_CONFIGURATION_DESCRIPTOR configuration = urb->UrbSelectConfiguration.ConfigurationDescriptor;
        const USHORT value = configuration != nullptr ? configuration->bConfigurationValue : 0;
        record.setup = USB_DEFAULT_PIPE_SETUP_PACKET{0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0};
    } else {
        const USBD_INTERFACE_INFORMATION& interface = urb->UrbSelectInterface.Interface;
        // SET_INTERFACE has an interface recipient (0x01), with the alternate setting in wValue,
        // the interface number in wIndex and no data stage.
        record.setup = USB_DEFAULT_PIPE_SETUP_PACKET{0x01, USB_REQUEST_SET_INTERFACE, interface.AlternateSetting,
                                                     interface.InterfaceNumber, 0};
    }
}

}  // namespace

// Requests the hub makes itself have no IRP and get id 0. Any other request gets the serial that
// the I/O manager keeps for its IRP.
std::uint64_t HostControllerState::RequestId(PIRP irp) const
{
    if (irp == nullptr) {
        return 0;
    }
    return sim::IoManager::Of(machine_).Record(irp, "bus capture").serial;
}

static CaptureRecord BaseRecord(const HostControllerState& host, UCHAR address, int port, PIRP irp,
                                CaptureEvent event)
{
    CaptureRecord record;
    // The time is measured from boot, which matches the zero point of the bus's frame numbers.
    record.time = host.Machine().Now() - host.Machine().BootTime();
    record.event = event;
    record.requestId = host.RequestId(irp);
    record.bus = static_cast<USHORT>(host.BusNumber());
    record.device = address;
    record.port = port;
    // Defaults to a URB submission. RecordRequest overwrites the code for other internal requests.
    record.ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    return record;
}

static CaptureRecord BaseRecord(const HostControllerState& host, const AttachedDevice& device, PIRP irp,
                                CaptureEvent event)
{
    return BaseRecord(host, device.address, device.port, irp, event);
}

// What every URB's record carries, whatever its function.
static void DescribeUrb(CaptureRecord& record, PURB urb)
{
    record.function = urb->UrbHeader.Function;
    record.urbLength = urb->UrbHeader.Length;
    record.transferFlags = TransferFlagsOf(urb);
}

// The device may be gone by the time a transfer completes: its record uses
// what the transfer kept.
static CaptureRecord TransferRecord(const HostControllerState& host, const Transfer& transfer, CaptureEvent event)
{
    CaptureRecord record = BaseRecord(host, transfer.deviceAddress, transfer.port, transfer.irp, event);
    DescribeUrb(record, transfer.urb);
    record.transfer = TransferTypeOf(transfer.kind);
    record.endpoint = transfer.endpointAddress;
    record.toHost = transfer.in;
    // Only control transfers have a setup packet to record.
    if (transfer.kind == Transfer::Kind::Control) {
        record.setup = transfer.setup;
    }
    if (transfer.kind == Transfer::Kind::Isochronous) {
        DescribeIsochronous(record, transfer);
    }
    return record;
}

void HostControllerState::RecordSubmission(const Transfer& transfer)
{
    // Bulk and interrupt submissions are counted before the Wanted check, so the endpoint tallies
    // grow even when no capture is taken.
    if (transfer.urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        capture_.CountSubmission(transfer.port, transfer.endpointAddress, transfer.length);
    }
    if (!capture_.Wanted()) {
        return;
    }
    CaptureRecord record = TransferRecord(*this, transfer, CaptureEvent::Submit);
    record.length = transfer.length;
    record.usbdStatus = USBD_STATUS_PENDING;
    record.status = STATUS_PENDING;
    // An OUT buffer already holds what will be sent, so its data is taken at submission. An IN
    // buffer is read only at completion.
    if (!transfer.in) {
        record.data = Bytes(transfer.buffer, transfer.length);
    }
    capture_.Add(std::move(record));
}

void HostControllerState::RecordCompletion(const Transfer& transfer)
{
    if (!capture_.Wanted()) {
        return;
    }
    CaptureRecord record = TransferRecord(*this, transfer, CaptureEvent::Complete);
    // A completion reports the bytes actually moved, not the requested length.
    record.length = transfer.done;
    record.usbdStatus = transfer.usbdStatus;
    record.status = transfer.status;
    if (transfer.in) {
        // An isochronous IN buffer is described by its packets, which point
        // anywhere in it; other transfers fill it from the start.
        const std::size_t bytes = transfer.kind == Transfer::Kind::Isochronous ? transfer.length : transfer.done;
        record.data = Bytes(transfer.buffer, bytes);
    }
    capture_.Add(std::move(record));
}

// This handles URBs answered without bus traffic. It writes a submission record and its completion
// back to back, with the same time and request id.
void HostControllerState::RecordUrbAnswer(AttachedDevice& device, PIRP irp, PURB urb, Outcome outcome)
{
    if (!capture_.Wanted()) {
        return;
    }
    CaptureRecord record = BaseRecord(*this, device, irp, CaptureEvent::Submit);
    DescribeUrb(record, urb);
    if (record.function == URB_FUNCTION_SELECT_CONFIGURATION || record.function == URB_FUNCTION_SELECT_INTERFACE) {
        DescribeConfigurationRequest(record, urb);
    } else if (record.function == URB_FUNCTION_ABORT_PIPE || record.function == URB_FUNCTION_RESET_PIPE) {
        // The pipe's endpoint, from its handle: the pipe records outlive an
        // unplug, so a request refused as the device is gone names it too.
        if (urb->UrbHeader.Length >= sizeof(_URB_PIPE_REQUEST)) {
            if (const Pipe* pipe = FindPipe(device, urb->UrbPipeRequest.PipeHandle.Value)) {
                record.endpoint = pipe->Address();
                // Bit 7 of the endpoint address gives the direction: set means IN.
                record.toHost = (pipe->Address() & USB_ENDPOINT_DIRECTION_MASK) != 0;
            }
        }
    } else {
        USB_DEFAULT_PIPE_SETUP_PACKET setup;
        bool in = false;
        // URBs that translate to a setup packet are traced as control transfers on endpoint 0,
        // written 0x80 when the data flows to the host. URBs that do not translate keep only the
        // fields that DescribeUrb set.
        if (SetupPacketOf(urb, &setup, &in)) {
            record.transfer = CaptureTransfer::Control;
            record.setup = setup;
            record.toHost = in;
            record.endpoint = in ? 0x80 : 0x00;
        }
    }
    record.usbdStatus = USBD_STATUS_PENDING;
    record.status = STATUS_PENDING;
    // The first Add takes a copy, so the same record can be reused for the completion that
    // follows.
    capture_.Add(record);
    record.event = CaptureEvent::Complete;
    record.usbdStatus = outcome.usbd;
    record.status = outcome.status;
    capture_.Add(std::move(record));
}

// Records one non-URB internal request, with the event, status and port status the caller
// supplies. Format prints the port status only on a GET_PORT_STATUS completion.
void HostControllerState::RecordRequest(AttachedDevice& device, PIRP irp, ULONG ioControlCode, CaptureEvent event,
                                        NTSTATUS status, ULONG portStatus)
{
    if (!capture_.Wanted()) {
        return;
    }
    CaptureRecord record = BaseRecord(*this, device, irp, event);
    record.ioControlCode = ioControlCode;
    record.status = status;
    record.portStatus = portStatus;
    capture_.Add(std::move(record));
}

// A null reply marks the submission. The hub's own requests have no IRP, so their request id is 0,
// and the record carries the given address instead of the device's own.
void HostControllerState::RecordHubRequest(AttachedDevice& device, UCHAR address,
                                           const USB_DEFAULT_PIPE_SETUP_PACKET& setup, const ControlReply* reply)
{
    if (!capture_.Wanted()) {
        return;
    }
    CaptureRecord record =
        BaseRecord(*this, address, device.port, nullptr, reply == nullptr ? CaptureEvent::Submit : CaptureEvent::Complete);
    const bool in = BmRequestDirection(setup.bmRequestType) == BMREQUEST_DEVICE_TO_HOST;
    // Only a standard, device-recipient, device-to-host GET_DESCRIPTOR (bmRequestType exactly
    // 0x80) is labelled as a device descriptor request. Class or interface requests stay
    // CONTROL_TRANSFER.
    const bool descriptorRequest = setup.bmRequestType == 0x80 && setup.bRequest == USB_REQUEST_GET_DESCRIPTOR;
    record.function = descriptorRequest ? URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE : URB_FUNCTION_CONTROL_TRANSFER;
    record.transfer = CaptureTransfer::Control;
    record.endpoint = in ? 0x80 : 0x00;
    record.toHost = in;
    record.setup = setup;
    if (reply == nullptr) {
        // A submission states the requested wLength.
        record.length = setup.wLength;
        record.usbdStatus = USBD_STATUS_PENDING;
        record.status = STATUS_PENDING;
    } else {
        const bool acked = reply->handshake == Handshake::Ack;
        // A device that kept answering Nak ran out the hub's time limit.
        const USBD_STATUS failed =
            reply->handshake == Handshake::Nak ? USBD_STATUS_TIMEOUT : StatusOfHandshake(reply->handshake);
        // Data is kept only for acknowledged IN requests, and the length is what the device
        // actually returned. For example, a GET_DESCRIPTOR with wLength 255 that gets 18 bytes
        // back records a length of 18.
        record.data = acked && in ? reply->data : std::vector<UCHAR>();
        record.length = static_cast<ULONG>(record.data.size());
        record.usbdStatus = acked ? USBD_STATUS_SUCCESS : failed;
        // The NT status is reduced to plain success or failure, and the USBD status carries the
        // detail.
        record.status = acked ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    capture_.Add(std::move(record));
}

}  // namespace usbsim::detail
