// The built-in configuration, the schema's description, and the way back to
// JSON.
#include "machine_config.h"

#include "usb/descriptors.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace vcomsim {
namespace {

using Json = nlohmann::ordered_json;

// Formats a value as "0x" followed by upper-case hex digits zero-padded to at least `digits`
// places, so Hex(0x81, 2) gives "0x81" and Hex(0x547, 4) gives "0x0547", the quoted form the
// schema accepts for addresses and IDs.
std::string Hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
    return text;
}

// Gives the schema's name for an endpoint's transfer type; any type that is neither isochronous
// nor interrupt, control included, is written as "bulk".
const char* EndpointTypeName(UCHAR type)
{
    switch (type) {
    case USB_ENDPOINT_TYPE_ISOCHRONOUS:
        return "isochronous";
    case USB_ENDPOINT_TYPE_INTERRUPT:
        return "interrupt";
    default:
        return "bulk";
    }
}

// Builds one interface object with its class codes as two-digit hex strings and its endpoints in
// their configured order; ordered_json keeps the keys in the order they are inserted here.
Json InterfaceToJson(const InterfaceConfig& interface)
{
    Json endpoints = Json::array();
    for (const EndpointConfig& endpoint : interface.endpoints) {
        Json entry{{"address", Hex(endpoint.address, 2)},
                   {"type", EndpointTypeName(endpoint.type)},
                   {"maxPacketSize", endpoint.maxPacketSize},
                   {"interval", endpoint.interval}};
        // The packets list is written only when it has entries, so an endpoint without one
        // round-trips without an empty "packets" key.
        if (!endpoint.packets.empty()) {
            entry["packets"] = endpoint.packets;
        }
        endpoints.push_back(entry);
    }
    return Json{{"number", interface.number},
                {"alternateSetting", interface.alternateSetting},
                {"class", Hex(interface.interfaceClass, 2)},
                {"subClass", Hex(interface.subClass, 2)},
                {"protocol", Hex(interface.protocol, 2)},
                {"endpoints", endpoints}};
}

// Turns registry values into one JSON object keyed by value name, the value's type choosing the
// JSON kind: number, string or array of byte numbers.
Json RegistryToJson(const std::vector<RegistryValueConfig>& values)
{
    Json registry = Json::object();
    for (const RegistryValueConfig& value : values) {
        switch (value.type) {
        case RegistryValueConfig::Type::Dword:
            // Object assignment replaces an existing key, so of two values with the same name only
            // the later one is kept in the output.
            registry[value.name] = value.dword;
            break;
        case RegistryValueConfig::Type::String:
            registry[value.name] = value.text;
            break;
        case RegistryValueConfig::Type::Binary:
            registry[value.name] = value.bytes;
            break;
        }
    }
    return registry;
}

