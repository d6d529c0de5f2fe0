// The `demo` command: the simulated kernel alone.
#pragma once

#include "sim/machine.h"

namespace vcomsim {

int RunDemo(const sim::MachineOptions& options);

}  // namespace vcomsim
