/*
 * Models a USB device whose behaviour a test scripts, on top of StandardDevice. Bulk and interrupt
 * transactions are checked in a fixed order (halt, then an injected fault, then data), so a halted
 * endpoint stalls even while a fault is set. IN data comes from a ScriptedInData queue and
 * acknowledged OUT packets are stored per endpoint for inspection. Control requests are logged
 * first, then may be failed, answered by StandardDevice with optional descriptor truncation, or
 * passed to the test's responder for class and vendor requests.
 */
#include "testdevice/configurable_device.h"

#include <algorithm>

namespace usbdevices {

using usbsim::ControlReply;
using usbsim::Handshake;
using usbsim::InReply;

ConfigurableDevice::ConfigurableDevice(Descriptors descriptors) : StandardDevice(std::move(descriptors)) {}

std::shared_ptr<ConfigurableDevice> ConfigurableDevice::Make(const USB_DEVICE_DESCRIPTOR& device,
                                                             std::vector<UCHAR> configuration)
{
    Descriptors descriptors;
    descriptors.device = device;
    descriptors.configurations.push_back(std::move(configuration));
    return Make(std::move(descriptors));
}

std::shared_ptr<ConfigurableDevice> ConfigurableDevice::Make(Descriptors descriptors)
{
    return std::make_shared<ConfigurableDevice>(std::move(descriptors));
}

usbsim::PowerCapabilities ConfigurableDevice::Capabilities() const
{
    // Capabilities set by the test replace the base class's derived ones entirely.
    return powerCapabilities_.has_value() ? *powerCapabilities_ : StandardDevice::Capabilities();
}

// --- IN data ---------------------------------------------------------------

void ConfigurableDevice::QueueIn(UCHAR endpoint, std::vector<UCHAR> data)
{
    in_.Queue(endpoint, std::move(data));
    // The host stops polling an endpoint that answered Nak until told it can move, so new data
    // must be announced.
    NotifyEndpointReady(endpoint);
}

void ConfigurableDevice::QueueInLater(sim::Time delay, UCHAR endpoint, std::vector<UCHAR> data)
{
    // mutable lets the stored lambda move its captured data into QueueIn instead of copying it
    // when the event fires.
    ScheduleEvent(delay, [this, endpoint, data = std::move(data)]() mutable { QueueIn(endpoint, std::move(data)); });
}

std::size_t ConfigurableDevice::PendingInBytes(UCHAR endpoint) const
{
    return in_.PendingBytes(endpoint);
}

void ConfigurableDevice::QueueIsochronousIn(UCHAR endpoint, std::vector<UCHAR> packet)
{
    // Nothing is announced here; IsochronousIn hands out one queued packet per call, ignoring the
    // frame number and packet size, and an empty packet when the queue is empty.
    isochronousIn_[endpoint].push_back(std::move(packet));
}

InReply ConfigurableDevice::In(UCHAR endpoint, USHORT maxPacketSize)
{
    if (IsHalted(endpoint)) {
        return InReply::Stall();
    }
    if (std::optional<Handshake> fault = EndpointFault(endpoint)) {
        return InReply{*fault, {}};
    }
    // TakePacket yields nullopt when nothing is queued, which becomes Nak; queued empty data comes
    // back as a zero-length packet.
    if (std::optional<std::vector<UCHAR>> packet = in_.TakePacket(endpoint, maxPacketSize)) {
        return InReply::Data(std::move(*packet));
    }
    return InReply::Nak();
}

std::vector<UCHAR> ConfigurableDevice::IsochronousIn(UCHAR endpoint, ULONG, USHORT)
{
    auto& queue = isochronousIn_[endpoint];
    if (queue.empty()) {
        return {};
    }
    std::vector<UCHAR> packet = std::move(queue.front());
    queue.pop_front();
    return packet;
}

// --- OUT data --------------------------------------------------------------

Handshake ConfigurableDevice::Out(UCHAR endpoint, std::span<const UCHAR> packet)
{
    if (IsHalted(endpoint)) {
        return Handshake::Stall;
    }
    if (std::optional<Handshake> fault = EndpointFault(endpoint)) {
        return *fault;
    }
    // Only acknowledged packets are recorded, each as its own vector, so OutPackets keeps packet
    // boundaries and OutData joins them.
    outPackets_[endpoint].emplace_back(packet.begin(), packet.end());
    return Handshake::Ack;
}

void ConfigurableDevice::IsochronousOut(UCHAR endpoint, ULONG frame, std::span<const UCHAR> packet)
{
    // Isochronous OUT has no handshake, so it is recorded with its frame number without checking
    // halts or faults.
    isochronousOut_[endpoint].push_back(IsochronousPacket{frame, std::vector<UCHAR>(packet.begin(), packet.end())});
}

std::vector<UCHAR> ConfigurableDevice::OutData(UCHAR endpoint) const
{
    std::vector<UCHAR> data;
    for (const auto& packet : OutPackets(endpoint)) {
        data.insert(data.end(), packet.begin(), packet.end());
    }
    return data;
}

std::vector<std::vector<UCHAR>> ConfigurableDevice::OutPackets(UCHAR endpoint) const
{
    auto found = outPackets_.find(endpoint);
    return found == outPackets_.end() ? std::vector<std::vector<UCHAR>>() : found->second;
}

std::vector<ConfigurableDevice::IsochronousPacket> ConfigurableDevice::IsochronousOutPackets(UCHAR endpoint) const
{
    auto found = isochronousOut_.find(endpoint);
    return found == isochronousOut_.end() ? std::vector<IsochronousPacket>() : found->second;
}

// --- control requests ---------------------------------------------------------

ControlReply ConfigurableDevice::Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR> outData)
{
    // Logging comes first, so requests answered by an injected fault also appear in ControlLog.
    controlLog_.push_back(ControlRecord{setup, std::vector<UCHAR>(outData.begin(), outData.end())});
    if (std::optional<Handshake> handshake = faults_.TakeControlFault(setup, outData)) {
        // When the fault set reports a retry due on endpoint 0, the default pipe is announced
        // ready so a control transfer held by the fault is polled again.
        if (faults_.TakeRetryDue(0)) {
            NotifyEndpointReady(0);
        }
        return ControlReply{*handshake, {}};
    }
    ControlReply reply = StandardDevice::Control(setup, outData);
    // 0x80 is a standard device-to-host request to the device, and for GET_DESCRIPTOR the high
    // byte of wValue is the descriptor type. Truncation only shortens: with a 9-byte limit on type
    // 2, a 32-byte reply is cut to 9 and a 5-byte reply is left alone.
    const bool getDescriptor = setup.bmRequestType == 0x80 && setup.bRequest == USB_REQUEST_GET_DESCRIPTOR;
    auto truncation = truncations_.find(static_cast<UCHAR>(setup.wValue >> 8));
    if (getDescriptor && truncation != truncations_.end() && reply.data.size() > truncation->second) {
        reply.data.resize(truncation->second);
    }
    return reply;
}

