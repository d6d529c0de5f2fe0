// The control interface of the USB device driver zevusbdv: its device
// interface class and its device I/O control codes. The virtual COM port
// driver and applications include this header; it depends on nothing of the
// driver itself.
#pragma once

#include "kernel/basetypes.h"
#include "kernel/ioctl.h"

// Instances of this class open the driver's device; the rest of the path
// after the interface name ("\PIPE00", "\EP81", "\EA02") names a pipe.
inline constexpr GUID GUID_DEVINTERFACE_ZEVUSB = {
    0x0A274201, 0xF52F, 0x11D4, {0x94, 0x42, 0x00, 0x60, 0x67, 0x72, 0x8D, 0x60}};

constexpr ULONG FILE_DEVICE_ZEVUSB = 0x23;

constexpr ULONG ZEVUSB_IOCTL(ULONG function, ULONG method)
{
    return CTL_CODE(FILE_DEVICE_ZEVUSB, function, method, FILE_ANY_ACCESS);
}

// Output: the whole configuration descriptor set (wTotalLength bytes).
constexpr ULONG IOCTL_ZEVUSB_GET_CONFIG_DESCRIPTOR = ZEVUSB_IOCTL(0x0, METHOD_BUFFERED);
// Re-enables, or failing that resets, the hub port of a connected device.
constexpr ULONG IOCTL_ZEVUSB_RESET_DEVICE = ZEVUSB_IOCTL(0x1, METHOD_BUFFERED);
// Resets the pipe bound to the handle.
constexpr ULONG IOCTL_ZEVUSB_RESET_PIPE = ZEVUSB_IOCTL(0x2, METHOD_BUFFERED);
// Output: the bound pipe's 20-byte USBD_PIPE_INFORMATION.
constexpr ULONG IOCTL_ZEVUSB_GET_PIPE_INFO = ZEVUSB_IOCTL(0x3, METHOD_BUFFERED);
// Input: the data of vendor device request 0x0B (host to device).
constexpr ULONG IOCTL_ZEVUSB_VENDOR_WRITE = ZEVUSB_IOCTL(0x7, METHOD_BUFFERED);
// Aborts the transfers pending on the pipe bound to the handle.
constexpr ULONG IOCTL_ZEVUSB_ABORT_PIPE = ZEVUSB_IOCTL(0x8, METHOD_BUFFERED);
// Input: an 8-byte setup packet, then the data of a host-to-device request.
// Output: the data of a device-to-host request.
constexpr ULONG IOCTL_ZEVUSB_CONTROL_TRANSFER = ZEVUSB_IOCTL(0x9, METHOD_BUFFERED);
// Output: the bound pipe's MaximumPacketSize as a ULONG.
constexpr ULONG IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE = ZEVUSB_IOCTL(0xA, METHOD_BUFFERED);
constexpr ULONG IOCTL_ZEVUSB_RESET_PORT = ZEVUSB_IOCTL(0xB, METHOD_BUFFERED);
constexpr ULONG IOCTL_ZEVUSB_CYCLE_PORT = ZEVUSB_IOCTL(0xC, METHOD_BUFFERED);
// Ask for the device's wake state or for D0, and wait until it is reached.
constexpr ULONG IOCTL_ZEVUSB_POWER_DOWN = ZEVUSB_IOCTL(0xD, METHOD_BUFFERED);
constexpr ULONG IOCTL_ZEVUSB_POWER_UP = ZEVUSB_IOCTL(0xE, METHOD_BUFFERED);
// Bulk or interrupt transfers on the bound pipe.
constexpr ULONG IOCTL_ZEVUSB_READ_PIPE = ZEVUSB_IOCTL(0xF, METHOD_BUFFERED);
constexpr ULONG IOCTL_ZEVUSB_READ_PIPE_DIRECT = ZEVUSB_IOCTL(0xF, METHOD_OUT_DIRECT);
constexpr ULONG IOCTL_ZEVUSB_WRITE_PIPE = ZEVUSB_IOCTL(0x10, METHOD_BUFFERED);
constexpr ULONG IOCTL_ZEVUSB_WRITE_PIPE_DIRECT = ZEVUSB_IOCTL(0x10, METHOD_IN_DIRECT);
// Class or vendor control transfers with the data described by an MDL;
// input: the 8-byte setup packet.
constexpr ULONG IOCTL_ZEVUSB_CONTROL_WRITE_DIRECT = ZEVUSB_IOCTL(0x11, METHOD_IN_DIRECT);
constexpr ULONG IOCTL_ZEVUSB_CONTROL_READ_DIRECT = ZEVUSB_IOCTL(0x12, METHOD_OUT_DIRECT);

static_assert(IOCTL_ZEVUSB_GET_CONFIG_DESCRIPTOR == 0x230000);
static_assert(IOCTL_ZEVUSB_RESET_DEVICE == 0x230004);
static_assert(IOCTL_ZEVUSB_RESET_PIPE == 0x230008);
static_assert(IOCTL_ZEVUSB_GET_PIPE_INFO == 0x23000C);
static_assert(IOCTL_ZEVUSB_VENDOR_WRITE == 0x23001C);
static_assert(IOCTL_ZEVUSB_ABORT_PIPE == 0x230020);
static_assert(IOCTL_ZEVUSB_CONTROL_TRANSFER == 0x230024);
static_assert(IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE == 0x230028);
static_assert(IOCTL_ZEVUSB_RESET_PORT == 0x23002C);
static_assert(IOCTL_ZEVUSB_CYCLE_PORT == 0x230030);
static_assert(IOCTL_ZEVUSB_POWER_DOWN == 0x230034);
static_assert(IOCTL_ZEVUSB_POWER_UP == 0x230038);
static_assert(IOCTL_ZEVUSB_READ_PIPE == 0x23003C);
static_assert(IOCTL_ZEVUSB_READ_PIPE_DIRECT == 0x23003E);
static_assert(IOCTL_ZEVUSB_WRITE_PIPE == 0x230040);
static_assert(IOCTL_ZEVUSB_WRITE_PIPE_DIRECT == 0x230041);
static_assert(IOCTL_ZEVUSB_CONTROL_WRITE_DIRECT == 0x230045);
static_assert(IOCTL_ZEVUSB_CONTROL_READ_DIRECT == 0x23004A);
