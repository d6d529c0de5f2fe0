#include "converter/loopback_plug.h"

namespace usbdevices {

void LoopbackPlug::Received(std::span<const UCHAR> bytes)
{
    if (pins_ != nullptr) {
        // The characters left the converter's transmitter complete; on the
        // wire they reach its receiver at the same moment.
        pins_->Arrive(bytes);
    }
}

void LoopbackPlug::OutputLinesChanged(OutputLines lines)
{
    if (pins_ != nullptr) {
        pins_->SetInputLines(InputLines{lines.rts, lines.dtr, lines.dtr, false});
    }
}

}  // namespace usbdevices
