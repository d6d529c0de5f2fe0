// Why a device's stack did not start, in words a user can act on: the step
// the Plug and Play manager saw fail and its status, the last request the
// device failed on the bus, and the configuration value behind it where
// vcomsim can tell.
#pragma once

#include "machine_config.h"

#include "sim/pnp_manager.h"
#include "usbsim/bus_capture.h"

#include <string>

namespace vcomsim {

struct StartFailure {
    std::string request;  // the step that failed, "IRP_MN_START_DEVICE"; empty when none did
    std::string status;   // its status, "STATUS_UNSUCCESSFUL"; empty when it had none
    std::string reason;   // the whole explanation below
};

// The reason reads "IRP_MN_START_DEVICE failed with STATUS_UNSUCCESSFUL (0xC0000001); registry
// value TargetInterfaceClass = 3 matches none of the device's interfaces
// (interface 0: class 0xFF, subclass 0x00, protocol 0x00, alternate 0)"
StartFailure ExplainStartFailure(const DeviceConfig& device, const sim::DeviceNode* node,
                                const usbsim::BusCapture& capture);

}  // namespace vcomsim
