// From a configuration to devices on the bus: the device models, their
// install descriptions (hardware key values, drivers), plugging and
// unplugging.
#pragma once

#include "machine_config.h"
#include "start_failure.h"

#include "converter/byte_stream_end.h"
#include "converter/serial_link.h"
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
    StartFailure startFailure;
    // The zevusbdv interface paths that appeared when it was plugged.
    std::vector<std::string> interfaces;
    // The COM port interfaces zevvcom registered for it.
    std::vector<std::string> portInterfaces;
    // A converter whose line is a TCP connection: the end `serve` bridges.
    std::shared_ptr<usbdevices::ByteStreamEnd> tcpLine;
};

usbsim::HostControllerOptions HostOptions(const HostConfig& host);
// The configured model, with the endpoints the configuration stalls.
// `farEnd`, when given, goes into a converter's connector in place of the
// configured one (the end of a cable that the session shares between two
// converters).
std::shared_ptr<usbsim::DeviceModel> MakeDeviceModel(const DeviceConfig& device,
                                                     std::shared_ptr<usbdevices::FarEnd> farEnd = nullptr);
// The model alone, as its descriptors describe it.
std::shared_ptr<usbsim::DeviceModel> MakeBareDeviceModel(const DeviceConfig& device,
                                                         std::shared_ptr<usbdevices::FarEnd> farEnd = nullptr);
sim::InstallDescription MakeInstall(const DeviceConfig& device);
// The value's data as the registry holds it.
std::vector<UCHAR> RegistryData(const RegistryValueConfig& value);

// Plugs the device and waits until its stack is started (or failed).
PluggedDevice PlugDevice(usbsim::HostController& host, const DeviceConfig& device,
                         std::shared_ptr<usbdevices::FarEnd> farEnd = nullptr);

}  // namespace vcomsim
