/*
 * Turns one DeviceConfig into a device on the simulated bus. MakeBareDeviceModel picks a loopback,
 * a converter or a configurable device built from the configured descriptors, and MakeDeviceModel
 * wraps it with the configured stalled endpoints. MakeInstall gathers the driver images from the
 * catalog and the hardware-key values. PlugDevice lists the zevusbdv and COM port interfaces
 * before plugging, so the lists taken afterwards show what this device added; when the node did
 * not start, the reason is worked out from the node and the host's capture.
 */
#include "device_setup.h"

#include "driver_catalog.h"
#include "stalling_device.h"
#include "start_failure.h"

#include "converter/byte_stream_end.h"
#include "converter/converter_device.h"
#include "converter/loopback_plug.h"
#include "kernel/serial.h"
#include "kernel/unicode.h"
#include "loopback/loopback_device.h"
#include "sim/machine.h"
#include "testdevice/configurable_device.h"
#include "usb/descriptor_builder.h"
#include "win32/windows.h"
#include "zevusb_ioctl.h"

#include <algorithm>

namespace vcomsim {
namespace {

// Each interface is added and then its own endpoints right after it, all in configuration order,
// with remote wakeup set first.
std::vector<UCHAR> TestConfiguration(const DeviceConfig& device)
{
    usbsim::ConfigurationBuilder builder;
    builder.RemoteWakeup(device.remoteWakeup);
    for (const InterfaceConfig& interface : device.interfaces) {
        builder.Interface(interface.number, interface.alternateSetting, interface.interfaceClass, interface.subClass,
                          interface.protocol);
        for (const EndpointConfig& endpoint : interface.endpoints) {
            builder.Endpoint(endpoint.address, endpoint.type, endpoint.maxPacketSize, endpoint.interval);
        }
    }
    return builder.Build();
}

// Each packet counts its bytes from 0, so that a capture shows where one
// ends.
void QueueIsochronousPackets(usbdevices::ConfigurableDevice& model, const DeviceConfig& device)
{
    for (const InterfaceConfig& interface : device.interfaces) {
        for (const EndpointConfig& endpoint : interface.endpoints) {
            // Every endpoint's packets are queued, whatever its type. For example, sizes {3, 2}
            // queue 00 01 02 and then 00 01. The cast wraps at 256, so a 300-byte packet runs
            // 0..255 and then 0..43.
            for (const USHORT size : endpoint.packets) {
                std::vector<UCHAR> packet(size);
                for (std::size_t index = 0; index < packet.size(); ++index) {
                    packet[index] = static_cast<UCHAR>(index);
                }
                model.QueueIsochronousIn(endpoint.address, std::move(packet));
            }
        }
    }
}

// Names and text are converted from UTF-8 to UTF-16. Any type that is not String or Binary,
// including an unknown one, is stored as a DWORD.
sim::InstallValue InstallValueOf(const RegistryValueConfig& value)
{
    const std::u16string name = sim::FromUtf8(value.name);
    switch (value.type) {
    case RegistryValueConfig::Type::String:
        return sim::InstallValue::String(name, sim::FromUtf8(value.text));
    case RegistryValueConfig::Type::Binary:
        return sim::InstallValue::Binary(name, value.bytes);
    case RegistryValueConfig::Type::Dword:
    default:
        return sim::InstallValue::Dword(name, value.dword);
    }
}

std::shared_ptr<usbdevices::FarEnd> MakeFarEnd(FarEndKind kind)
{
    // Open, NullModem and Tcp all get an OpenLine. LoopbackPlug and any kind not listed get a
    // loopback plug.
    switch (kind) {
    case FarEndKind::ByteStream:
        return usbdevices::ByteStreamEnd::Make();
    case FarEndKind::Open:
    case FarEndKind::NullModem:  // a cable with nothing at its other end
    case FarEndKind::Tcp:        // a connection nobody bridges
        return usbdevices::OpenLine::Make();
    case FarEndKind::LoopbackPlug:
    default:
        return usbdevices::LoopbackPlug::Make();
    }
}

std::shared_ptr<usbdevices::ConverterDevice> MakeConverter(const DeviceConfig& device,
                                                           std::shared_ptr<usbdevices::FarEnd> farEnd)
{
    const ConverterConfig& config = device.converter;
    usbdevices::ConverterOptions options;
    options.vendorId = device.vendorId;
    options.productId = device.productId;
    options.speed = config.speed;
    options.statusEndpoint = config.statusEndpoint;
    options.remoteWakeup = device.remoteWakeup;
    options.lineSettingsForm = config.lineSettingsForm;
    options.receiveFifoSize = config.receiveFifoSize;
    options.transmitFifoSize = config.transmitFifoSize;
    options.paced = config.paced;
    // Milliseconds are widened to sim::Time before the multiplication, so 16 becomes 16 *
    // kMillisecond computed in sim::Time.
    options.latency = static_cast<sim::Time>(config.latencyMs) * sim::kMillisecond;
    auto converter = usbdevices::ConverterDevice::Make(options);
    // A far end passed in always wins. Only a null one leads to building the kind named by
    // config.farEnd.
    converter->Connect(farEnd != nullptr ? std::move(farEnd) : MakeFarEnd(config.farEnd));
    return converter;
}

// The interfaces of `interfaceClass` that are not in `before`.
std::vector<std::string> NewInterfaces(const GUID& interfaceClass, const std::vector<std::string>& before)
{
    std::vector<std::string> added;
    for (const std::string& path : win32::EnumerateDeviceInterfaces(interfaceClass)) {
        // Paths are compared as exact strings, so a path already present in `before` is never
        // reported, even if it belongs to the new device.
        if (std::find(before.begin(), before.end(), path) == before.end()) {
            added.push_back(path);
        }
    }
    return added;
}

}  // namespace

usbsim::HostControllerOptions HostOptions(const HostConfig& host)
{
    // Only ports, speed and timing model are copied; every other option keeps its default.
    usbsim::HostControllerOptions options;
    options.ports = host.ports;
    options.speed = host.speed;
    options.timingModel = host.timingModel;
    return options;
}

std::shared_ptr<usbsim::DeviceModel> MakeDeviceModel(const DeviceConfig& device,
                                                     std::shared_ptr<usbdevices::FarEnd> farEnd)
{
    // The far end goes only to the bare model; StallEndpoints gets the finished model and the
    // configured list of stalled endpoints.
    return StallEndpoints(MakeBareDeviceModel(device, std::move(farEnd)), device.stalledEndpoints);
}

std::shared_ptr<usbsim::DeviceModel> MakeBareDeviceModel(const DeviceConfig& device,
                                                         std::shared_ptr<usbdevices::FarEnd> farEnd)
{
    if (device.model == DeviceModelKind::Loopback) {
        usbdevices::LoopbackOptions options;
        options.vendorId = device.vendorId;
        options.productId = device.productId;
        options.maxPacketSize = device.maxPacketSize;
        options.capacity = device.capacity;
        return usbdevices::LoopbackDevice::Make(options);
    }
    if (device.model == DeviceModelKind::Converter) {
        return MakeConverter(device, std::move(farEnd));
    }
    // Any kind other than Loopback or Converter reaches here. Its isochronous packets are queued
    // before the model is returned, so they are waiting before the device is plugged.
    auto model = usbdevices::ConfigurableDevice::Make(usbsim::MakeDeviceDescriptor(device.vendorId, device.productId),
                                                      TestConfiguration(device));
    QueueIsochronousPackets(*model, device);
    return model;
}

sim::InstallDescription MakeInstall(const DeviceConfig& device)
{
    sim::InstallDescription install;
    // The configuration was checked against the catalog when it was read.
    install.functionDriver = *FindDriverImage(device.drivers.function, DriverRole::Function);
    // Upper filters keep the order the configuration lists them in.
    for (const std::string& filter : device.drivers.upperFilters) {
        install.upperFilters.push_back(*FindDriverImage(filter, DriverRole::UpperFilter));
    }
    // Values are appended in configuration order, with no check for repeated names.
    for (const RegistryValueConfig& value : device.registry) {
        install.hardwareKey.push_back(InstallValueOf(value));
    }
    return install;
}

std::vector<UCHAR> RegistryData(const RegistryValueConfig& value)
{
    // This is the same conversion MakeInstall uses, so the bytes match what went into the hardware
    // key.
    return InstallValueOf(value).data;
}

PluggedDevice PlugDevice(usbsim::HostController& host, const DeviceConfig& device,
                         std::shared_ptr<usbdevices::FarEnd> farEnd)
{
    PluggedDevice plugged;
    plugged.config = &device;
    // Both lists are taken before Plug. Any interface of these classes that appears during the
    // plug is then reported as this device's.
    const std::vector<std::string> before = win32::EnumerateDeviceInterfaces(GUID_DEVINTERFACE_ZEVUSB);
    const std::vector<std::string> portsBefore = win32::EnumerateDeviceInterfaces(GUID_DEVINTERFACE_COMPORT);
    plugged.pdo = host.Plug(device.port, MakeDeviceModel(device, std::move(farEnd)), MakeInstall(device));
    // A null PDO leaves the node null, so `started` is false and the failure is explained with no
    // node.
    const sim::DeviceNode* node =
        plugged.pdo != nullptr ? sim::PnpManager::Of(sim::Machine::Current()).Find(plugged.pdo) : nullptr;
    plugged.started = node != nullptr && node->state == sim::DeviceNodeState::Started;
    if (!plugged.started) {
        // Only a device that did not start gets a StartFailure; a started one keeps the default.
        plugged.startFailure = ExplainStartFailure(device, node, host.Capture());
    }
    plugged.interfaces = NewInterfaces(GUID_DEVINTERFACE_ZEVUSB, before);
    plugged.portInterfaces = NewInterfaces(GUID_DEVINTERFACE_COMPORT, portsBefore);
    return plugged;
}

}  // namespace vcomsim
