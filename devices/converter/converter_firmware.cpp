// The converter's firmware: VCOM_REQ_PORT_COMMAND and its five commands.
// A command of unknown type, of the wrong length or with a value the
// protocol does not define is refused with a stall and changes nothing.
#include "converter/converter_device.h"

#include "converter/converter_protocol.h"

namespace usbdevices {

namespace {

constexpr UCHAR kModemControlLines = VCOM_MCR_RTS | VCOM_MCR_DTR | VCOM_MCR_BREAK;

// An on/off byte of the protocol: 0x00 or 0x01, nothing else.
std::optional<bool> Switch(UCHAR value)
{
    if (value > 1) {
        return std::nullopt;
    }
    return value == 1;
}

}  // namespace

bool ConverterDevice::RunPortCommand(std::span<const UCHAR> data)
{
    if (data.empty()) {
        return false;
    }
    const std::span<const UCHAR> parameters = data.subspan(1);
    switch (data[0]) {
    case VCOM_CMD_LINE_SETTINGS:
        return SetLineSettings(parameters);
    case VCOM_CMD_MODEM_CONTROL:
        return SetModemControl(parameters);
    case VCOM_CMD_FLOW_CHARS:
        return SetFlowCharacters(parameters);
    case VCOM_CMD_PORT_ENABLE:
        return SetPortEnable(parameters);
    case VCOM_CMD_ERROR_CHAR:
        return SetErrorCharacter(parameters);
    default:
        return false;
    }
}

bool ConverterDevice::SetLineSettings(std::span<const UCHAR> parameters)
{
    std::optional<LineSettings> line = DecodeLineSettings(options_.lineSettingsForm, parameters);
    if (!line) {
        return false;
    }
    firmware_.line = *line;
    // Flow control may have been switched on or off: RTS follows the
    // receive FIFO or the host again, and CTS may now hold the transmitter
    // or have stopped doing so.
    UpdateReceiveFlowControl();
    PumpTransmitter();
    ReleaseWaitingTransmit();
    return true;
}

bool ConverterDevice::SetModemControl(std::span<const UCHAR> parameters)
{
    if (parameters.size() != 1 || (parameters[0] & ~kModemControlLines) != 0) {
        return false;
    }
    firmware_.modemControl = parameters[0];
    UpdateOutputLines();
    PumpTransmitter();  // the end of a break lets held characters go
    ReleaseWaitingTransmit();
    return true;
}

bool ConverterDevice::SetFlowCharacters(std::span<const UCHAR> parameters)
{
    if (parameters.size() != 2) {
        return false;
    }
    firmware_.flowCharacters = FlowCharacters{parameters[0], parameters[1]};
    return true;
}

bool ConverterDevice::SetPortEnable(std::span<const UCHAR> parameters)
{
    std::optional<bool> enable = parameters.size() == 1 ? Switch(parameters[0]) : std::nullopt;
    if (!enable) {
        return false;
    }
    if (*enable) {
        EnablePort();
    } else {
        DisablePort();
    }
    return true;
}

bool ConverterDevice::SetErrorCharacter(std::span<const UCHAR> parameters)
{
    std::optional<bool> replace = parameters.size() == 2 ? Switch(parameters[0]) : std::nullopt;
    if (!replace) {
        return false;
    }
    firmware_.errorCharacter = ErrorCharacter{*replace, parameters[1]};
    return true;
}

// Enabling an enabled port is no error: the host enables again when the
// device returns to D0, and then wants the current status as after an open.
void ConverterDevice::EnablePort()
{
    firmware_.enabled = true;
    RestartStatus();
    UpdateOutputLines();
    PumpTransmitter();
    ReleaseWaitingTransmit();
}

// A disabled port neither sends nor receives: what waited in its FIFOs and
// on its line is dropped, and its output lines fall.
void ConverterDevice::DisablePort()
{
    firmware_.enabled = false;
    ResetUart();
    UpdateOutputLines();
}

void ConverterDevice::ResetUart()
{
    ++epoch_;
    counters_.droppedWhileDisabled += arriving_.size();
    transmitFifo_.clear();
    arriving_.clear();
    receiveFifo_.clear();
    zeroLengthOwed_ = false;
    statusQueue_.clear();
    transmitting_ = false;
    arrivalRunning_ = false;
    receiveHeldOff_ = false;
}

}  // namespace usbdevices
