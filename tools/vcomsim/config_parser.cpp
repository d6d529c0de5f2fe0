// Reads a machine configuration from JSON. Every key is checked as it is
// read; the first one that breaks the schema ends the reading with the key's
// path, what was expected there and what was found. Unknown keys are errors
// too, so that a misspelt key is not silently ignored.
#include "driver_catalog.h"
#include "machine_config.h"

#include "converter/converter_device.h"
#include "usb/descriptors.h"

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace vcomsim {
namespace {

using Json = nlohmann::ordered_json;

// Upper bound, 1 << 20 = 1048576 bytes, shared by a loopback device's capacity and a converter's
// receive and transmit FIFO sizes.
constexpr std::uint32_t kMaximumCapacity = 1u << 20;

// --- reading values -------------------------------------------------------------

std::string Describe(const Json& value)
{
    // Gives the found value for an error message: strings are quoted by dump(), booleans, null,
    // objects and arrays are named, and any other type, the numbers among them, is printed as
    // dump() writes it.
    switch (value.type()) {
    case Json::value_t::string:
        return "the string " + value.dump();
    case Json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case Json::value_t::null:
        return "null";
    case Json::value_t::object:
        return "an object";
    case Json::value_t::array:
        return "an array";
    default:
        return "the number " + value.dump();
    }
}

// Every schema error goes through here and throws, so callers can rely on it never returning, for
// example after a failed check in a function that must return a value.
[[noreturn]] void Expected(const std::string& path, const std::string& expectation, const Json& found)
{
    throw ConfigError(path, "expected " + expectation + ", found " + Describe(found));
}

// Joins a member path: Key("", "devices") is "devices" and Key("devices[0]", "port") is
// "devices[0].port", so top-level keys carry no leading dot.
std::string Key(const std::string& path, const std::string& key)
{
    return path.empty() ? key : path + "." + key;
}

std::string Element(const std::string& path, std::size_t index)
{
    return path + "[" + std::to_string(index) + "]";
}

// Quotes the names and joins them as a list: {"a"} gives "\"a\"", {"a", "b"} gives "\"a\" or
// \"b\"", and {"a", "b", "c"} gives "\"a\", \"b\" or \"c\"".
std::string OneOf(const std::vector<std::string>& names)
{
    std::string text;
    for (std::size_t index = 0; index < names.size(); ++index) {
        // The first name gets no separator, the last one " or ", and any between them ", ".
        text += index == 0 ? "" : (index + 1 == names.size() ? " or " : ", ");
        text += "\"" + names[index] + "\"";
    }
    return text;
}

// An object with only the keys `allowed`.
void CheckObject(const Json& value, const std::string& path, std::initializer_list<const char*> allowed)
{
    // The root has an empty path, so its error names "the configuration" instead of an empty path.
    if (!value.is_object()) {
        Expected(path.empty() ? "the configuration" : path, "an object", value);
    }
    // Stops at the first key that is not in `allowed`, and the message lists every allowed key.
    // Keys that are allowed are only checked here for being known; their values are read by the
    // caller.
    for (const auto& [key, member] : value.items()) {
        bool known = false;
        for (const char* name : allowed) {
            known = known || key == name;
        }
        if (!known) {
            std::vector<std::string> names(allowed.begin(), allowed.end());
            throw ConfigError(Key(path, key), "unknown key; expected one of " + OneOf(names));
        }
    }
}

// Reads "0x" or "0X" followed by one to eight hexadecimal digits of either case. Anything else
// gives nullopt, and the caller turns that into a schema error.
std::optional<long long> ParseHexText(const std::string& text)
{
    // Ten characters at most means eight digits, so the largest value is 0xFFFFFFFF and it fits in
    // long long without overflow.
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return std::nullopt;
    }
    long long value = 0;
    for (std::size_t index = 2; index < text.size(); ++index) {
        const char digit = text[index];
        int nibble = -1;
        if (digit >= '0' && digit <= '9') {
            nibble = digit - '0';
        } else if (digit >= 'a' && digit <= 'f') {
            nibble = digit - 'a' + 10;
        } else if (digit >= 'A' && digit <= 'F') {
            nibble = digit - 'A' + 10;
        }
        if (nibble < 0) {
            return std::nullopt;
        }
        // Accumulates one nibble per digit: "0x0547" gives 0, 5, 84, 1351.
        value = value * 16 + nibble;
    }
    return value;
}

// Says whether ReadInteger may also take a hexadecimal string, which is used for IDs, class bytes
// and endpoint addresses.
enum class HexText { Refused, Accepted };

// Returns an integer within [minimum, maximum] or throws with both bounds in the message. A
// fractional number, a boolean, null, or a string where hex is refused leaves `number` empty and
// is refused.
long long ReadInteger(const Json& value, const std::string& path, long long minimum, long long maximum,
                      HexText hex = HexText::Refused)
{
    std::string expectation = "an integer from " + std::to_string(minimum) + " to " + std::to_string(maximum);
    if (hex == HexText::Accepted) {
        expectation += " (a number or a hexadecimal string such as \"0x0547\")";
    }
    std::optional<long long> number;
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<unsigned long long>();
        // An unsigned value above `maximum` becomes maximum + 1, so it fails the range check below
        // instead of wrapping when cast to long long.
        number = unsignedValue > static_cast<unsigned long long>(maximum) ? maximum + 1
                                                                            : static_cast<long long>(unsignedValue);
    } else if (value.is_number_integer()) {
        number = value.get<long long>();
    } else if (value.is_string() && hex == HexText::Accepted) {
        // A string that is not well-formed hex gives nullopt and fails just as an out-of-range
        // number does.
        number = ParseHexText(value.get<std::string>());
    }
    // This one check covers every failure: no number could be read, or the number lies outside the
    // bounds.
    if (!number || *number < minimum || *number > maximum) {
        Expected(path, expectation, value);
    }
    return *number;
}

