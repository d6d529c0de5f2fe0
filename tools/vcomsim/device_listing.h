// What an application sees of a zevusbdv device, asked through the driver's
// own device I/O controls: the configuration descriptor set, and for each pipe
// its USBD_PIPE_INFORMATION and maximum packet size.
#pragma once

#include "machine_config.h"

#include "usb/usbd_interface.h"

#include <string>
#include <vector>

namespace vcomsim {

struct PipeView {
    std::string name;  // "\PIPE00"
    USBD_PIPE_INFORMATION info{};
    ULONG maxPacketSize = 0;  // IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE
};

struct DeviceView {
    std::vector<UCHAR> configuration;
    std::vector<PipeView> pipes;
    std::vector<std::string> errors;  // requests that failed, with their Win32 error
};

DeviceView QueryDevice(const std::string& interfacePath);

// The segment size zevusbdv gives a bulk or interrupt pipe under the
// device's registry values (0 for other pipes): EP<n>_SegmentSize rounded up
// to whole packets and capped at the pipe's transfer size; without the value
// a packet for IN pipes and the transfer size for OUT pipes.
ULONG SettledSegmentSize(const USBD_PIPE_INFORMATION& pipe, const DeviceConfig& device);

// "bulk", "interrupt", "isochronous" or "control".
const char* PipeTypeName(USBD_PIPE_TYPE type);

// The descriptor decoded and the pipe table, for people.
std::string FormatDeviceView(const DeviceView& view, const DeviceConfig& device);

}  // namespace vcomsim
