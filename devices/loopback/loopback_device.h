// A loopback device: what the host writes to bulk OUT endpoint 0x01 comes
// back on bulk IN endpoint 0x81, as one byte stream. The device holds at most
// `capacity` bytes; a write that does not fit is answered Nak until reads
// make room, as a device with a full buffer does.
#pragma once

#include "usbsim/standard_device.h"

#include <memory>
#include <vector>

namespace usbdevices {

struct LoopbackOptions {
    USHORT vendorId = 0x0547;
    USHORT productId = 0x1002;
    USHORT maxPacketSize = 64;  // 512 for a high-speed device
    std::size_t capacity = 4096;
};

class LoopbackDevice : public usbsim::StandardDevice {
public:
    static constexpr UCHAR kOutEndpoint = 0x01;
    static constexpr UCHAR kInEndpoint = 0x81;
    using Options = LoopbackOptions;

    explicit LoopbackDevice(Options options);
    static std::shared_ptr<LoopbackDevice> Make(Options options = {});

    std::size_t BufferedBytes() const { return buffered_; }

    usbsim::Handshake Out(UCHAR endpoint, std::span<const UCHAR> packet) override;
    usbsim::InReply In(UCHAR endpoint, USHORT maxPacketSize) override;
    void BusReset() override;

private:
    // The stream in a ring of `capacity` bytes, moved a packet at a time.
    std::vector<UCHAR> ring_;
    std::size_t head_ = 0;  // the oldest byte
    std::size_t buffered_ = 0;
    bool outWaiting_ = false;  // a write was refused for want of room
};

}  // namespace usbdevices
