// The facts of the text reports as JSON values, for `--json`: one document
// on standard output that tools read instead of scraping the text. The key
// names are part of vcomsim's interface (`vcomsim probe --help` lists them),
// so they change only with the release number.
#pragma once

#include "com_port_listing.h"
#include "device_listing.h"
#include "loopback_transfer.h"

#include <nlohmann/json.hpp>

#include <span>

namespace vcomsim {

using JsonValue = nlohmann::ordered_json;

// Every descriptor of a configuration set, its fields by their USB 2.0
// names; a descriptor whose length does not fit the set ends the list with
// {"malformed": offset}.
// Text the report may lack, as null rather than "".
JsonValue TextOrNull(const std::string& text);

// The entry for a device as it was plugged: its identity, whether it
// started (and why not), its interfaces.
JsonValue PluggedDeviceJson(const PluggedDevice& plugged);
JsonValue DescriptorSetJson(std::span<const UCHAR> set);
JsonValue DeviceDescriptorJson(std::span<const UCHAR> descriptor);
JsonValue PipesJson(const DeviceView& view, const DeviceConfig& device);
JsonValue ComPortJson(const ComPortView& view);
JsonValue TransferJson(const TransferResult& result);
// The help text that lists the keys above.
const char* JsonKeysHelp();

}  // namespace vcomsim
