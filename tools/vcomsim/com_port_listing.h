// What an application sees of a device's COM port: its DOS name and what the
// name stands for, the port's value in the SERIALCOMM device map, and its
// GUID_DEVINTERFACE_COMPORT interface.
#pragma once

#include "device_setup.h"

#include <string>
#include <vector>

namespace vcomsim {

struct ComPortView {
    std::string dosName;          // "COM5", the device's PortName
    std::string target;           // what QueryDosDevice says the name stands for
    std::string serialCommValue;  // the SERIALCOMM value that holds the name ("\Device\...")
    std::vector<std::string> interfaces;
    std::vector<std::string> errors;
};

// The configured PortName of the device, or empty.
std::string ConfiguredPortName(const DeviceConfig& device);

ComPortView QueryComPort(const PluggedDevice& device);
std::string FormatComPort(const ComPortView& view);

}  // namespace vcomsim