// Writes the common keys first, then only the keys that belong to the device's model, then stalls,
// registry, drivers and front ends for every model.
Json DeviceToJson(const DeviceConfig& device)
{
    Json json{{"name", device.name},
              {"port", device.port},
              {"model", ModelName(device.model)},
              {"vendorId", Hex(device.vendorId, 4)},
              {"productId", Hex(device.productId, 4)}};
    // Loopback devices get their packet size and capacity; the converter and interface keys are
    // left out for them even though DeviceConfig carries those fields.
    if (device.model == DeviceModelKind::Loopback) {
        json["maxPacketSize"] = device.maxPacketSize;
        json["capacity"] = device.capacity;
    } else if (device.model == DeviceModelKind::Converter) {
        const ConverterConfig& converter = device.converter;
        // Any form other than TwoByte is written as "threeByte".
        json["lineSettingsForm"] =
            converter.lineSettingsForm == usbdevices::LineSettingsForm::TwoByte ? "twoByte" : "threeByte";
        json["statusEndpoint"] = converter.statusEndpoint;
        json["receiveFifoSize"] = converter.receiveFifoSize;
        json["transmitFifoSize"] = converter.transmitFifoSize;
        json["paced"] = converter.paced;
        json["latencyMs"] = converter.latencyMs;
        // remoteWakeup is written for converters and test devices but not for loopback devices.
        json["remoteWakeup"] = device.remoteWakeup;
        // The far end is a plain name string except for the two kinds that carry data: a
        // null-modem cable becomes {"nullModem": peer} and TCP becomes {"tcp": {"listen": port}}
        // or {"tcp": {"connect": port}}.
        if (converter.farEnd == FarEndKind::NullModem) {
            json["farEnd"] = Json{{"nullModem", converter.nullModemPeer}};
        } else if (converter.farEnd == FarEndKind::Tcp) {
            json["farEnd"] = Json{{"tcp", Json{{converter.tcpListen ? "listen" : "connect", converter.tcpPort}}}};
        } else {
            json["farEnd"] = FarEndName(converter.farEnd);
        }
    } else {
        // Only the test model reaches this branch, since the model has just been checked against
        // Loopback and Converter.
        Json interfaces = Json::array();
        for (const InterfaceConfig& interface : device.interfaces) {
            interfaces.push_back(InterfaceToJson(interface));
        }
        json["interfaces"] = interfaces;
        json["remoteWakeup"] = device.remoteWakeup;
    }
    // Stalled endpoints are written as hex addresses ("0x81"); the key is present even when the
    // list is empty.
    Json stalled = Json::array();
    for (UCHAR address : device.stalledEndpoints) {
        stalled.push_back(Hex(address, 2));
    }
    json["stallEndpoints"] = stalled;
    json["registry"] = RegistryToJson(device.registry);
    json["drivers"] = Json{{"function", device.drivers.function}, {"upperFilters", device.drivers.upperFilters}};
    // Each front end is added only when configured: rfc2217 when its flag is set, pty when a link
    // path is given.
    Json serve = Json::object();
    if (device.serve.rfc2217) {
        serve["rfc2217"] = Json{{"port", device.serve.rfc2217Port}, {"address", device.serve.rfc2217Address}};
    }
    if (!device.serve.ptyLink.empty()) {
        serve["pty"] = Json{{"link", device.serve.ptyLink}};
    }
    // The whole "serve" key is dropped when neither front end is configured.
    if (!serve.empty()) {
        json["serve"] = serve;
    }
    return json;
}

}  // namespace

// Linear search that returns the first device with an exactly equal name; the pointer refers into
// config.devices and stays usable only while that vector is not changed.
const DeviceConfig* FindDevice(const MachineConfig& config, const std::string& name)
{
    for (const DeviceConfig& device : config.devices) {
        if (device.name == name) {
            return &device;
        }
    }
    return nullptr;
}

// Anything that is neither Loopback nor Converter is reported as "test".
const char* ModelName(DeviceModelKind model)
{
    switch (model) {
    case DeviceModelKind::Loopback:
        return "loopback";
    case DeviceModelKind::Converter:
        return "converter";
    default:
        return "test";
    }
}

// The LoopbackPlug kind falls to the default branch and gets the name "loopbackPlug".
const char* FarEndName(FarEndKind farEnd)
{
    switch (farEnd) {
    case FarEndKind::ByteStream:
        return "byteStream";
    case FarEndKind::Open:
        return "open";
    case FarEndKind::NullModem:
        return "nullModem";
    case FarEndKind::Tcp:
        return "tcp";
    default:
        return "loopbackPlug";
    }
}

// True when "zevvcom" appears anywhere among the upper filters; the comparison is exact and
// case-sensitive, and the function driver is not looked at.
bool HasComPort(const DeviceConfig& device)
{
    const std::vector<std::string>& filters = device.drivers.upperFilters;
    return std::find(filters.begin(), filters.end(), "zevvcom") != filters.end();
}

