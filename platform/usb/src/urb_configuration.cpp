// Select configuration and select interface: the request is checked against
// the configuration descriptor the driver passes, the device is told
// (SET_CONFIGURATION, SET_INTERFACE), and each interface record comes back
// filled in: its handle and class fields, and for each pipe the endpoint's
// packet size, address, interval and type with a new pipe handle. The
// driver's MaximumTransferSize and PipeFlags stay as it left them; the host
// controller enforces MaximumTransferSize on every transfer.
//
// Handles are 32-bit values never reused on this host controller, so a
// handle of a configuration that is gone is recognised as stale. Transfers
// pending on pipes that go away finish as aborted.
#include "hc_state.h"

#include "usb/descriptor_walk.h"

#include <cstring>
#include <set>

namespace usbsim::detail {

namespace {

// One interface record of the request matched against the configuration descriptor. PlanInterface
// fills it, and BuildInterface later reads it. Every pointer points into the driver's URB or
// descriptor memory and owns nothing.
struct PlannedInterface {
    USBD_INTERFACE_INFORMATION* record = nullptr;
    const USB_INTERFACE_DESCRIPTOR* descriptor = nullptr;
    // These are in the order they follow the interface descriptor. BuildInterface pairs
    // endpoints[i] with record->Pipes[i].
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
};

// The interface descriptor `number`/`alternate` of a configuration and the
// endpoint descriptors that follow it up to the next interface.
bool FindInterface(const USB_CONFIGURATION_DESCRIPTOR* configuration, UCHAR number, UCHAR alternate,
                   PlannedInterface* planned)
{
    // This is true only while the walk is between the matching interface descriptor and the next
    // interface descriptor. Class-specific and too-short descriptors in that span are passed over.
    bool inside = false;
    for (const USB_COMMON_DESCRIPTOR* descriptor : ConfigurationDescriptors(configuration)) {
        if (descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
            descriptor->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            // Any later interface descriptor ends the match, even an alternate setting of the same
            // interface.
            if (inside) {
                break;
            }
            auto* interface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(descriptor);
            // For example, when looking for 1/0, the walk passes interface 0/0 with inside false,
            // so its endpoints are skipped. It meets 1/0 and collects endpoints, then stops at 1/1
            // or 2/0.
            inside = interface->bInterfaceNumber == number && interface->bAlternateSetting == alternate;
            if (inside) {
                planned->descriptor = interface;
            }
        } else if (inside && descriptor->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE &&
                   descriptor->bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            planned->endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(descriptor));
        }
    }
    // An interface with no endpoints still counts as found.
    return planned->descriptor != nullptr;
}

// Checks one interface record of the request, `room` bytes of which are
// inside the URB.
USBD_STATUS PlanInterface(const USB_CONFIGURATION_DESCRIPTOR* configuration, USBD_INTERFACE_INFORMATION* record,
                          std::size_t room, PlannedInterface* planned)
{
    // The record must hold at least a header with no pipes, and must not reach past the end of the
    // URB.
    if (record->Length < GET_USBD_INTERFACE_SIZE(0) || record->Length > room) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    planned->record = record;
    if (!FindInterface(configuration, record->InterfaceNumber, record->AlternateSetting, planned)) {
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    // The endpoint descriptors actually present must agree with bNumEndpoints. For example,
    // bNumEndpoints 2 with one endpoint descriptor is refused.
    if (planned->endpoints.size() != planned->descriptor->bNumEndpoints) {
        return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
    }
    // BuildInterface writes one Pipes entry per endpoint, so the driver's record must have room
    // for all of them. Two endpoints need GET_USBD_INTERFACE_SIZE(2) bytes.
    if (record->Length < GET_USBD_INTERFACE_SIZE(planned->endpoints.size())) {
        return USBD_STATUS_BUFFER_TOO_SMALL;
    }
    return USBD_STATUS_SUCCESS;
}

bool ConfigurationHeaderIsSound(const USB_CONFIGURATION_DESCRIPTOR* configuration)
{
    return configuration->bLength >= sizeof(USB_CONFIGURATION_DESCRIPTOR) &&
           configuration->bDescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE &&
           configuration->wTotalLength >= sizeof(USB_CONFIGURATION_DESCRIPTOR);
}

// The interface records of a select-configuration request follow one
// another to the end of the URB; a record of length 0 ends them early.
USBD_STATUS PlanConfiguration(PURB urb, std::vector<PlannedInterface>* plan)
{
    _URB_SELECT_CONFIGURATION& select = urb->UrbSelectConfiguration;
    auto* at = reinterpret_cast<UCHAR*>(&select.Interface);
    const auto* end = reinterpret_cast<const UCHAR*>(urb) + urb->UrbHeader.Length;
    std::set<UCHAR> numbers;
    // The loop runs while the remaining bytes can hold an empty record. A tail shorter than that
    // is ignored.
    while (end - at >= static_cast<std::ptrdiff_t>(GET_USBD_INTERFACE_SIZE(0))) {
        auto* record = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(at);
        if (record->Length == 0) {
            break;
        }
        PlannedInterface planned;
        const USBD_STATUS status =
            PlanInterface(select.ConfigurationDescriptor, record, static_cast<std::size_t>(end - at), &planned);
        if (!USBD_SUCCESS(status)) {
            return status;
        }
        // A second record for the same interface number is refused, even with a different
        // alternate setting. This keeps SelectInterface's lookup by number unambiguous.
        if (!numbers.insert(record->InterfaceNumber).second) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        plan->push_back(planned);
        // PlanInterface has already bounded Length by the bytes left, so at never passes end.
        at += record->Length;
    }
    // A request that names no interface at all is refused.
    return plan->empty() ? USBD_STATUS_INVALID_PARAMETER : USBD_STATUS_SUCCESS;
}

bool Acked(const ControlReply& reply)
{
    // A stall and no response both count as not acked.
    return reply.handshake == Handshake::Ack;
}

}  // namespace

// The handle map spans all devices, so a handle belonging to another device is refused just like
// an unknown or stale one.
Pipe* HostControllerState::FindPipe(AttachedDevice& device, ULONG handle)
{
    auto found = pipesByHandle_.find(handle);
    if (found == pipesByHandle_.end() || found->second->device != &device) {
        return nullptr;
    }
    return found->second;
}

// With the bus lock held: the interface's pipes go, their transfers finish as
// aborted and their handles become stale.
static void DropInterfacePipes(HostControllerState& host, std::map<ULONG, Pipe*>& handles, InterfaceState& interface)
{
    // Finish removes each transfer from the queue and clears its pipe pointer. The pipes can then
    // be freed below without a finished transfer still pointing at them.
    for (auto& pipe : interface.pipes) {
        host.FinishAll(*pipe, USBD_STATUS_CANCELED);
        // Once erased, the handle fails FindPipe, and later URBs naming it get
        // USBD_STATUS_INVALID_PIPE_HANDLE.
        handles.erase(pipe->handle);
    }
    interface.pipes.clear();
}

void HostControllerState::Deconfigure(AttachedDevice& device)
{
    for (InterfaceState& interface : device.interfaces) {
        DropInterfacePipes(*this, pipesByHandle_, interface);
    }
    device.interfaces.clear();
    // A configuration handle of 0 marks the device unconfigured, and SelectInterface refuses every
    // request then.
    device.configurationHandle = 0;
    device.configurationValue = 0;
    // The DPC completes the transfers that were just finished as aborted.
    KickService();
}

// With the bus lock held: builds the host side of one selected interface and
// fills in the driver's record.
static InterfaceState BuildInterface(HostControllerState& host, AttachedDevice& device,
                                     std::map<ULONG, Pipe*>& handles, const PlannedInterface& planned)
{
    InterfaceState interface;
    USBD_INTERFACE_INFORMATION& record = *planned.record;
    interface.number = record.InterfaceNumber;
    interface.alternateSetting = record.AlternateSetting;
    interface.handle = host.NewHandle();
    record.Class = planned.descriptor->bInterfaceClass;
    record.SubClass = planned.descriptor->bInterfaceSubClass;
    record.Protocol = planned.descriptor->bInterfaceProtocol;
    record.InterfaceHandle = USBD_INTERFACE_HANDLE(interface.handle);
    record.NumberOfPipes = static_cast<ULONG>(planned.endpoints.size());
    for (std::size_t index = 0; index < planned.endpoints.size(); ++index) {
        const USB_ENDPOINT_DESCRIPTOR& endpoint = *planned.endpoints[index];
        USBD_PIPE_INFORMATION& information = record.Pipes[index];
        auto pipe = std::make_unique<Pipe>();
        pipe->device = &device;
        pipe->endpoint = endpoint;
        // The low two bits of bmAttributes give the transfer type, in the same order as
        // USBD_PIPE_TYPE.
        pipe->type = static_cast<USBD_PIPE_TYPE>(endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK);
        pipe->handle = host.NewHandle();
        // This is taken from the driver's record, not written back. It is the limit the submit
        // path checks each bulk, interrupt and isochronous transfer against.
        pipe->maximumTransferSize = information.MaximumTransferSize;
        // The full value is kept, high-bandwidth bits included. IsochronousPacketLimit reads those
        // bits from pipe->endpoint.
        information.MaximumPacketSize = endpoint.wMaxPacketSize;
        information.EndpointAddress = endpoint.bEndpointAddress;
        information.Interval = endpoint.bInterval;
        information.PipeType = pipe->type;
        information.PipeHandle = USBD_PIPE_HANDLE(pipe->handle);
        // The map holds the pipe's address, which stays valid after the unique_ptr moves into the
        // vector.
        handles[pipe->handle] = pipe.get();
        interface.pipes.push_back(std::move(pipe));
    }
    return interface;
}

Outcome HostControllerState::SelectConfiguration(AttachedDevice& device, PURB urb)
{
    _URB_SELECT_CONFIGURATION& select = urb->UrbSelectConfiguration;
    // A null descriptor asks for the unconfigured state. SET_CONFIGURATION(0) goes out whatever
    // the device replies, and the host state is dropped anyway.
    if (select.ConfigurationDescriptor == nullptr) {
        HubControlRequest(device, 0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0);
        Deconfigure(device);
        select.ConfigurationHandle = nullptr;
        return OutcomeOf(USBD_STATUS_SUCCESS);
    }
    if (!ConfigurationHeaderIsSound(select.ConfigurationDescriptor)) {
        return OutcomeOf(USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR);
    }
    std::vector<PlannedInterface> plan;
    const USBD_STATUS planned = PlanConfiguration(urb, &plan);
    if (!USBD_SUCCESS(planned)) {
        return OutcomeOf(planned);
    }
    const UCHAR value = select.ConfigurationDescriptor->bConfigurationValue;
    // The device must accept the new configuration before any host state changes. On a failure
    // here, the existing interfaces and handles are left as they were.
    if (!Acked(HubControlRequest(device, 0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0))) {
        return OutcomeOf(USBD_STATUS_SET_CONFIG_FAILED);
    }
    for (const PlannedInterface& interface : plan) {
        // Alternate setting 0 needs no SET_INTERFACE, because SET_CONFIGURATION selects alternate
        // 0 of each interface.
        if (interface.descriptor->bAlternateSetting != 0 &&
            !Acked(HubControlRequest(device, 0x01, USB_REQUEST_SET_INTERFACE, interface.descriptor->bAlternateSetting,
                                     interface.descriptor->bInterfaceNumber, 0))) {
            return OutcomeOf(USBD_STATUS_SET_CONFIG_FAILED);
        }
    }
    // The old pipes go only after the device accepted everything. Their transfers finish as
    // cancelled, and their handles become stale.
    Deconfigure(device);
    for (const PlannedInterface& interface : plan) {
        device.interfaces.push_back(BuildInterface(*this, device, pipesByHandle_, interface));
    }
    const auto* bytes = reinterpret_cast<const UCHAR*>(select.ConfigurationDescriptor);
    // The host keeps its own copy, because SelectInterface plans later requests against it instead
    // of the driver's buffer.
    device.configuration.assign(bytes, bytes + select.ConfigurationDescriptor->wTotalLength);
    device.configurationValue = value;
    // Each successful selection gets a fresh handle, so a handle from an earlier configuration
    // fails SelectInterface's check.
    device.configurationHandle = NewHandle();
    select.ConfigurationHandle = USBD_CONFIGURATION_HANDLE(device.configurationHandle);
    return OutcomeOf(USBD_STATUS_SUCCESS);
}

Outcome HostControllerState::SelectInterface(AttachedDevice& device, PURB urb)
{
    _URB_SELECT_INTERFACE& select = urb->UrbSelectInterface;
    if (device.configurationHandle == 0 || select.ConfigurationHandle.Value != device.configurationHandle) {
        return OutcomeOf(USBD_STATUS_INVALID_PARAMETER);
    }
    // RecordSizeOf has already ensured the URB holds this offset plus an empty record, so the
    // subtraction cannot wrap.
    const std::size_t room = urb->UrbHeader.Length - offsetof(_URB_SELECT_INTERFACE, Interface);
    const auto* configuration = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(device.configuration.data());
    PlannedInterface planned;
    const USBD_STATUS status = PlanInterface(configuration, &select.Interface, room, &planned);
    if (!USBD_SUCCESS(status)) {
        return OutcomeOf(status);
    }
    InterfaceState* current = nullptr;
    for (InterfaceState& interface : device.interfaces) {
        // Interface numbers are unique because PlanConfiguration refuses duplicates, so at most
        // one interface matches.
        current = interface.number == select.Interface.InterfaceNumber ? &interface : current;
    }
    if (current == nullptr) {
        return OutcomeOf(USBD_STATUS_INTERFACE_NOT_FOUND);
    }
    if (!Acked(HubControlRequest(device, 0x01, USB_REQUEST_SET_INTERFACE, select.Interface.AlternateSetting,
                                 select.Interface.InterfaceNumber, 0))) {
        // A stall or no answer here both report USBD_STATUS_STALL_PID, which completes with
        // STATUS_UNSUCCESSFUL.
        return OutcomeOf(USBD_STATUS_STALL_PID);
    }
    DropInterfacePipes(*this, pipesByHandle_, *current);
    *current = BuildInterface(*this, device, pipesByHandle_, planned);
    KickService();
    return OutcomeOf(USBD_STATUS_SUCCESS);
}

Outcome HostControllerState::ResetPipe(AttachedDevice& device, Pipe& pipe)
{
    // The host-side state is cleared before the device is asked, and it stays cleared whatever the
    // device replies.
    pipe.halted = false;
    pipe.waitingForDevice = false;
    pipe.nextIsochronousFrame = 0;
    // Only bulk and interrupt pipes send CLEAR_FEATURE. Isochronous and control pipes reset only
    // the host-side state.
    if (pipe.type == UsbdPipeTypeBulk || pipe.type == UsbdPipeTypeInterrupt) {
        // The device's halt goes too (USB 2.0, 9.4.5): CLEAR_FEATURE(ENDPOINT_HALT).
        const ControlReply reply = HubControlRequest(device, 0x02, USB_REQUEST_CLEAR_FEATURE,
                                                     USB_FEATURE_ENDPOINT_STALL, pipe.Address(), 0);
        if (reply.handshake == Handshake::Stall) {
            return OutcomeOf(USBD_STATUS_STALL_PID);
        }
        if (reply.handshake != Handshake::Ack) {
            // Anything other than an ack or a stall, such as no response, counts as a silent
            // device.
            return OutcomeOf(USBD_STATUS_DEV_NOT_RESPONDING);
        }
    }
    // The DPC can then resume the transfers still queued on the pipe, which the halt had held
    // back.
    KickService();
    return OutcomeOf(USBD_STATUS_SUCCESS);
}

}  // namespace usbsim::detail
