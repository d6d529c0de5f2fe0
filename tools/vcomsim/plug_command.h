// The `plug` command of vcomsim.
#pragma once

#include "sim/machine.h"

#include <string>

namespace vcomsim {

struct PlugOptions {
    bool trace = false;        // print every URB and hub request as it crosses the bus
    std::string capturePath;   // write the bus capture as a pcap file
};

int RunPlug(const PlugOptions& options, const sim::MachineOptions& machineOptions);

}  // namespace vcomsim
