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
    return powerCapabilities_.has_value() ? *powerCapabilities_ : StandardDevice::Capabilities();
}

// --- IN data ---------------------------------------------------------------

void ConfigurableDevice::QueueIn(UCHAR endpoint, std::vector<UCHAR> data)
{
    in_[endpoint].push_back(InMessage{std::move(data), 0});
    NotifyEndpointReady(endpoint);
}

void ConfigurableDevice::QueueInLater(sim::Time delay, UCHAR endpoint, std::vector<UCHAR> data)
{
    ScheduleEvent(delay, [this, endpoint, data = std::move(data)]() mutable { QueueIn(endpoint, std::move(data)); });
}

std::size_t ConfigurableDevice::PendingInBytes(UCHAR endpoint) const
{
    auto found = in_.find(endpoint);
    std::size_t bytes = 0;
    if (found != in_.end()) {
        for (const InMessage& message : found->second) {
            bytes += message.data.size() - message.sent;
        }
    }
    return bytes;
}

void ConfigurableDevice::QueueIsochronousIn(UCHAR endpoint, std::vector<UCHAR> packet)
{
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
    auto& queue = in_[endpoint];
    if (queue.empty()) {
        return InReply::Nak();
    }
    InMessage& message = queue.front();
    const std::size_t size = std::min<std::size_t>(maxPacketSize, message.data.size() - message.sent);
    const auto first = message.data.begin() + static_cast<std::ptrdiff_t>(message.sent);
    std::vector<UCHAR> packet(first, first + static_cast<std::ptrdiff_t>(size));
    message.sent += size;
    if (message.sent == message.data.size()) {
        queue.pop_front();
    }
    return InReply::Data(std::move(packet));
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
    outPackets_[endpoint].emplace_back(packet.begin(), packet.end());
    return Handshake::Ack;
}

void ConfigurableDevice::IsochronousOut(UCHAR endpoint, ULONG frame, std::span<const UCHAR> packet)
{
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
    controlLog_.push_back(ControlRecord{setup, std::vector<UCHAR>(outData.begin(), outData.end())});
    for (ControlFault& fault : controlFaults_) {
        if (fault.matches(setup)) {
            if (std::optional<Handshake> handshake = TakeFault(fault.fault)) {
                return ControlReply{*handshake, {}};
            }
        }
    }
    ControlReply reply = StandardDevice::Control(setup, outData);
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
    endpointFaults_[endpoint] = Fault{handshake, times};
}

void ConfigurableDevice::FailControl(SetupMatcher matches, Handshake handshake, int times)
{
    controlFaults_.push_back(ControlFault{std::move(matches), Fault{handshake, times}});
}

std::optional<Handshake> ConfigurableDevice::TakeFault(Fault& fault)
{
    if (fault.remaining == 0) {
        return std::nullopt;
    }
    if (fault.remaining > 0) {
        --fault.remaining;
    }
    return fault.handshake;
}

std::optional<Handshake> ConfigurableDevice::EndpointFault(UCHAR endpoint)
{
    auto found = endpointFaults_.find(endpoint);
    if (found == endpointFaults_.end()) {
        return std::nullopt;
    }
    return TakeFault(found->second);
}

void ConfigurableDevice::BusReset()
{
    StandardDevice::BusReset();
    ++busResets_;
}

}  // namespace usbdevices
