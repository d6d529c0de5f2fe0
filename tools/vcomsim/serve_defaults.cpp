/*
 * Fills in the registry values a served COM port's configuration leaves out: TxAsync 1, RxReqSize
 * 4096 and EPn_SegmentSize 4096, where n is the receive endpoint's number. Each value is added
 * only when the device's registry list has no entry of that name, compared without regard to case,
 * whatever that entry's type.
 */
#include "serve_defaults.h"

#include "converter/converter_device.h"
#include "loopback/loopback_device.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace vcomsim {
namespace {

constexpr ULONG kReceiveTransferSize = 4096;

// The endpoint number of the port's receive pipe ("\PIPE01"), the second
// endpoint of the device's interface.
UCHAR ReceiveEndpointNumber(const DeviceConfig& device)
{
    switch (device.model) {
    case DeviceModelKind::Converter:
        // The mask keeps the endpoint number and drops the direction bit, e.g. an address of 0x82
        // gives 2.
        return usbdevices::ConverterDevice::kReceiveEndpoint & 0x0F;
    case DeviceModelKind::Loopback:
        return usbdevices::LoopbackDevice::kInEndpoint & 0x0F;
    case DeviceModelKind::Test:
    default:
        // A test device's receive pipe is taken as the second endpoint of its first interface;
        // with fewer than two endpoints the number falls back to 1.
        if (!device.interfaces.empty() && device.interfaces.front().endpoints.size() > 1) {
            return device.interfaces.front().endpoints[1].address & 0x0F;
        }
        return 1;
    }
}

// Registry value names are not case-sensitive.
bool Names(const DeviceConfig& device, const std::string& name)
{
    return std::any_of(device.registry.begin(), device.registry.end(), [&](const RegistryValueConfig& value) {
        return strcasecmp(value.name.c_str(), name.c_str()) == 0;
    });
}

void AddDword(DeviceConfig& device, const std::string& name, ULONG value)
{
    if (Names(device, name)) {
        return;
    }
    RegistryValueConfig added;
    added.name = name;
    added.dword = value;
    device.registry.push_back(added);
}

}  // namespace

void AddServeDefaults(DeviceConfig& device)
{
    AddDword(device, "TxAsync", 1);
    AddDword(device, "RxReqSize", kReceiveTransferSize);
    // The name is built from the number, e.g. endpoint 2 gives "EP2_SegmentSize".
    AddDword(device, "EP" + std::to_string(ReceiveEndpointNumber(device)) + "_SegmentSize", kReceiveTransferSize);
}

}  // namespace vcomsim
