// A tracing upper filter, installed above a device's drivers when vcomsim is
// asked for a trace: it prints every request that enters the stack (an
// application's create, read, write, device control, cleanup and close; the
// Plug and Play and power requests) as it goes down and again as it comes back,
// with the time. The URBs the driver below sends on to the bus are printed by
// the bus capture; the request number is the same in both, so a read and the
// URBs of its segments line up.
#pragma once

#include "sim/pnp_manager.h"

#include <iosfwd>

namespace vcomsim {

sim::DriverImage IrpTraceFilterImage();
// Where the filter prints; null (the default) prints nothing.
void SetIrpTraceStream(std::ostream* stream);

}  // namespace vcomsim
