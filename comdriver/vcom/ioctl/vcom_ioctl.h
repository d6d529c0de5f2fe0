// The port's own device I/O control codes, beside the serial ones of the
// platform (kernel/serial.h). Applications that open the COM port include
// this header; it depends on nothing of the driver itself.
#pragma once

#include "kernel/basetypes.h"
#include "kernel/ioctl.h"

// Resets the converter's receive pipe ("\PIPE01") and transmit pipe
// ("\PIPE00"): the request goes down to the USB device driver as its pipe
// reset and completes with that driver's status. Neither stops the port's
// engines; a transfer in progress on the pipe is the USB driver's to end.
constexpr ULONG IOCTL_VCOM_RESET_RX_PIPE = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 200, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_VCOM_RESET_TX_PIPE = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 201, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_VCOM_RESET_RX_PIPE == 0x1B0320);
static_assert(IOCTL_VCOM_RESET_TX_PIPE == 0x1B0324);
