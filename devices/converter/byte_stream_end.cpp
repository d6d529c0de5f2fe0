/*
 * Forwards written bytes and input-line states to the converter's pins while connected, and keeps
 * the last line state so that Connected can apply it again. Bytes from the converter are buffered
 * for Take and also passed to the listeners.
 */
#include "converter/byte_stream_end.h"

#include <algorithm>

namespace usbdevices {

void ByteStreamEnd::Write(std::span<const UCHAR> bytes)
{
    if (pins_ != nullptr) {
        pins_->Send(bytes);
    }
}

void ByteStreamEnd::SetLines(InputLines lines)
{
    lines_ = lines;
    if (pins_ != nullptr) {
        pins_->SetInputLines(lines);
    }
}

std::vector<UCHAR> ByteStreamEnd::Take(std::size_t limit)
{
    // With 5 bytes buffered and limit 3, the oldest 3 are returned and 2 stay.
    const std::size_t count = std::min(limit, received_.size());
    std::vector<UCHAR> bytes(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(count));
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(count));
    return bytes;
}

void ByteStreamEnd::Connected(ConverterPins& pins)
{
    pins_ = &pins;
    pins.SetInputLines(lines_);
}

void ByteStreamEnd::Received(std::span<const UCHAR> bytes)
{
    received_.insert(received_.end(), bytes.begin(), bytes.end());
    // The listener sees only this batch, which also stays buffered for Take.
    if (onReceive_) {
        onReceive_(bytes);
    }
}

void ByteStreamEnd::OutputLinesChanged(OutputLines lines)
{
    converterLines_ = lines;
    if (onLines_) {
        onLines_(lines);
    }
}

}  // namespace usbdevices