ControlReply ConfigurableDevice::ClassOrVendorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                      std::span<const UCHAR> outData)
{
    // No responder, or one that returns nullopt, ends in Stall.
    if (responder_) {
        if (std::optional<ControlReply> reply = responder_(setup, outData)) {
            return *reply;
        }
    }
    return ControlReply::Stall();
}

// --- faults ----------------------------------------------------------------------

void ConfigurableDevice::FailEndpoint(UCHAR endpoint, Handshake handshake, int times)
{
    faults_.FailEndpoint(endpoint, handshake, times);
}

// The host stops asking an endpoint that answered Nak until it hears that
// the endpoint can move again; without this a transfer the fault held would
// wait for ever after the fault is gone.
void ConfigurableDevice::ClearFault(UCHAR endpoint)
{
    faults_.ClearEndpoint(endpoint);
    NotifyEndpointReady(endpoint);
}

void ConfigurableDevice::FailControl(SetupMatcher matches, Handshake handshake, int times)
{
    // The wrapper ignores the data stage, so matching depends on the setup packet alone.
    faults_.FailControl([matches = std::move(matches)](const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                       std::span<const UCHAR>) { return matches(setup); },
                        handshake, times);
}

std::optional<Handshake> ConfigurableDevice::EndpointFault(UCHAR endpoint)
{
    // Each transaction asks faults_ for a fault, and a due retry is announced so the host polls
    // the endpoint again.
    std::optional<Handshake> fault = faults_.TakeEndpointFault(endpoint);
    if (faults_.TakeRetryDue(endpoint)) {
        NotifyEndpointReady(endpoint);
    }
    return fault;
}

void ConfigurableDevice::BusReset()
{
    StandardDevice::BusReset();
    // Queued IN data, recorded OUT data and injected faults survive a bus reset; only the count
    // changes here.
    ++busResets_;
}

}  // namespace usbdevices
