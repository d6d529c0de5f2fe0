/*
 * Holds per-endpoint queues of messages, each with a count of bytes already sent. TakePacket
 * slices the front message into packets, and PendingBytes sums what is still unsent.
 */
#include "testdevice/scripted_in_data.h"

#include <algorithm>

namespace usbdevices {

std::size_t ScriptedInData::PendingBytes(UCHAR endpoint) const
{
    auto found = queues_.find(endpoint);
    std::size_t bytes = 0;
    if (found != queues_.end()) {
        for (const Message& message : found->second) {
            // Only each message's unsent tail counts; a 100-byte message with 64 sent adds 36.
            bytes += message.data.size() - message.sent;
        }
    }
    return bytes;
}

bool ScriptedInData::HasPacket(UCHAR endpoint) const
{
    auto found = queues_.find(endpoint);
    // An empty message counts as a waiting packet, because a message leaves the queue only once
    // fully sent.
    return found != queues_.end() && !found->second.empty();
}

std::optional<std::vector<UCHAR>> ScriptedInData::TakePacket(UCHAR endpoint, USHORT maxPacketSize)
{
    auto found = queues_.find(endpoint);
    if (found == queues_.end() || found->second.empty()) {
        return std::nullopt;
    }
    Message& message = found->second.front();
    // With maxPacketSize 64 and 100 bytes left, this takes 64 now and 36 on the next call; an
    // empty message gives size 0, a zero-length packet.
    const std::size_t size = std::min<std::size_t>(maxPacketSize, message.data.size() - message.sent);
    const auto first = message.data.begin() + static_cast<std::ptrdiff_t>(message.sent);
    std::vector<UCHAR> packet(first, first + static_cast<std::ptrdiff_t>(size));
    message.sent += size;
    // An empty message passes this check at once, so its zero-length packet is taken exactly once.
    if (message.sent == message.data.size()) {
        found->second.pop_front();
    }
    return packet;
}

}  // namespace usbdevices
