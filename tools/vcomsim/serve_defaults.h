// The registry values `vcomsim serve` gives a COM port that its
// configuration leaves out, chosen so that a client streaming both ways
// gets the bus's full rate: buffered transmit (writes complete as soon as
// they are in the port's transmit ring) and receive transfers of 4 KiB
// read as one URB each, which the converter's latency timer ends when its
// FIFO runs dry. A value the configuration names stays as it is.
#pragma once

#include "machine_config.h"

namespace vcomsim {

void AddServeDefaults(DeviceConfig& device);

}  // namespace vcomsim
