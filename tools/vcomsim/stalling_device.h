// A device model that halts chosen endpoints: every transaction on them is
// answered STALL (USB 2.0, 8.4.5), the rest goes to the model it wraps. It
// lets a user see what a failed URB looks like in the trace and in Wireshark.
#pragma once

#include "usbsim/device_model.h"

#include <memory>
#include <vector>

namespace vcomsim {

std::shared_ptr<usbsim::DeviceModel> StallEndpoints(std::shared_ptr<usbsim::DeviceModel> model,
                                                    std::vector<UCHAR> endpoints);

}  // namespace vcomsim