// Only JSON true or false is taken; 0, 1 and strings are refused.
bool ReadBool(const Json& value, const std::string& path)
{
    if (!value.is_boolean()) {
        Expected(path, "true or false", value);
    }
    return value.get<bool>();
}

// An empty string is refused as well as any value that is not a string.
std::string ReadString(const Json& value, const std::string& path)
{
    if (!value.is_string() || value.get<std::string>().empty()) {
        Expected(path, "a non-empty string", value);
    }
    return value.get<std::string>();
}

// Counts bytes below 0x20 and DEL (0x7F) as control characters. Bytes from 0x80 up, as found in
// UTF-8, pass.
bool HasControlCharacter(const std::string& text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// A name vcomsim prints: a control character in it would break the lines of
// the report, or move the terminal's cursor.
std::string ReadName(const Json& value, const std::string& path)
{
    const std::string name = ReadString(value, path);
    if (HasControlCharacter(name)) {
        Expected(path, "a name without control characters", value);
    }
    return name;
}

// The index in `choices` of the string `value`.
std::size_t ReadChoice(const Json& value, const std::string& path, const std::vector<std::string>& choices)
{
    // Choices are matched exactly, case included, so "Bulk" does not match "bulk".
    if (value.is_string()) {
        for (std::size_t index = 0; index < choices.size(); ++index) {
            if (value.get<std::string>() == choices[index]) {
                return index;
            }
        }
    }
    // This is reached when the value is not a string or matches no choice. Expected does not
    // return, so there is no return value here.
    Expected(path, OneOf(choices), value);
}

// Returns the same value, so a caller can check it and bind it in one step; the message names what
// the array should hold.
const Json& ReadArray(const Json& value, const std::string& path, const std::string& ofWhat)
{
    if (!value.is_array()) {
        Expected(path, "an array of " + ofWhat, value);
    }
    return value;
}

// Calls `read` with the member `key` of `object` and its path, if present.
template <class Read>
void Optional(const Json& object, const std::string& path, const char* key, Read read)
{
    // An absent key leaves the field at the default its struct or the caller already set.
    if (object.contains(key)) {
        read(object.at(key), Key(path, key));
    }
}

// Like Optional, but an absent key is an error naming the key's full path and what belongs there.
template <class Read>
void Required(const Json& object, const std::string& path, const char* key, const std::string& expectation,
              Read read)
{
    if (!object.contains(key)) {
        throw ConfigError(Key(path, key), "missing; expected " + expectation);
    }
    read(object.at(key), Key(path, key));
}

// --- the parts of the configuration ------------------------------------------------

HostConfig ReadHost(const Json& value, const std::string& path)
{
    // All three host keys are optional, so an empty object or an absent "host" gives the
    // HostConfig defaults.
    CheckObject(value, path, {"ports", "speed", "timing"});
    HostConfig host;
    Optional(value, path, "ports", [&](const Json& ports, const std::string& at) {
        host.ports = static_cast<int>(ReadInteger(ports, at, 1, 16));
    });
    Optional(value, path, "speed", [&](const Json& speed, const std::string& at) {
        // "full" is choice 0; any other accepted choice can only be "high".
        host.speed = ReadChoice(speed, at, {"full", "high"}) == 0 ? usbsim::BusSpeed::Full : usbsim::BusSpeed::High;
    });
    Optional(value, path, "timing",
             [&](const Json& timing, const std::string& at) { host.timingModel = ReadBool(timing, at); });
    return host;
}

// USB 2.0, 5.7.3, 5.8.3 and 5.6.3: the packet sizes each endpoint type may
// have at the bus's speed.
void CheckPacketSize(UCHAR type, USHORT size, usbsim::BusSpeed speed, const std::string& path, const Json& found)
{
    // The bulk rule is a fixed set of sizes; the rule for the other types is a range with a limit
    // that depends on type and speed.
    const bool full = speed == usbsim::BusSpeed::Full;
    if (type == USB_ENDPOINT_TYPE_BULK) {
        // Full-speed bulk packets must be one of four sizes and high-speed bulk packets exactly
        // 512, so 128 is refused at either speed.
        const bool fits = full ? (size == 8 || size == 16 || size == 32 || size == 64) : size == 512;
        if (!fits) {
            Expected(path, full ? "8, 16, 32 or 64 for a bulk endpoint at full speed"
                                : "512 for a bulk endpoint at high speed",
                     found);
        }
        return;
    }
    // Interrupt packets go up to 64 bytes at full speed and isochronous up to 1023, both up to
    // 1024 at high speed. Any type that is not bulk or interrupt is treated as isochronous.
    const USHORT limit = type == USB_ENDPOINT_TYPE_INTERRUPT ? (full ? 64 : 1024) : (full ? 1023 : 1024);
    if (size < 1 || size > limit) {
        Expected(path,
                 "an integer from 1 to " + std::to_string(limit) + " for " +
                     (type == USB_ENDPOINT_TYPE_INTERRUPT ? "an interrupt" : "an isochronous") + " endpoint at " +
                     (full ? "full" : "high") + " speed",
                 found);
    }
}

// Bit 7 is the direction and the low bits the mask keeps are the endpoint number; bits 4 to 6 must
// be clear and the number must not be 0. So 0x81 is IN endpoint 1, while 0x80 (endpoint 0) and
// 0x90 (bit 4 set) are refused.
UCHAR ReadEndpointAddress(const Json& address, const std::string& path)
{
    const auto number = ReadInteger(address, path, 0, 0xFF, HexText::Accepted);
    const long long endpointNumber = number & USB_ENDPOINT_ADDRESS_MASK;
    if ((number & 0x70) != 0 || endpointNumber == 0) {
        Expected(path, "an endpoint address 0x01 to 0x0F (OUT) or 0x81 to 0x8F (IN)", address);
    }
    return static_cast<UCHAR>(number);
}

// USB 2.0, 9.6.6: bInterval of an interrupt endpoint is 1 to 255 frames at
// full speed and an exponent of 1 to 16 at high speed, as it is for an
// isochronous endpoint at either speed; a bulk endpoint's is 0 or, at high
// speed, its NAK rate.
std::pair<long long, long long> IntervalRange(UCHAR type, usbsim::BusSpeed speed)
{
    // The bulk range 0 to 255 is the same at both speeds and is not narrowed to 0 at full speed.
    if (type == USB_ENDPOINT_TYPE_BULK) {
        return {0, 255};
    }
    if (type == USB_ENDPOINT_TYPE_INTERRUPT && speed == usbsim::BusSpeed::Full) {
        return {1, 255};
    }
    return {1, 16};
}

// The most a packet may carry: three transactions of 1024 bytes in one
// high-speed micro-frame (USB 2.0, 5.6.4); larger is not babble but nonsense.
constexpr long long kLargestPacket = 3 * 1024;

// `speed` is the host's bus speed; the packet-size rules, the default packet size and the interval
// range all depend on it.
EndpointConfig ReadEndpoint(const Json& value, const std::string& path, usbsim::BusSpeed speed)
{
    CheckObject(value, path, {"address", "type", "maxPacketSize", "interval", "packets"});
    EndpointConfig endpoint;
    Required(value, path, "address", "an endpoint address such as \"0x81\"",
             [&](const Json& address, const std::string& at) { endpoint.address = ReadEndpointAddress(address, at); });
    Required(value, path, "type", "\"bulk\", \"interrupt\" or \"isochronous\"",
             [&](const Json& type, const std::string& at) {
                 constexpr UCHAR types[] = {USB_ENDPOINT_TYPE_BULK, USB_ENDPOINT_TYPE_INTERRUPT,
                                            USB_ENDPOINT_TYPE_ISOCHRONOUS};
                 endpoint.type = types[ReadChoice(type, at, {"bulk", "interrupt", "isochronous"})];
             });
    // The defaults are picked after "type" is read because they depend on it: 64 at full speed or
    // 512 at high speed, and 8 for an interrupt endpoint at either speed.
    endpoint.maxPacketSize = speed == usbsim::BusSpeed::Full ? 64 : 512;
    if (endpoint.type == USB_ENDPOINT_TYPE_INTERRUPT) {
        endpoint.maxPacketSize = 8;
    }
    Optional(value, path, "maxPacketSize", [&](const Json& size, const std::string& at) {
        endpoint.maxPacketSize = static_cast<USHORT>(ReadInteger(size, at, 0, 0xFFFF));
    });
    // The size is checked whether it was given or defaulted. A defaulted size is wrapped in a Json
    // value so the message can show it, although every default passes.
    CheckPacketSize(endpoint.type, endpoint.maxPacketSize, speed, Key(path, "maxPacketSize"),
                    value.contains("maxPacketSize") ? value.at("maxPacketSize") : Json(endpoint.maxPacketSize));
    // The default interval is 0 for bulk, 4 for interrupt and 1 for isochronous. Each lies within
    // the range IntervalRange gives for its type, so only a given interval needs checking.
    endpoint.interval = endpoint.type == USB_ENDPOINT_TYPE_BULK        ? 0
                        : endpoint.type == USB_ENDPOINT_TYPE_INTERRUPT ? 4
                                                                       : 1;
    // Not a structured binding: clang before 16 cannot capture one in a lambda.
    const auto range = IntervalRange(endpoint.type, speed);
    Optional(value, path, "interval", [&](const Json& interval, const std::string& at) {
        endpoint.interval = static_cast<UCHAR>(ReadInteger(interval, at, range.first, range.second));
    });
    Optional(value, path, "packets", [&](const Json& packets, const std::string& at) {
        // Packet sizes belong only to an isochronous IN endpoint. Any other type or direction that
        // has this key is refused before its contents are looked at.
        if (endpoint.type != USB_ENDPOINT_TYPE_ISOCHRONOUS || !USB_ENDPOINT_DIRECTION_IN(endpoint.address)) {
            Expected(at, "no packets: only an isochronous IN endpoint sends packets of its own", packets);
        }
        const Json& list = ReadArray(packets, at, "packet sizes");
        for (std::size_t index = 0; index < list.size(); ++index) {
            const std::string item = at + "[" + std::to_string(index) + "]";
            // Each size may be from 0 to kLargestPacket (3072) and is not checked against the
            // endpoint's maxPacketSize.
            endpoint.packets.push_back(static_cast<USHORT>(ReadInteger(list[index], item, 0, kLargestPacket)));
        }
    });
    return endpoint;
}

// Bytes left out of the object keep InterfaceConfig's defaults, and an absent "endpoints" leaves
// the endpoint list as that struct sets it.
InterfaceConfig ReadInterface(const Json& value, const std::string& path, usbsim::BusSpeed speed)
{
    CheckObject(value, path, {"number", "alternateSetting", "class", "subClass", "protocol", "endpoints"});
    InterfaceConfig interface;
    // Each of the five byte fields takes 0 to 255, as a number or a hex string such as "0x0A".
    const auto readByte = [&](const char* key, UCHAR& field) {
        Optional(value, path, key, [&](const Json& byte, const std::string& at) {
            field = static_cast<UCHAR>(ReadInteger(byte, at, 0, 255, HexText::Accepted));
        });
    };
    readByte("number", interface.number);
    readByte("alternateSetting", interface.alternateSetting);
    readByte("class", interface.interfaceClass);
    readByte("subClass", interface.subClass);
    readByte("protocol", interface.protocol);
    Optional(value, path, "endpoints", [&](const Json& endpoints, const std::string& at) {
        // The set holds whole addresses, direction bit included, so 0x01 (OUT) and 0x81 (IN) can
        // share an interface.
        std::set<UCHAR> addresses;
        const Json& list = ReadArray(endpoints, at, "endpoints");
        for (std::size_t index = 0; index < list.size(); ++index) {
            interface.endpoints.push_back(ReadEndpoint(list[index], Element(at, index), speed));
            // The endpoint is fully read and checked before the duplicate test, so a bad second
            // endpoint reports its own fault first. A duplicate is reported at that endpoint's
            // "address".
            if (!addresses.insert(interface.endpoints.back().address).second) {
                throw ConfigError(Key(Element(at, index), "address"),
                                  "this interface already has an endpoint with that address");
            }
        }
    });
    return interface;
}

// The JSON type of the value picks the registry type: a string is REG_SZ, an array of bytes
// REG_BINARY, and an integer REG_DWORD.
RegistryValueConfig ReadRegistryValue(const std::string& name, const Json& value, const std::string& path)
{
    RegistryValueConfig entry;
    entry.name = name;
    // Only the name is checked for control characters; a string value is stored as given, and it
    // may be empty.
    if (name.empty()) {
        throw ConfigError(path, "a registry value needs a name");
    }
    if (HasControlCharacter(name)) {
        throw ConfigError(path, "a registry value's name may not hold control characters");
    }
    if (value.is_string()) {
        entry.type = RegistryValueConfig::Type::String;
        entry.text = value.get<std::string>();
    } else if (value.is_array()) {
        // Each element must be an integer from 0 to 255. An empty array is allowed and gives a
        // value with no bytes.
        entry.type = RegistryValueConfig::Type::Binary;
        for (std::size_t index = 0; index < value.size(); ++index) {
            entry.bytes.push_back(static_cast<UCHAR>(ReadInteger(value[index], Element(path, index), 0, 255)));
        }
    } else if (value.is_number_integer() || value.is_number_unsigned()) {
        // A negative integer takes this branch and is then refused by the range check, so its
        // message gives the DWORD bounds.
        entry.type = RegistryValueConfig::Type::Dword;
        entry.dword = static_cast<ULONG>(ReadInteger(value, path, 0, 0xFFFFFFFF));
    } else {
        // Fractions, booleans, null and objects all end here.
        Expected(path,
                 "an integer from 0 to 4294967295 (REG_DWORD), a string (REG_SZ) or an array of bytes (REG_BINARY)",
                 value);
    }
    return entry;
}

// A name is accepted only if FindDriverImage knows it for the role; the error lists what
// DriverNames gives for that role.
std::string ReadDriverName(const Json& value, const std::string& path, DriverRole role)
{
    // A value that is not a string is not converted: the check then falls to FindDriverImage, and
    // the error shows the value as found.
    const std::string name = value.is_string() ? value.get<std::string>() : std::string();
    if (!FindDriverImage(name, role)) {
        const std::vector<std::string> names = DriverNames(role);
        const char* what = role == DriverRole::Function ? "a function driver" : "an upper filter driver";
        Expected(path, what + std::string(" vcomsim knows: ") + OneOf(names), value);
    }
    return name;
}

// Upper filters keep the order they are listed in.
DriverConfig ReadDrivers(const Json& value, const std::string& path)
{
    CheckObject(value, path, {"function", "upperFilters"});
    DriverConfig drivers;
    Optional(value, path, "function",
             [&](const Json& name, const std::string& at) {
                 drivers.function = ReadDriverName(name, at, DriverRole::Function);
             });
    Optional(value, path, "upperFilters", [&](const Json& filters, const std::string& at) {
        const Json& list = ReadArray(filters, at, "driver names");
        for (std::size_t index = 0; index < list.size(); ++index) {
            drivers.upperFilters.push_back(ReadDriverName(list[index], Element(at, index), DriverRole::UpperFilter));
        }
    });
    return drivers;
}

// A key that only one model has.
void RefuseForModel(const Json& value, const std::string& path, const char* key, const char* onlyFor,
                    DeviceModelKind model)
{
    // Used for keys the device's own CheckObject allows for some model, so a key that belongs to
    // another model gets a message that names both models.
    if (value.contains(key)) {
        throw ConfigError(Key(path, key), std::string("only a ") + onlyFor + " device has this key; this one is a " +
                                              ModelName(model) + " device");
    }
}

// These are the keys only ReadConverterKeys reads; the loopback and test readers refuse all of
// them through RefuseConverterKeys.
constexpr std::initializer_list<const char*> kConverterKeys = {
    "lineSettingsForm", "statusEndpoint", "receiveFifoSize", "transmitFifoSize", "paced", "latencyMs", "farEnd"};

void RefuseConverterKeys(const Json& value, const std::string& path, DeviceModelKind model)
{
    for (const char* key : kConverterKeys) {
        RefuseForModel(value, path, key, "converter", model);
    }
}

// The shared keys and the other models' keys are refused first, so a wrong-model key is reported
// before any value is read.
void ReadLoopbackKeys(const Json& value, const std::string& path, const HostConfig& host, DeviceConfig& device)
{
    RefuseForModel(value, path, "interfaces", "test", device.model);
    RefuseForModel(value, path, "remoteWakeup", "test or converter", device.model);
    RefuseConverterKeys(value, path, device.model);
    // The default packet size follows the host speed, 64 at full speed and 512 at high speed; a
    // given size must pass the bulk rule.
    device.maxPacketSize = host.speed == usbsim::BusSpeed::Full ? 64 : 512;
    Optional(value, path, "maxPacketSize", [&](const Json& size, const std::string& at) {
        device.maxPacketSize = static_cast<USHORT>(ReadInteger(size, at, 0, 0xFFFF));
        CheckPacketSize(USB_ENDPOINT_TYPE_BULK, device.maxPacketSize, host.speed, at, size);
    });
    // Without a "capacity" key, the struct's default capacity is raised to at least one packet.
    // The packet size is read first because it is also the lowest capacity allowed: at high speed
    // with 512-byte packets, a capacity of 100 is refused.
    device.capacity = std::max<std::uint32_t>(device.capacity, device.maxPacketSize);
    Optional(value, path, "capacity", [&](const Json& capacity, const std::string& at) {
        // Less than a packet could never take one: every write would wait for ever.
        device.capacity = static_cast<std::uint32_t>(ReadInteger(capacity, at, device.maxPacketSize, kMaximumCapacity));
    });
}

// An interface is found by its number and alternate setting (USB 2.0, 9.6.5):
// two with the same pair would leave the second unreachable.
void CheckInterfaceIsNew(const std::vector<InterfaceConfig>& interfaces, const std::string& path,
                         const std::string& listPath)
{
    // Only the interface just pushed is compared with the earlier ones. Calling this after each
    // push therefore tests every pair once.
    const InterfaceConfig& last = interfaces.back();
    // `other + 1 < size` stops before the last element, which is the interface being tested.
    for (std::size_t other = 0; other + 1 < interfaces.size(); ++other) {
        if (interfaces[other].number == last.number && interfaces[other].alternateSetting == last.alternateSetting) {
            throw ConfigError(Key(path, "alternateSetting"),
                              "interface " + std::to_string(last.number) + " already has alternate setting " +
                                  std::to_string(last.alternateSetting) + " in " + Element(listPath, other));
        }
    }
}

// A test device's layout comes from its "interfaces" key or, when that is absent, from
// DefaultTestInterfaces.
void ReadTestDeviceKeys(const Json& value, const std::string& path, const HostConfig& host, DeviceConfig& device)
{
    RefuseForModel(value, path, "maxPacketSize", "loopback", device.model);
    RefuseForModel(value, path, "capacity", "loopback", device.model);
    RefuseConverterKeys(value, path, device.model);
    device.interfaces = DefaultTestInterfaces();
    // At high speed the default layout's bulk endpoints in its first interface get 512-byte
    // packets, the only size the bulk rule allows there; its other endpoints keep their sizes.
    if (host.speed == usbsim::BusSpeed::High) {
        for (EndpointConfig& endpoint : device.interfaces[0].endpoints) {
            endpoint.maxPacketSize = endpoint.type == USB_ENDPOINT_TYPE_BULK ? 512 : endpoint.maxPacketSize;
        }
    }
    Optional(value, path, "interfaces", [&](const Json& interfaces, const std::string& at) {
        const Json& list = ReadArray(interfaces, at, "interfaces");
        // An empty list is refused instead of falling back to the default layout.
        if (list.empty()) {
            Expected(at, "at least one interface", interfaces);
        }
        // A given list replaces the defaults completely, the high-speed change above included;
        // each given endpoint is checked against the host speed itself.
        device.interfaces.clear();
        for (std::size_t index = 0; index < list.size(); ++index) {
            device.interfaces.push_back(ReadInterface(list[index], Element(at, index), host.speed));
            // Each interface is checked against the earlier ones as soon as it is read, so the
            // error names the first duplicate.
            CheckInterfaceIsNew(device.interfaces, Element(at, index), at);
        }
    });
    Optional(value, path, "remoteWakeup",
             [&](const Json& wakeup, const std::string& at) { device.remoteWakeup = ReadBool(wakeup, at); });
}

// A TCP connection as the line: on 127.0.0.1 only, whichever side opens it,
// since what crosses it goes straight to the COM port.
void ReadTcpFarEnd(const Json& value, const std::string& path, ConverterConfig& converter)
{
    // CheckObject first refuses any key other than these two; the equality test then refuses both
    // present as well as neither.
    CheckObject(value, path, {"listen", "connect"});
    // Exactly one of "listen" or "connect" must be present.
    if (value.contains("listen") == value.contains("connect")) {
        throw ConfigError(path, "expected one of \"listen\" (a port on 127.0.0.1 to accept the connection on, 0 for "
                                "any free one) or \"connect\" (a port on 127.0.0.1 to connect to)");
    }
    converter.farEnd = FarEndKind::Tcp;
    converter.tcpListen = value.contains("listen");
    const char* key = converter.tcpListen ? "listen" : "connect";
    // A listening port may be 0, which means any free port; a port to connect to must be 1 to
    // 65535.
    converter.tcpPort =
        static_cast<int>(ReadInteger(value.at(key), Key(path, key), converter.tcpListen ? 0 : 1, 65535));
}

// The converter's variant and what is plugged into its connector.
void ReadConverterKeys(const Json& value, const std::string& path, const HostConfig& host, DeviceConfig& device)
{
    // A converter refuses the test and loopback keys; the converter keys of kConverterKeys are all
    // read below.
    RefuseForModel(value, path, "interfaces", "test", device.model);
    RefuseForModel(value, path, "maxPacketSize", "loopback", device.model);
    RefuseForModel(value, path, "capacity", "loopback", device.model);
    ConverterConfig& converter = device.converter;
    // The converter always runs at the host's bus speed, so there is no converter key for speed.
    converter.speed = host.speed;
    Optional(value, path, "lineSettingsForm", [&](const Json& form, const std::string& at) {
        converter.lineSettingsForm = ReadChoice(form, at, {"twoByte", "threeByte"}) == 0
                                         ? usbdevices::LineSettingsForm::TwoByte
                                         : usbdevices::LineSettingsForm::ThreeByte;
    });
    Optional(value, path, "statusEndpoint",
             [&](const Json& flag, const std::string& at) { converter.statusEndpoint = ReadBool(flag, at); });
    Optional(value, path, "paced", [&](const Json& flag, const std::string& at) { converter.paced = ReadBool(flag, at); });
    Optional(value, path, "latencyMs", [&](const Json& latency, const std::string& at) {
        converter.latencyMs = static_cast<std::uint32_t>(ReadInteger(latency, at, 1, 255));
    });
    Optional(value, path, "receiveFifoSize", [&](const Json& size, const std::string& at) {
        converter.receiveFifoSize = static_cast<std::uint32_t>(ReadInteger(size, at, 1, kMaximumCapacity));
    });
    Optional(value, path, "transmitFifoSize", [&](const Json& size, const std::string& at) {
        converter.transmitFifoSize = static_cast<std::uint32_t>(ReadInteger(size, at, 1, kMaximumCapacity));
    });
    // farEnd is an object with "tcp", an object with "nullModem", or one of three strings. The
    // checks below tell them apart in that order.
    Optional(value, path, "farEnd", [&](const Json& farEnd, const std::string& at) {
        if (farEnd.is_object() && farEnd.contains("tcp")) {
            // Once "tcp" is present, no other key is allowed beside it, "nullModem" included.
            CheckObject(farEnd, at, {"tcp"});
            ReadTcpFarEnd(farEnd.at("tcp"), Key(at, "tcp"), converter);
            return;
        }
        // An object without "tcp" must hold "nullModem". Whether the named peer exists is checked
        // later, by CheckNullModemPeers, once every device has been read.
        if (farEnd.is_object()) {
            CheckObject(farEnd, at, {"nullModem", "tcp"});
            Required(farEnd, at, "nullModem", "the name of the converter at the cable's other end",
                     [&](const Json& peer, const std::string& key) { converter.nullModemPeer = ReadName(peer, key); });
            converter.farEnd = FarEndKind::NullModem;
            return;
        }
        // The order of `kinds` matches the order of the choice strings below, so ReadChoice's
        // index picks the matching kind.
        constexpr FarEndKind kinds[] = {FarEndKind::LoopbackPlug, FarEndKind::ByteStream, FarEndKind::Open};
        if (!farEnd.is_string()) {
            Expected(at, "\"loopbackPlug\", \"byteStream\", \"open\", { \"nullModem\": name } or { \"tcp\": ... }",
                     farEnd);
        }
        converter.farEnd = kinds[ReadChoice(farEnd, at, {"loopbackPlug", "byteStream", "open"})];
    });
    Optional(value, path, "remoteWakeup",
             [&](const Json& wakeup, const std::string& at) { device.remoteWakeup = ReadBool(wakeup, at); });
}

// An IPv4 address in dotted form, which the listener binds.
std::string ReadAddress(const Json& value, const std::string& path)
{
    // inet_pton with AF_INET takes only four-part dotted decimal, so host names such as
    // "localhost" are refused. The string is returned as given, not reformatted.
    in_addr parsed{};
    if (!value.is_string() || ::inet_pton(AF_INET, value.get<std::string>().c_str(), &parsed) != 1) {
        Expected(path, "an IPv4 address such as \"127.0.0.1\"", value);
    }
    return value.get<std::string>();
}

// Each key that is present turns on a front end: "rfc2217" with a required port and an optional
// bind address, and "pty" with a required link path.
FrontEndConfig ReadFrontEnds(const Json& value, const std::string& path)
{
    CheckObject(value, path, {"rfc2217", "pty"});
    FrontEndConfig serve;
    Optional(value, path, "rfc2217", [&](const Json& server, const std::string& at) {
        CheckObject(server, at, {"port", "address"});
        // The object being present is enough to turn the server on; its port is still required.
        serve.rfc2217 = true;
        // Port 0 asks for any free port, and CheckFrontEndsAreNew lets such ports repeat.
        Required(server, at, "port", "a TCP port number from 0 (any free port) to 65535",
                 [&](const Json& port, const std::string& key) {
                     serve.rfc2217Port = static_cast<int>(ReadInteger(port, key, 0, 65535));
                 });
        Optional(server, at, "address", [&](const Json& address, const std::string& key) {
            serve.rfc2217Address = ReadAddress(address, key);
        });
    });
    Optional(value, path, "pty", [&](const Json& pty, const std::string& at) {
        CheckObject(pty, at, {"link"});
        Required(pty, at, "link", "the path of the symbolic link to the pseudo-terminal",
                 [&](const Json& link, const std::string& key) { serve.ptyLink = ReadName(link, key); });
    });
    return serve;
}

// `index` is the device's place in the list and gives its default port; `host` supplies the port
// count and the bus speed.
DeviceConfig ReadDevice(const Json& value, const std::string& path, std::size_t index, const HostConfig& host)
{
    // The allowed list is every key any model may have. The model reader called below then refuses
    // the keys that belong to other models.
    CheckObject(value, path,
                {"name", "port", "model", "vendorId", "productId", "maxPacketSize", "capacity", "interfaces",
                 "remoteWakeup", "lineSettingsForm", "statusEndpoint", "receiveFifoSize", "transmitFifoSize", "paced",
                 "latencyMs", "farEnd", "stallEndpoints", "registry", "drivers", "serve"});
    DeviceConfig device;
    // The model is read first, because the ID defaults, the generated name and the keys allowed
    // all depend on it.
    Required(value, path, "model", "\"loopback\", \"test\" or \"converter\"",
             [&](const Json& model, const std::string& at) {
                 constexpr DeviceModelKind models[] = {DeviceModelKind::Loopback, DeviceModelKind::Test,
                                                       DeviceModelKind::Converter};
                 device.model = models[ReadChoice(model, at, {"loopback", "test", "converter"})];
             });
    // A converter's default IDs come from ConverterOptions. Other models keep DeviceConfig's
    // defaults unless "vendorId" or "productId" is given.
    if (device.model == DeviceModelKind::Converter) {
        device.vendorId = usbdevices::ConverterOptions{}.vendorId;
        device.productId = usbdevices::ConverterOptions{}.productId;
    }
    // Without "port", the device takes the port after its place: the first device goes to port 1.
    device.port = static_cast<int>(index) + 1;
    Optional(value, path, "port", [&](const Json& port, const std::string& at) {
        device.port = static_cast<int>(ReadInteger(port, at, 1, host.ports));
    });
    // Only a default port can fail here, since a given port is already bounded by host.ports. For
    // example, the fifth device in the list on a four-port host has no free default and needs a
    // "port" key.
    if (device.port > host.ports) {
        throw ConfigError(Key(path, "port"), "missing; by its place in the list the device would go to port " +
                                                 std::to_string(device.port) + ", but the host has " +
                                                 std::to_string(host.ports) + " ports");
    }
    // The default name is the model's name followed by the port number, so it is built only once
    // the port is settled.
    device.name = std::string(ModelName(device.model)) + std::to_string(device.port);
    Optional(value, path, "name", [&](const Json& name, const std::string& at) { device.name = ReadName(name, at); });
    Optional(value, path, "vendorId", [&](const Json& id, const std::string& at) {
        device.vendorId = static_cast<USHORT>(ReadInteger(id, at, 0, 0xFFFF, HexText::Accepted));
    });
    Optional(value, path, "productId", [&](const Json& id, const std::string& at) {
        device.productId = static_cast<USHORT>(ReadInteger(id, at, 0, 0xFFFF, HexText::Accepted));
    });
    if (device.model == DeviceModelKind::Loopback) {
        ReadLoopbackKeys(value, path, host, device);
    } else if (device.model == DeviceModelKind::Converter) {
        ReadConverterKeys(value, path, host, device);
    } else {
        ReadTestDeviceKeys(value, path, host, device);
    }
    // Each address gets the same checks as an endpoint's address. It is not looked up among the
    // device's endpoints.
    Optional(value, path, "stallEndpoints", [&](const Json& endpoints, const std::string& at) {
        const Json& list = ReadArray(endpoints, at, "endpoint addresses");
        for (std::size_t index = 0; index < list.size(); ++index) {
            device.stalledEndpoints.push_back(ReadEndpointAddress(list[index], Element(at, index)));
        }
    });
    // Registry values keep the order of the file, since the JSON type used is ordered.
    Optional(value, path, "registry", [&](const Json& registry, const std::string& at) {
        if (!registry.is_object()) {
            Expected(at, "an object of registry values", registry);
        }
        for (const auto& [name, entry] : registry.items()) {
            device.registry.push_back(ReadRegistryValue(name, entry, Key(at, name)));
        }
    });
    Optional(value, path, "drivers",
             [&](const Json& drivers, const std::string& at) { device.drivers = ReadDrivers(drivers, at); });
    // "drivers" is read before "serve" because HasComPort looks at the device's drivers to decide
    // whether there is a COM port.
    Optional(value, path, "serve", [&](const Json& serve, const std::string& at) {
        if (!HasComPort(device)) {
            throw ConfigError(at, "only a device with the upper filter \"zevvcom\" has a COM port to serve");
        }
        device.serve = ReadFrontEnds(serve, at);
    });
    return device;
}

// Two ports cannot share a listener or a link: the second would fail to
// start, or take the first one's link away.
void CheckFrontEndsAreNew(const std::vector<DeviceConfig>& devices, const std::string& path)
{
    // Only the device just added is compared with the earlier ones, so ReadDevices calls this
    // after each push.
    const DeviceConfig& last = devices.back();
    const std::string at = Key(Element(path, devices.size() - 1), "serve");
    for (std::size_t other = 0; other + 1 < devices.size(); ++other) {
        const FrontEndConfig& earlier = devices[other].serve;
        // Two servers clash only when both are enabled and share a port that is not 0; port 0 asks
        // for any free port, so it may repeat.
        if (last.serve.rfc2217 && earlier.rfc2217 && last.serve.rfc2217Port != 0 &&
            earlier.rfc2217Port == last.serve.rfc2217Port) {
            throw ConfigError(Key(Key(at, "rfc2217"), "port"), "TCP port " + std::to_string(last.serve.rfc2217Port) +
                                                                   " is already taken by " + Element(path, other));
        }
        // An empty link means no pty front end, so two devices without one do not clash.
        if (!last.serve.ptyLink.empty() && earlier.ptyLink == last.serve.ptyLink) {
            throw ConfigError(Key(Key(at, "pty"), "link"),
                              "the link \"" + last.serve.ptyLink + "\" is already taken by " + Element(path, other));
        }
    }
}

// A null-modem cable has two ends: the converter a device names must be a
// converter that names it back, or one end of the cable would hang free.
void CheckNullModemPeers(const std::vector<DeviceConfig>& devices, const std::string& path)
{
    // This runs after the whole list is read, because a device may name a peer listed after it.
    for (std::size_t index = 0; index < devices.size(); ++index) {
        const DeviceConfig& device = devices[index];
        if (device.model != DeviceModelKind::Converter || device.converter.farEnd != FarEndKind::NullModem) {
            continue;
        }
        const std::string at = Key(Key(Element(path, index), "farEnd"), "nullModem");
        const std::string& peerName = device.converter.nullModemPeer;
        const auto peer = std::find_if(devices.begin(), devices.end(),
                                       [&](const DeviceConfig& other) { return other.name == peerName; });
        // A device that names itself is refused like a name no device has. Names are unique, so
        // find_if finds at most one match.
        if (peer == devices.end() || &*peer == &device) {
            throw ConfigError(at, "expected the name of another device, found \"" + peerName + "\"");
        }
        // The peer must be a converter with a null-modem far end that names this device back. Both
        // ends are checked in turn, so one pair is checked twice and passes both times.
        if (peer->model != DeviceModelKind::Converter || peer->converter.farEnd != FarEndKind::NullModem ||
            peer->converter.nullModemPeer != device.name) {
            throw ConfigError(at, "\"" + peerName + "\" must be a converter whose farEnd is { \"nullModem\": \"" +
                                      device.name + "\" }");
        }
    }
}

// Every device is read against the same host, and each one is compared with the earlier ones as
// soon as it is read.
std::vector<DeviceConfig> ReadDevices(const Json& value, const std::string& path, const HostConfig& host)
{
    const Json& list = ReadArray(value, path, "devices");
    std::vector<DeviceConfig> devices;
    for (std::size_t index = 0; index < list.size(); ++index) {
        const std::string at = Element(path, index);
        devices.push_back(ReadDevice(list[index], at, index, host));
        // Front ends, ports and names are checked for each new device against those before it, so
        // the error points at the later of two clashing devices.
        CheckFrontEndsAreNew(devices, path);
        for (std::size_t other = 0; other + 1 < devices.size(); ++other) {
            if (devices[other].port == devices.back().port) {
                throw ConfigError(Key(at, "port"), "port " + std::to_string(devices.back().port) +
                                                       " is already taken by " + Element(path, other));
            }
            // The report tells devices apart by their names.
            if (devices[other].name == devices.back().name) {
                throw ConfigError(Key(at, "name"), "the name \"" + devices.back().name + "\" is already taken by " +
                                                       Element(path, other));
            }
        }
    }
    // Null-modem pairs can only be checked once every name is known.
    CheckNullModemPeers(devices, path);
    return devices;
}

// "[json.exception.parse_error.101] parse error at line 2, column 5: ..." without
// the library's own prefix. A number too large for a double is the parser's
// out_of_range rather than a parse error: it is refused the same way.
std::string SyntaxMessage(const nlohmann::json::exception& error)
{
    // Only the library's "[json.exception.…] " prefix is removed; a message that does not start
    // that way is kept whole.
    std::string message = error.what();
    const std::size_t close = message.find("] ");
    if (message.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
        message.erase(0, close + 2);
    }
    return "not valid JSON: " + message;
}

// JSON leaves a key given twice in one object to the reader, and the parser
// keeps the last silently: a user who adds "port" to a device that has one
// already would not see the first ignored. Watches the parse, tracking where
// it is, and refuses the second.
class DuplicateKeyCheck {
public:
    // Called by the parser for every event. It always returns true, so nothing is dropped from the
    // result, and a duplicate key is reported by the exception thrown from OnKey. The depth
    // argument is not used, since the frames track the nesting.
    bool operator()(int, nlohmann::json::parse_event_t event, Json& parsed)
    {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            // Every object or array opened pushes a frame, so the frame stack mirrors the nesting
            // at every event.
            frames_.push_back(Frame{event == Event::array_start, 0, {}, {}});
            break;
        case Event::key:
            // For a key event, the parser passes the key as a string in `parsed`.
            OnKey(parsed.get<std::string>());
            break;
        case Event::object_end:
        case Event::array_end:
            // The closed container is popped first and then counted as one element of the array
            // that holds it, if any.
            frames_.pop_back();
            CountElement();
            break;
        case Event::value:
            CountElement();
            break;
        }
        // Returning false would make the parser discard the value, so the check only watches.
        return true;
    }

private:
    // For an array, `elements` counts completed elements, so it equals the index of the element
    // being parsed. For an object, `keys` holds every key met so far.
    struct Frame {
        bool array;
        std::size_t elements;  // an array's elements so far
        std::string key;       // an object's current key
        std::set<std::string> keys;
    };

    // A key already in the current object's set is refused; otherwise it becomes the key whose
    // value is being parsed, for the paths of errors deeper inside.
    void OnKey(const std::string& key)
    {
        Frame& object = frames_.back();
        if (!object.keys.insert(key).second) {
            throw ConfigError(Key(PathOfEnclosingObject(), key), "given twice in the same object; keep one");
        }
        object.key = key;
    }

    // Only arrays count elements; values inside an object are tracked by their keys.
    void CountElement()
    {
        if (!frames_.empty() && frames_.back().array) {
            ++frames_.back().elements;
        }
    }

    // The path of the object the duplicate key is in. For {"devices": [{}, {"port": 1, "port":
    // 2}]} it is "devices[1]", and the error names "devices[1].port".
    std::string PathOfEnclosingObject() const
    {
        std::string path;
        // The last frame is the object holding the duplicate key and is left out; the caller
        // appends that key itself.
        for (std::size_t index = 0; index + 1 < frames_.size(); ++index) {
            const Frame& frame = frames_[index];
            // Each array adds its current index and each object its current key. Key leaves out
            // the dot when the path is still empty.
            path = frame.array ? Element(path, frame.elements) : Key(path, frame.key);
        }
        return path;
    }

    std::vector<Frame> frames_;
};

}  // namespace

