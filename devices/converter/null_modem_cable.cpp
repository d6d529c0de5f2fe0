#include "converter/null_modem_cable.h"

namespace usbdevices {
namespace {

InputLines Crossed(OutputLines lines)
{
    return InputLines{lines.rts, lines.dtr, lines.dtr, false};
}

}  // namespace

std::shared_ptr<NullModemCable> NullModemCable::Make()
{
    auto cable = std::shared_ptr<NullModemCable>(new NullModemCable());
    cable->a_->other = cable->b_.get();
    cable->b_->other = cable->a_.get();
    return cable;
}

// A plug put in sees the other converter's lines as they are now.
void NullModemCable::Plug::Connected(ConverterPins& connector)
{
    pins = &connector;
    pins->SetInputLines(Crossed(other->lines));
}

// The other converter's inputs fall, as when the cable is pulled.
void NullModemCable::Plug::Disconnected()
{
    pins = nullptr;
    lines = OutputLines{};
    if (other->pins != nullptr) {
        other->pins->SetInputLines(InputLines{});
    }
}

void NullModemCable::Plug::Received(std::span<const UCHAR> bytes)
{
    if (other->pins != nullptr) {
        // Clocked out by this converter's transmitter: they reach the other's
        // receiver complete.
        other->pins->Arrive(bytes);
    }
}

void NullModemCable::Plug::OutputLinesChanged(OutputLines driven)
{
    lines = driven;
    if (other->pins != nullptr) {
        other->pins->SetInputLines(Crossed(driven));
    }
}

}  // namespace usbdevices