// A single interface with InterfaceConfig's defaults (number 0, alternate setting 0, class 0xFF)
// and three endpoints in descriptor order: bulk OUT 0x01 and bulk IN 0x81 with 64-byte packets,
// then interrupt IN 0x82 with 8-byte packets polled at interval 4.
std::vector<InterfaceConfig> DefaultTestInterfaces()
{
    InterfaceConfig interface;
    interface.endpoints = {
        EndpointConfig{0x01, USB_ENDPOINT_TYPE_BULK, 64, 0, {}},
        EndpointConfig{0x81, USB_ENDPOINT_TYPE_BULK, 64, 0, {}},
        EndpointConfig{0x82, USB_ENDPOINT_TYPE_INTERRUPT, 8, 4, {}},
    };
    return {interface};
}

// The returned configuration uses MachineConfig's and DeviceConfig's defaults for everything not
// set here: 2 processors, 4 full-speed ports with timing, vendor 0x0547, product 0x1002, 64-byte
// packets and a 4096-byte capacity.
MachineConfig DefaultConfig()
{
    DeviceConfig loopback;
    loopback.name = "loopback";
    loopback.port = 1;
    loopback.model = DeviceModelKind::Loopback;
    // Endpoint 1 is both bulk pipes (0x01 and 0x81); by default the IN pipe
    // would move one packet per URB, which caps a full-speed read at a
    // packet per frame.
    loopback.registry = {
        RegistryValueConfig{"MaximumTransferSize", RegistryValueConfig::Type::Dword, 4096, {}, {}},
        RegistryValueConfig{"EP1_SegmentSize", RegistryValueConfig::Type::Dword, 4096, {}, {}},
    };
    // The machine gets only this one device, on port 1.
    MachineConfig config;
    config.devices.push_back(loopback);
    return config;
}

// Serializes devices in list order with DeviceToJson; the fields it writes are the ones
// ParseConfig is expected to read back.
std::string ConfigToJson(const MachineConfig& config)
{
    Json devices = Json::array();
    for (const DeviceConfig& device : config.devices) {
        devices.push_back(DeviceToJson(device));
    }
    // Any speed other than Full is written as "high", and the timing flag goes under the schema's
    // key "timing" rather than the field's name.
    const Json root{{"processors", config.processors},
                    {"host",
                     Json{{"ports", config.host.ports},
                          {"speed", config.host.speed == usbsim::BusSpeed::Full ? "full" : "high"},
                          {"timing", config.host.timingModel}}},
                    {"devices", devices}};
    // Indented by two spaces per level and ended with a newline, so the text can be printed or
    // saved as a file directly.
    return root.dump(2) + "\n";
}

