/*
 * Echoes bulk OUT data back on bulk IN through a fixed-size ring buffer. Out appends a packet at
 * the tail or refuses it with Nak and remembers the refusal. In removes up to one packet from the
 * head and, after a refusal, announces the OUT endpoint ready so the host tries again. BusReset
 * empties the ring but keeps its storage.
 */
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

LoopbackDevice::LoopbackDevice(Options options) : StandardDevice(LoopbackDescriptors(options)), ring_(options.capacity)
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
    // A packet is taken whole or not at all; nothing partial is ever stored.
    if (buffered_ + packet.size() > ring_.size()) {
        outWaiting_ = true;
        return usbsim::Handshake::Nak;
    }
    // In at most two pieces: up to the ring's end, then from its start.
    const std::size_t tail = ring_.empty() ? 0 : (head_ + buffered_) % ring_.size();
    const std::size_t first = std::min(packet.size(), ring_.size() - tail);
    std::copy_n(packet.begin(), first, ring_.begin() + static_cast<std::ptrdiff_t>(tail));
    std::copy(packet.begin() + static_cast<std::ptrdiff_t>(first), packet.end(), ring_.begin());
    buffered_ += packet.size();
    // A zero-length packet is acknowledged without waking the IN endpoint, since it adds nothing
    // to read.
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
    if (buffered_ == 0) {
        return usbsim::InReply::Nak();
    }
    const std::size_t size = std::min<std::size_t>(maxPacketSize, buffered_);
    const std::size_t first = std::min(size, ring_.size() - head_);
    std::vector<UCHAR> packet(size);
    std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(head_), first, packet.begin());
    std::copy_n(ring_.begin(), size - first, packet.begin() + static_cast<std::ptrdiff_t>(first));
    // Continuing the example, 5 bytes are buffered from head 6: with a 64-byte maximum, size is 5,
    // first is 2 (indices 6 and 7), then indices 0 to 2 are copied, and head becomes 11 % 8 = 3.
    head_ = (head_ + size) % ring_.size();
    buffered_ -= size;
    if (outWaiting_) {
        outWaiting_ = false;
        NotifyEndpointReady(kOutEndpoint);
    }
    return usbsim::InReply::Data(std::move(packet));
}

void LoopbackDevice::BusReset()
{
    StandardDevice::BusReset();
    head_ = 0;
    buffered_ = 0;
    outWaiting_ = false;
}

}  // namespace usbdevices
