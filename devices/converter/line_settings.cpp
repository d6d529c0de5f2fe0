/*
 * Turns the parameter bytes of a line-settings command into a LineSettings and times characters
 * sent with it. DecodeLineSettings checks the byte count for the form and hands the bytes to the
 * matching decoder, which refuses contradicting bits before setting every field.
 */
#include "converter/line_settings.h"

#include "converter/converter_protocol.h"

namespace usbdevices {

namespace {

std::optional<LineSettings> DecodeLineByte(UCHAR line)
{
    // Both parity bits at once name no single parity, so the byte is refused rather than read as
    // either one.
    if ((line & VCOM_LINE_PARITY_EVEN) && (line & VCOM_LINE_PARITY_ODD)) {
        return std::nullopt;
    }
    LineSettings settings;
    settings.baudRate = VCOM_LINE_BAUD_RATES[line & VCOM_LINE_BAUD_MASK];
    settings.dataBits = (line & VCOM_LINE_DATA_8) ? 8 : 7;
    settings.stopBits = (line & VCOM_LINE_STOP_2) ? 2 : 1;
    settings.parity = (line & VCOM_LINE_PARITY_EVEN) ? Parity::Even
                      : (line & VCOM_LINE_PARITY_ODD) ? Parity::Odd
                                                      : Parity::None;
    settings.rtsCtsFlow = (line & VCOM_LINE_RTS_CTS) != 0;
    settings.xonXoffFlow = (line & VCOM_LINE_XON_XOFF) != 0;
    return settings;
}

// The 3-byte form gives hardware flow control precedence, so both flow bits
// together, like both parity bits, are a contradiction no host sends.
std::optional<LineSettings> DecodeBaudCodeAndFlags(UCHAR baudCode, UCHAR flags)
{
    const bool bothParities = (flags & VCOM_FLAGS_PARITY_EVEN) && (flags & VCOM_FLAGS_PARITY_ODD);
    const bool bothFlows = (flags & VCOM_FLAGS_HARDWARE_FLOW) && (flags & VCOM_FLAGS_SOFTWARE_FLOW);
    // A baud code past the end of the table, any reserved bit, or either contradiction makes the
    // whole command malformed.
    if (baudCode >= VCOM_FLAGS_BAUD_RATES.size() || (flags & VCOM_FLAGS_RESERVED) || bothParities || bothFlows) {
        return std::nullopt;
    }
    LineSettings settings;
    settings.baudRate = VCOM_FLAGS_BAUD_RATES[baudCode];
    settings.dataBits = (flags & VCOM_FLAGS_DATA_8) ? 8 : 7;
    settings.stopBits = (flags & VCOM_FLAGS_STOP_2) ? 2 : 1;
    settings.parity = (flags & VCOM_FLAGS_PARITY_EVEN) ? Parity::Even
                      : (flags & VCOM_FLAGS_PARITY_ODD) ? Parity::Odd
                                                        : Parity::None;
    settings.rtsCtsFlow = (flags & VCOM_FLAGS_HARDWARE_FLOW) != 0;
    settings.xonXoffFlow = (flags & VCOM_FLAGS_SOFTWARE_FLOW) != 0;
    return settings;
}

}  // namespace

unsigned LineSettings::FrameBits() const
{
    // Start bit, data bits, one parity bit unless None, then stop bits: 8N1 gives 1 + 8 + 0 + 1 =
    // 10.
    return 1u + dataBits + (parity == Parity::None ? 0u : 1u) + stopBits;
}

sim::Time LineSettings::FramesDuration(std::uint64_t frames) const
{
    const std::uint64_t bits = frames * FrameBits();
    const auto perSecond = static_cast<std::uint64_t>(sim::kSecond);
    // Adding baudRate - 1 before dividing rounds up. At 9600 baud, 8N1, one frame is 10 bits: 10 ×
    // 10,000,000 / 9600 = 10416.67, so 10417 units.
    return static_cast<sim::Time>((bits * perSecond + baudRate - 1) / baudRate);
}

std::optional<LineSettings> DecodeLineSettings(LineSettingsForm form, std::span<const UCHAR> parameters)
{
    // The two-byte form is the command byte plus one line byte; the three-byte form adds a baud
    // code and a flags byte. Any other count is malformed.
    if (form == LineSettingsForm::TwoByte) {
        return parameters.size() == 1 ? DecodeLineByte(parameters[0]) : std::nullopt;
    }
    return parameters.size() == 2 ? DecodeBaudCodeAndFlags(parameters[0], parameters[1]) : std::nullopt;
}

}  // namespace usbdevices
