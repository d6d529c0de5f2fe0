// The serial line as the converter's UART runs it, and the decoding of the
// two line-settings forms of the wire protocol into it.
#pragma once

#include "kernel/basetypes.h"
#include "sim/machine.h"

#include <cstdint>
#include <optional>
#include <span>

namespace usbdevices {

enum class Parity { None, Even, Odd };

// Which encoding of VCOM_CMD_LINE_SETTINGS the firmware understands: the
// line byte alone, or a baud code followed by line flags.
enum class LineSettingsForm { TwoByte, ThreeByte };

struct LineSettings {
    ULONG baudRate = 9600;
    UCHAR dataBits = 8;
    UCHAR stopBits = 1;
    Parity parity = Parity::None;
    bool rtsCtsFlow = false;
    bool xonXoffFlow = false;

    bool operator==(const LineSettings&) const = default;

    // Bits on the wire per character: start bit, data bits, parity, stops.
    unsigned FrameBits() const;
    // How long `frames` characters sent back to back take, in the
    // simulation's 100-ns units, rounded up. Computed from the count rather
    // than summed per character, so a long run does not drift.
    sim::Time FramesDuration(std::uint64_t frames) const;
};

// The settings a line-settings command's parameters (the bytes after the
// command byte) describe, or nothing when they are malformed: a wrong
// length, an unknown baud code, contradicting or reserved bits.
std::optional<LineSettings> DecodeLineSettings(LineSettingsForm form, std::span<const UCHAR> parameters);

}  // namespace usbdevices
