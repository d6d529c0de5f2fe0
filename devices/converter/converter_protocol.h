// The serial converter's wire protocol: the one vendor request that carries
// its commands, the command bytes and their parameter encodings, and the
// status byte of its interrupt endpoint.
//
// Every command is a host-to-device vendor request to the device
// (bmRequestType 0x40), bRequest VCOM_REQ_PORT_COMMAND, wValue 0, wIndex 0,
// whose data stage starts with the command byte:
//
//     VCOM_CMD_LINE_SETTINGS  0x00 line-byte              (2-byte form)
//     VCOM_CMD_LINE_SETTINGS  0x00 baud-code line-flags   (3-byte form)
//     VCOM_CMD_MODEM_CONTROL  0x01 modem-control-byte
//     VCOM_CMD_FLOW_CHARS     0x02 xon xoff
//     VCOM_CMD_PORT_ENABLE    0x03 0x01 (enable) | 0x00 (disable)
//     VCOM_CMD_ERROR_CHAR     0x04 0x01 (replace) | 0x00, error-char
//
// The host drivers keep their own copy of these values; this header is the
// device's side and is included by device models and their tests only.
#pragma once

#include "kernel/basetypes.h"

#include <array>

namespace usbdevices {

inline constexpr UCHAR VCOM_REQUEST_TYPE = 0x40;  // host to device, vendor, device
inline constexpr UCHAR VCOM_REQ_PORT_COMMAND = 0x0B;

inline constexpr UCHAR VCOM_CMD_LINE_SETTINGS = 0x00;
inline constexpr UCHAR VCOM_CMD_MODEM_CONTROL = 0x01;
inline constexpr UCHAR VCOM_CMD_FLOW_CHARS = 0x02;
inline constexpr UCHAR VCOM_CMD_PORT_ENABLE = 0x03;
inline constexpr UCHAR VCOM_CMD_ERROR_CHAR = 0x04;

// Modem-control byte: a set bit asserts the line.
inline constexpr UCHAR VCOM_MCR_RTS = 0x01;
inline constexpr UCHAR VCOM_MCR_DTR = 0x02;
inline constexpr UCHAR VCOM_MCR_BREAK = 0x04;

// Line byte of the 2-byte line-settings form.
inline constexpr UCHAR VCOM_LINE_BAUD_MASK = 0x03;
inline constexpr UCHAR VCOM_LINE_DATA_8 = 0x04;  // clear: 7 data bits
inline constexpr UCHAR VCOM_LINE_STOP_2 = 0x08;  // clear: 1 stop bit
inline constexpr UCHAR VCOM_LINE_PARITY_EVEN = 0x10;
inline constexpr UCHAR VCOM_LINE_PARITY_ODD = 0x20;
inline constexpr UCHAR VCOM_LINE_RTS_CTS = 0x40;
inline constexpr UCHAR VCOM_LINE_XON_XOFF = 0x80;
// Baud rates by the code in the line byte's low two bits.
inline constexpr std::array<ULONG, 4> VCOM_LINE_BAUD_RATES = {9600, 19200, 38400, 115200};

// Line flags of the 3-byte line-settings form (its byte 2).
inline constexpr UCHAR VCOM_FLAGS_DATA_8 = 0x01;  // clear: 7 data bits
inline constexpr UCHAR VCOM_FLAGS_STOP_2 = 0x02;
inline constexpr UCHAR VCOM_FLAGS_PARITY_EVEN = 0x04;
inline constexpr UCHAR VCOM_FLAGS_PARITY_ODD = 0x08;
inline constexpr UCHAR VCOM_FLAGS_HARDWARE_FLOW = 0x10;
inline constexpr UCHAR VCOM_FLAGS_SOFTWARE_FLOW = 0x20;
inline constexpr UCHAR VCOM_FLAGS_RESERVED = 0xC0;
// Baud rates by the baud code of the 3-byte form (its byte 1).
inline constexpr std::array<ULONG, 9> VCOM_FLAGS_BAUD_RATES = {600, 1200, 2400, 4800, 9600,
                                                               19200, 38400, 76800, 115200};

// Status byte on the interrupt endpoint: the input lines, one bit each.
inline constexpr UCHAR VCOM_STATUS_CTS = 0x01;
inline constexpr UCHAR VCOM_STATUS_DSR = 0x02;
inline constexpr UCHAR VCOM_STATUS_DCD = 0x04;
inline constexpr UCHAR VCOM_STATUS_RI = 0x08;

}  // namespace usbdevices
