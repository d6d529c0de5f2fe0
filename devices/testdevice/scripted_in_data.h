// Data a test scripts for a model's IN endpoints: each message goes out in
// packets of the endpoint's maximum size, the last one possibly short, and
// each message starts a new packet; an empty message is one zero-length
// packet.
#pragma once

#include "kernel/basetypes.h"

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace usbdevices {

class ScriptedInData {
public:
    void Queue(UCHAR endpoint, std::vector<UCHAR> message) { queues_[endpoint].push_back(Message{std::move(message), 0}); }
    std::size_t PendingBytes(UCHAR endpoint) const;
    bool HasPacket(UCHAR endpoint) const;
    // The next packet of `endpoint`, or nothing when no message waits.
    std::optional<std::vector<UCHAR>> TakePacket(UCHAR endpoint, USHORT maxPacketSize);

private:
    struct Message {
        std::vector<UCHAR> data;
        std::size_t sent = 0;
    };
    std::map<UCHAR, std::deque<Message>> queues_;
};

}  // namespace usbdevices