// Parses and checks the whole text. It returns a config only if every key passed, and otherwise
// throws the first ConfigError, whose path is empty for faults of the file as a whole.
MachineConfig ParseConfig(const std::string& text)
{
    Json root;
    try {
        // The third argument keeps parse errors as exceptions, and comments in the file are
        // skipped. The duplicate check runs during the parse, so a repeated key is refused before
        // any schema check.
        root = Json::parse(text, DuplicateKeyCheck(), true, /*ignore_comments=*/true);
    } catch (const nlohmann::json::parse_error& error) {
        throw ConfigError("", SyntaxMessage(error));
    } catch (const nlohmann::json::out_of_range& error) {
        throw ConfigError("", SyntaxMessage(error));
    }
    // Only these three top-level keys are allowed, and the root itself must be an object.
    CheckObject(root, "", {"processors", "host", "devices"});
    MachineConfig config;
    Optional(root, "", "processors", [&](const Json& processors, const std::string& at) {
        config.processors = static_cast<int>(ReadInteger(processors, at, 1, 16));
    });
    // The host is read before the devices whatever the order of the keys in the file, because
    // ReadDevices needs its port count and speed.
    Optional(root, "", "host", [&](const Json& host, const std::string& at) { config.host = ReadHost(host, at); });
    // "devices" must be present, even if it is an empty array.
    Required(root, "", "devices", "an array of devices (it may be empty)",
             [&](const Json& devices, const std::string& at) {
                 config.devices = ReadDevices(devices, at, config.host);
             });
    return config;
}

// Reads the whole file as bytes and hands the text to ParseConfig. A file that cannot be read
// gives a ConfigError with an empty path.
MachineConfig LoadConfig(const std::string& path)
{
    std::error_code error;
    // The error_code form keeps a missing path from throwing here; a missing file is then reported
    // when it is opened, below.
    if (std::filesystem::is_directory(path, error)) {
        throw ConfigError("", "cannot read the file: it is a directory");
    }
    // Binary mode keeps the bytes unchanged for the JSON parser.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw ConfigError("", std::string("cannot read the file: ") + std::strerror(errno));
    }
    std::ostringstream text;
    text << file.rdbuf();
    // bad() marks a failure while reading the buffer, as opposed to failing to open the file.
    if (file.bad()) {
        throw ConfigError("", std::string("cannot read the file: ") + std::strerror(errno));
    }
    return ParseConfig(text.str());
}

}  // namespace vcomsim
