// From a configuration to devices on the bus: the device models, their
// install descriptions (hardware key values, drivers), plugging and
// unplugging.
#pragma once

#include "machine_config.h"

#include "kernel/objects.h"
#include "sim/pnp_manager.h"
#include "usbsim/host_controller.h"

#include <memory>
#include <string>
#include <vector>

namespace vcomsim {

struct PluggedDevice {
    const DeviceConfig* config = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    bool started = false;
    // When it did not start: why (start_failure.h).
    std::string startFailure;
    // The zevusbdv interface paths that appeared when it was plugged.
    std::vector<std::string> interfaces;
    // The COM port interfaces zevvcom registered for it.
    std::vector<std::string> portInterfaces;
};

usbsim::HostControllerOptions HostOptions(const HostConfig& host);
// The configured model, with the endpoints the configuration stalls.
std::shared_ptr<usbsim::DeviceModel> MakeDeviceModel(const DeviceConfig& device);
// The model alone, as its descriptors describe it.
std::shared_ptr<usbsim::DeviceModel> MakeBareDeviceModel(const DeviceConfig& device);
sim::InstallDescription MakeInstall(const DeviceConfig& device);
// The value's data as the registry holds it.
std::vector<UCHAR> RegistryData(const RegistryValueConfig& value);

// Plugs the device and waits until its stack is started (or failed).
PluggedDevice PlugDevice(usbsim::HostController& host, const DeviceConfig& device);

}  // namespace vcomsim
