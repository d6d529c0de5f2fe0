#include "loopback/loopback_device.h"

#include "usb/descriptor_builder.h"

#include <algorithm>

namespace usbdevices {

namespace {

usbsim::StandardDevice::Descriptors LoopbackDescriptors(const LoopbackDevice::Options& options)
{
    usbsim::StandardDevice::Descriptors descriptors;
    descriptors.device = usbsim::MakeDeviceDescriptor(options.vendorId, options.productId);
    descriptors.configurations.push_back(usbsim::ConfigurationBuilder()
                                             .Interface(0, 0, 0xFF, 0, 0)
                                             .Bulk(LoopbackDevice::kOutEndpoint, options.maxPacketSize)
                                             .Bulk(LoopbackDevice::kInEndpoint, options.maxPacketSize)
                                             .Build());
    return descriptors;
}

}  // namespace

LoopbackDevice::LoopbackDevice(Options options) : StandardDevice(LoopbackDescriptors(options)), capacity_(options.capacity)
{
}

std::shared_ptr<LoopbackDevice> LoopbackDevice::Make(Options options)
{
    return std::make_shared<LoopbackDevice>(options);
}

usbsim::Handshake LoopbackDevice::Out(UCHAR endpoint, std::span<const UCHAR> packet)
{
    if (endpoint != kOutEndpoint || IsHalted(endpoint)) {
        return usbsim::Handshake::Stall;
    }
    if (buffer_.size() + packet.size() > capacity_) {
        outWaiting_ = true;
        return usbsim::Handshake::Nak;
    }
    buffer_.insert(buffer_.end(), packet.begin(), packet.end());
    if (!packet.empty()) {
        NotifyEndpointReady(kInEndpoint);
    }
    return usbsim::Handshake::Ack;
}

usbsim::InReply LoopbackDevice::In(UCHAR endpoint, USHORT maxPacketSize)
{
    if (endpoint != kInEndpoint || IsHalted(endpoint)) {
        return usbsim::InReply::Stall();
    }
    if (buffer_.empty()) {
        return usbsim::InReply::Nak();
    }
    const std::size_t size = std::min<std::size_t>(maxPacketSize, buffer_.size());
    std::vector<UCHAR> packet(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
    if (outWaiting_) {
        outWaiting_ = false;
        NotifyEndpointReady(kOutEndpoint);
    }
    return usbsim::InReply::Data(std::move(packet));
}

void LoopbackDevice::BusReset()
{
    StandardDevice::BusReset();
    buffer_.clear();
    outWaiting_ = false;
}

}  // namespace usbdevices
