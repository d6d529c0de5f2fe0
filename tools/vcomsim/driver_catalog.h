// The driver images vcomsim can install for a device, by the names its
// configuration file uses.
#pragma once

#include "sim/pnp_manager.h"

#include <optional>
#include <string>
#include <vector>

namespace vcomsim {

// The image "\Driver\<name>", or nothing for a name not in the catalog.
std::optional<sim::DriverImage> FindDriverImage(const std::string& name);
std::vector<std::string> DriverNames();

}  // namespace vcomsim
