// One transfer on each isochronous pipe of a device, as an application
// makes it (ReadFile or WriteFile of a few packets on the opened pipe), and
// what became of each packet. The application sees only the bytes moved;
// each packet's length and USBD status are in the URB, so they are taken
// from the bus capture of its completion.
#pragma once

#include "device_listing.h"
#include "report_json.h"

#include "usbsim/bus_capture.h"

#include <string>
#include <vector>

namespace vcomsim {

struct IsochronousResult {
    std::string pipe;  // "\PIPE02"
    UCHAR endpoint = 0;
    bool completed = false;  // the ReadFile or WriteFile succeeded
    std::string error;       // why not
    ULONG startFrame = 0;
    ULONG errorCount = 0;  // packets that went wrong, as the URB counts them
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;  // empty when the bus saw no completion
};

// Packets per transfer: enough to show a status for each, few enough to
// read at a glance.
constexpr ULONG kIsochronousProbePackets = 4;

std::vector<IsochronousResult> RunIsochronousTransfers(const std::string& interfacePath, const DeviceView& view,
                                                       int port, usbsim::BusCapture& capture);

std::string FormatIsochronous(const IsochronousResult& result);
JsonValue IsochronousJson(const IsochronousResult& result);

}  // namespace vcomsim