// Returns a string literal, so the pointer stays valid for the whole run and must not be freed.
const char* ConfigSchemaHelp()
{
    return "configuration file (JSON; // and /* */ comments allowed):\n"
           "  processors        simulated processors, 1 to 16 (default 2)\n"
           "  host              the USB host controller:\n"
           "    ports           root hub ports, 1 to 16 (default 4)\n"
           "    speed           \"full\" (default) or \"high\"\n"
           "    timing          true (default): data moves in bus frames, so times and\n"
           "                    throughput are those of a real bus; false: at once\n"
           "  devices           array (required, may be empty), one object per device:\n"
           "    model           \"loopback\" (echoes bulk OUT 0x01 on bulk IN 0x81),\n"
           "                    \"test\" (descriptors as configured; records OUT data) or\n"
           "                    \"converter\" (a USB serial converter, USB\\VID_1209&PID_0001)\n"
           "    name            for reports (default: model and port, \"loopback1\")\n"
           "    port            1 to host.ports (default: its place in the list)\n"
           "    vendorId        0 to 0xFFFF, a number or \"0x0547\" (default 0x0547)\n"
           "    productId       likewise (default 0x1002)\n"
           "    maxPacketSize   loopback: its bulk packet size (64 at full speed, 512 high)\n"
           "    capacity        loopback: bytes it holds before it answers Nak (4096)\n"
           "    stallEndpoints  endpoint addresses (\"0x81\") that answer every transaction\n"
           "                    with STALL: their URBs fail, to be seen in the trace and capture\n"
           "    interfaces      test: array of interfaces in descriptor order (default:\n"
           "                    bulk OUT 0x01, bulk IN 0x81, interrupt IN 0x82), each with\n"
           "      number, alternateSetting, class, subClass, protocol   0 to 255\n"
           "      endpoints     array of { address (\"0x81\"), type (\"bulk\",\n"
           "                    \"interrupt\", \"isochronous\"), maxPacketSize, interval,\n"
           "                    packets }; packets, for an isochronous IN endpoint only:\n"
           "                    the sizes of the packets it sends, once each in turn and\n"
           "                    then empty ones ([64, 10, 0]); a size above maxPacketSize\n"
           "                    is babble, which the host reports as a data overrun\n"
           "    remoteWakeup    test, converter: the configuration announces remote\n"
           "                    wake-up (false)\n"
           "    farEnd          converter: what is plugged into its serial connector:\n"
           "                    \"loopbackPlug\" (default; TX to RX, RTS to CTS, DTR to DSR\n"
           "                    and DCD), \"byteStream\" (a ready peer that takes what is\n"
           "                    sent), \"open\" (nothing; every input line off) or\n"
           "                    { \"nullModem\": name } (a cable to the converter of that\n"
           "                    name, which names this one back: TX to RX, RTS to CTS,\n"
           "                    DTR to DSR and DCD) or { \"tcp\": { \"listen\": port } } or\n"
           "                    { \"tcp\": { \"connect\": port } } (`vcomsim serve`: the line\n"
           "                    is a TCP connection on 127.0.0.1, accepted on the port, 0\n"
           "                    for any free one, or made to it; CTS, DSR and DCD are on\n"
           "                    while it is up)\n"
           "    lineSettingsForm  converter: \"twoByte\" (default) or \"threeByte\"\n"
           "    statusEndpoint  converter: has the interrupt status pipe 0x83 (true)\n"
           "    receiveFifoSize, transmitFifoSize   converter: its UART's FIFOs in\n"
           "                    bytes (4096, 256)\n"
           "    paced           converter: characters take their time on the line at the\n"
           "                    configured baud rate (false: at once)\n"
           "    latencyMs       converter: its latency timer, 1 to 255 ms (4): when a\n"
           "                    full packet has emptied its receive FIFO and no byte\n"
           "                    comes for this long, it sends a zero-length packet, which\n"
           "                    ends the host's read (less than a packet goes at once)\n"
           "    registry        values of the device's hardware key: a number is a\n"
           "                    REG_DWORD, a string a REG_SZ, an array of bytes a\n"
           "                    REG_BINARY (zevusbdv reads MaximumTransferSize,\n"
           "                    EP<n>_SegmentSize, TargetInterfaceClass, ...)\n"
           "    drivers         { function: \"zevusbdv\", upperFilters: [names] }; with\n"
           "                    upperFilters [\"zevvcom\"] the device is a COM port named\n"
           "                    by the registry value PortName (\"COM5\")\n"
           "    serve           a COM port's front ends for `vcomsim serve`:\n"
           "      rfc2217       { port: TCP port (0: any free one), address: \"127.0.0.1\" }:\n"
           "                    an RFC 2217 server; the protocol has no authentication,\n"
           "                    so give another address only on a network you trust\n"
           "      pty           { link: path }: a pseudo-terminal with a symbolic link\n"
           "                    at the path (a pty has no modem lines)\n"
           "With no file, vcomsim uses its built-in configuration (`vcomsim config`\n"
           "prints it): one loopback device on port 1 with a 4096-byte segment size.\n";
}

}  // namespace vcomsim
