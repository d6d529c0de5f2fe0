// What vcomsim builds: the simulated machine, its host controller, and the
// devices plugged into it with the registry values and drivers each device is
// installed with, and for `vcomsim serve` how each COM port is offered. It
// comes from a JSON file (LoadConfig) or, with no file, from the built-in
// default (DefaultConfig): one loopback device on port 1.
//
//     {
//       "processors": 2,
//       "host": { "ports": 4, "speed": "full", "timing": true },
//       "devices": [
//         { "name": "loop", "port": 1, "model": "loopback", "maxPacketSize": 64,
//           "registry": { "MaximumTransferSize": 4096, "EP1_SegmentSize": 4096 },
//           "drivers": { "function": "zevusbdv", "upperFilters": [] } }
//       ]
//     }
//
// ConfigSchemaHelp() describes every key. A file that breaks the schema is
// refused whole with a ConfigError naming the key and what it expected.
#pragma once

#include "converter/line_settings.h"
#include "kernel/basetypes.h"
#include "usbsim/device_model.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vcomsim {

enum class DeviceModelKind { Loopback, Test, Converter };

// What is plugged into a converter's serial connector.
enum class FarEndKind {
    LoopbackPlug,  // TX to RX, RTS to CTS, DTR to DSR and DCD
    ByteStream,    // a peer that takes what is sent and keeps CTS, DSR and DCD on
    Open,          // nothing: what is sent is lost, every input line is off
    NullModem,     // a cable to another converter: TX to RX, RTS to CTS, DTR to DSR and DCD
    Tcp,           // `vcomsim serve`: a TCP connection on 127.0.0.1 carries the line
};

// The serial converter: its variant and its far end.
struct ConverterConfig {
    // The host's speed, which gives the bulk packet size (not a key of its own).
    usbsim::BusSpeed speed = usbsim::BusSpeed::Full;
    usbdevices::LineSettingsForm lineSettingsForm = usbdevices::LineSettingsForm::TwoByte;
    bool statusEndpoint = true;
    std::uint32_t receiveFifoSize = 4096;
    std::uint32_t transmitFifoSize = 256;
    // Characters take their time on the line at the configured baud rate.
    bool paced = false;
    // The latency timer: how long the receive FIFO stays dry after a
    // max-size packet before a zero-length packet ends the host's read.
    std::uint32_t latencyMs = 4;
    FarEndKind farEnd = FarEndKind::LoopbackPlug;
    // With a null-modem cable: the name of the converter at its other end,
    // which names this one back.
    std::string nullModemPeer;
    // With a TCP far end: whether vcomsim listens for the connection or
    // makes it, and the port on 127.0.0.1 (0 when listening: any free one).
    bool tcpListen = true;
    int tcpPort = 0;
};

// How `vcomsim serve` offers a device's COM port to programs on this
// computer; both are off unless configured.
struct FrontEndConfig {
    // An RFC 2217 server on this TCP port (0: a free one, printed when
    // serving starts). The protocol has no authentication, so it listens on
    // the loopback address unless the configuration names another one.
    bool rfc2217 = false;
    int rfc2217Port = 0;
    std::string rfc2217Address = "127.0.0.1";
    // A pseudo-terminal, reachable through a symbolic link at this path
    // (empty for none).
    std::string ptyLink;
};

struct EndpointConfig {
    UCHAR address = 0;    // with the direction bit
    UCHAR type = 2;       // USB_ENDPOINT_TYPE_*
    USHORT maxPacketSize = 64;
    UCHAR interval = 0;
    // An isochronous IN endpoint's packets, by size, sent once each in turn
    // (then empty ones); a size above maxPacketSize is babble.
    std::vector<USHORT> packets;
};

struct InterfaceConfig {
    UCHAR number = 0;
    UCHAR alternateSetting = 0;
    UCHAR interfaceClass = 0xFF;
    UCHAR subClass = 0;
    UCHAR protocol = 0;
    std::vector<EndpointConfig> endpoints;
};

// A value of the device's hardware key: REG_DWORD, REG_SZ or REG_BINARY.
struct RegistryValueConfig {
    enum class Type { Dword, String, Binary };
    std::string name;
    Type type = Type::Dword;
    ULONG dword = 0;
    std::string text;
    std::vector<UCHAR> bytes;
};

struct DriverConfig {
    std::string function = "zevusbdv";
    std::vector<std::string> upperFilters;
};

struct DeviceConfig {
    std::string name;
    int port = 1;
    DeviceModelKind model = DeviceModelKind::Loopback;
    USHORT vendorId = 0x0547;
    USHORT productId = 0x1002;
    // The loopback device: the packet size of both bulk endpoints and the
    // bytes it holds before it answers Nak.
    USHORT maxPacketSize = 64;
    std::uint32_t capacity = 4096;
    // The converter.
    ConverterConfig converter;
    // The test device: its interfaces in descriptor order, and whether its
    // (or the converter's) configuration announces remote wake-up.
    std::vector<InterfaceConfig> interfaces;
    bool remoteWakeup = false;
    // Endpoints (addresses with the direction bit) that answer every
    // transaction with STALL, so that a failed URB can be seen and captured.
    std::vector<UCHAR> stalledEndpoints;
    std::vector<RegistryValueConfig> registry;
    DriverConfig drivers;
    FrontEndConfig serve;
};

struct HostConfig {
    int ports = 4;
    usbsim::BusSpeed speed = usbsim::BusSpeed::Full;
    // Data moves in bus frames, so transfer times and throughput are those
    // of a real bus of that speed.
    bool timingModel = true;
};

struct MachineConfig {
    int processors = 2;
    HostConfig host;
    std::vector<DeviceConfig> devices;
};

// A configuration refused: `path` names the key ("devices[1].port"), the
// message says what was expected and what was found.
class ConfigError : public std::runtime_error {
public:
    ConfigError(std::string path, const std::string& message)
        : std::runtime_error(path.empty() ? message : path + ": " + message), path_(std::move(path))
    {
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

MachineConfig DefaultConfig();
// The device of that name, or null.
const DeviceConfig* FindDevice(const MachineConfig& config, const std::string& name);
// The interfaces a test device has when its configuration names none: bulk
// OUT 0x01, bulk IN 0x81 and interrupt IN 0x82, the serial converter's layout.
std::vector<InterfaceConfig> DefaultTestInterfaces();

// Both throw ConfigError.
MachineConfig ParseConfig(const std::string& text);
MachineConfig LoadConfig(const std::string& path);

// The configuration as JSON that ParseConfig reads back to the same thing.
std::string ConfigToJson(const MachineConfig& config);
const char* ConfigSchemaHelp();

const char* ModelName(DeviceModelKind model);
const char* FarEndName(FarEndKind farEnd);
// Whether the device's stack has the COM port driver on top.
bool HasComPort(const DeviceConfig& device);

}  // namespace vcomsim
