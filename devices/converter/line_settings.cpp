#include "converter/line_settings.h"

#include "converter/converter_protocol.h"

namespace usbdevices {

namespace {

// Where each setting sits in the line byte of the 2-byte form and in the
// line flags of the 3-byte form.
struct LineBits {
    UCHAR data8;
    UCHAR stop2;
    UCHAR parityEven;
    UCHAR parityOdd;
    UCHAR hardwareFlow;
    UCHAR softwareFlow;
};

constexpr LineBits kLineByte{VCOM_LINE_DATA_8,      VCOM_LINE_STOP_2,   VCOM_LINE_PARITY_EVEN,
                             VCOM_LINE_PARITY_ODD,  VCOM_LINE_RTS_CTS,  VCOM_LINE_XON_XOFF};
constexpr LineBits kLineFlags{VCOM_FLAGS_DATA_8,     VCOM_FLAGS_STOP_2,        VCOM_FLAGS_PARITY_EVEN,
                              VCOM_FLAGS_PARITY_ODD, VCOM_FLAGS_HARDWARE_FLOW, VCOM_FLAGS_SOFTWARE_FLOW};

std::optional<LineSettings> Decode(ULONG baudRate, UCHAR bits, const LineBits& at)
{
    if ((bits & at.parityEven) && (bits & at.parityOdd)) {
        return std::nullopt;
    }
    LineSettings settings;
    settings.baudRate = baudRate;
    settings.dataBits = (bits & at.data8) ? 8 : 7;
    settings.stopBits = (bits & at.stop2) ? 2 : 1;
    settings.parity = (bits & at.parityEven) ? Parity::Even : (bits & at.parityOdd) ? Parity::Odd : Parity::None;
    settings.rtsCtsFlow = (bits & at.hardwareFlow) != 0;
    settings.xonXoffFlow = (bits & at.softwareFlow) != 0;
    return settings;
}

// The 3-byte form gives hardware flow control precedence, so both flow bits
// together are a contradiction no host sends, as are both parity bits.
std::optional<LineSettings> DecodeBaudCodeAndFlags(UCHAR baudCode, UCHAR flags)
{
    const bool bothFlows = (flags & VCOM_FLAGS_HARDWARE_FLOW) && (flags & VCOM_FLAGS_SOFTWARE_FLOW);
    if (baudCode >= VCOM_FLAGS_BAUD_RATES.size() || (flags & VCOM_FLAGS_RESERVED) || bothFlows) {
        return std::nullopt;
    }
    return Decode(VCOM_FLAGS_BAUD_RATES[baudCode], flags, kLineFlags);
}

}  // namespace

unsigned LineSettings::FrameBits() const
{
    return 1u + dataBits + (parity == Parity::None ? 0u : 1u) + stopBits;
}

sim::Time LineSettings::FramesDuration(std::uint64_t frames) const
{
    const std::uint64_t bits = frames * FrameBits();
    const auto perSecond = static_cast<std::uint64_t>(sim::kSecond);
    return static_cast<sim::Time>((bits * perSecond + baudRate - 1) / baudRate);
}

std::optional<LineSettings> DecodeLineSettings(LineSettingsForm form, std::span<const UCHAR> parameters)
{
    if (form == LineSettingsForm::TwoByte) {
        if (parameters.size() != 1) {
            return std::nullopt;
        }
        return Decode(VCOM_LINE_BAUD_RATES[parameters[0] & VCOM_LINE_BAUD_MASK], parameters[0], kLineByte);
    }
    return parameters.size() == 2 ? DecodeBaudCodeAndFlags(parameters[0], parameters[1]) : std::nullopt;
}

}  // namespace usbdevices
