// The driver images vcomsim can install for a device, by the names its
// configuration file uses, each with the place it may take in a stack.
#pragma once

#include "sim/pnp_manager.h"

#include <optional>
#include <string>
#include <vector>

namespace vcomsim {

enum class DriverRole { Function, UpperFilter };

// The image "\Driver\<name>" for that role, or nothing for a name the
// catalog does not have in that role.
std::optional<sim::DriverImage> FindDriverImage(const std::string& name, DriverRole role);
std::vector<std::string> DriverNames(DriverRole role);

}  // namespace vcomsim
