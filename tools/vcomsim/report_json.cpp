/*
 * Turns the USB descriptors, pipes, COM port facts, plugged devices and loopback results that
 * vcomsim gathers into nlohmann ordered JSON values, so keys come out in the order they are
 * inserted. DescriptorSetJson walks a configuration set by each descriptor's bLength and hands
 * each whole descriptor to DescriptorJson, which reads its fields from the FieldsOf tables. Values
 * the run did not produce (empty text, a zero segment size, an unmeasured rate) become null, not
 * "" or 0. JsonKeysHelp repeats the key names that these builders and their callers write, so the
 * two must change together.
 */
#include "report_json.h"

#include "descriptor_listing.h"

#include "usb/descriptors.h"
#include "usb/usbd_interface.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vcomsim {
namespace {

// One descriptor field as this listing decodes it: its USB name, which becomes the JSON key, and
// its width on the wire.
struct Field {
    const char* name;
    int size;  // 1 or 2 bytes, little-endian as on the bus
};

// The fields after bLength and bDescriptorType (USB 2.0, 9.6).
const std::vector<Field>* FieldsOf(UCHAR type)
{
    // Built once on the first call; each list must keep the wire order, because DescriptorJson
    // reads the fields back to back from offset 2.
    static const std::vector<Field> device{{"bcdUSB", 2},          {"bDeviceClass", 1},    {"bDeviceSubClass", 1},
                                           {"bDeviceProtocol", 1}, {"bMaxPacketSize0", 1}, {"idVendor", 2},
                                           {"idProduct", 2},       {"bcdDevice", 2},       {"iManufacturer", 1},
                                           {"iProduct", 1},        {"iSerialNumber", 1},   {"bNumConfigurations", 1}};
    static const std::vector<Field> configuration{{"wTotalLength", 2},        {"bNumInterfaces", 1},
                                                  {"bConfigurationValue", 1}, {"iConfiguration", 1},
                                                  {"bmAttributes", 1},        {"MaxPower", 1}};
    static const std::vector<Field> interface{{"bInterfaceNumber", 1}, {"bAlternateSetting", 1},
                                              {"bNumEndpoints", 1},    {"bInterfaceClass", 1},
                                              {"bInterfaceSubClass", 1}, {"bInterfaceProtocol", 1},
                                              {"iInterface", 1}};
    static const std::vector<Field> endpoint{
        {"bEndpointAddress", 1}, {"bmAttributes", 1}, {"wMaxPacketSize", 2}, {"bInterval", 1}};
    switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
        return &device;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        return &configuration;
    case USB_INTERFACE_DESCRIPTOR_TYPE:
        return &interface;
    case USB_ENDPOINT_DESCRIPTOR_TYPE:
        return &endpoint;
    default:
        return nullptr;
    }
}

// A type with no entry here also has no field table in FieldsOf, so its body after the two header
// bytes goes out whole as "data".
const char* DescriptorTypeName(UCHAR type)
{
    switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
        return "device";
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        return "configuration";
    case USB_INTERFACE_DESCRIPTOR_TYPE:
        return "interface";
    case USB_ENDPOINT_DESCRIPTOR_TYPE:
        return "endpoint";
    default:
        return "other";
    }
}

// Two lowercase hex digits per byte with no separator; {0x0A, 0xFF} gives "0aff", and an empty
// span gives "".
std::string HexBytes(std::span<const UCHAR> bytes)
{
    std::string text;
    for (const UCHAR byte : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02x", byte);
        text += pair;
    }
    return text;
}

// One descriptor whose bLength fits `bytes`: its known fields, and the bytes
// of a type this listing does not know, or beyond the fields it knows.
JsonValue DescriptorJson(std::span<const UCHAR> bytes)
{
    // Needs at least two bytes; both callers only pass spans whose bLength is 2 or more and fits.
    const UCHAR type = bytes[1];
    JsonValue descriptor{{"type", DescriptorTypeName(type)}, {"bLength", bytes[0]}, {"bDescriptorType", type}};
    std::size_t offset = 2;
    if (const std::vector<Field>* fields = FieldsOf(type)) {
        for (const Field& field : *fields) {
            // A descriptor shorter than its type's table stops at the last field that fits whole,
            // and a two-byte field is never read half.
            if (offset + field.size > bytes.size()) {
                break;
            }
            // Two-byte fields combine low byte first: bytes 0x34 0x12 give 0x1234 (4660).
            descriptor[field.name] = field.size == 1 ? bytes[offset] : bytes[offset] | bytes[offset + 1] << 8;
            offset += field.size;
        }
    }
    // bmAttributes is missing when the descriptor was cut short before it, so the name is added
    // only when the field was read.
    if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && descriptor.contains("bmAttributes")) {
        // Lower case, as the pipes' types are.
        std::string name = TransferTypeName(static_cast<UCHAR>(descriptor["bmAttributes"]));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        descriptor["transferType"] = name;
    }
    // Bytes past the known fields are kept as hex: an endpoint descriptor with bLength 9 reads its
    // fields up to offset 7 and puts the last two bytes in "data", while one with bLength 7 has no
    // "data".
    if (offset < bytes.size()) {
        descriptor["data"] = HexBytes(bytes.subspan(offset));
    }
    return descriptor;
}

std::string HexId(USHORT id)
{
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04X", id);
    return text;
}

}  // namespace

// Empty text and text the report never obtained both come out as null.
JsonValue TextOrNull(const std::string& text)
{
    return text.empty() ? JsonValue() : JsonValue(text);
}

JsonValue PluggedDeviceJson(const PluggedDevice& plugged)
{
    // Expects config to point at the device's settings; it is dereferenced without a check.
    const DeviceConfig& device = *plugged.config;
    JsonValue entry{{"name", device.name},
                    {"port", device.port},
                    {"model", ModelName(device.model)},
                    {"vendorId", HexId(device.vendorId)},
                    {"productId", HexId(device.productId)},
                    {"started", plugged.started},
                    {"interfaces", plugged.interfaces}};
    // startFailure appears only for a device that did not start, so a started entry has no such
    // key.
    if (!plugged.started) {
        const StartFailure& failure = plugged.startFailure;
        entry["startFailure"] = {{"request", TextOrNull(failure.request)},
                                 {"status", TextOrNull(failure.status)},
                                 {"reason", failure.reason}};
    }
    return entry;
}

JsonValue DescriptorSetJson(std::span<const UCHAR> set)
{
    JsonValue list = JsonValue::array();
    std::size_t offset = 0;
    while (offset < set.size()) {
        // When fewer than two bytes remain, the length counts as 0, so the tail is reported as
        // malformed, not read past the end.
        const std::size_t length = offset + 2 <= set.size() ? set[offset] : 0;
        // A bLength under 2 would never advance the offset; one running past the set would read
        // beyond it. Either ends the list: a 9-byte descriptor followed by one stray byte gives
        // the descriptor, then {"malformed": 9}.
        if (length < 2 || offset + length > set.size()) {
            list.push_back({{"malformed", offset}});
            break;
        }
        list.push_back(DescriptorJson(set.subspan(offset, length)));
        offset += length;
    }
    return list;
}

JsonValue DeviceDescriptorJson(std::span<const UCHAR> descriptor)
{
    // Needs the whole fixed-size device descriptor and a bLength of at least 2 that fits the
    // buffer; only the first bLength bytes are decoded, and any later bytes are dropped.
    if (descriptor.size() < sizeof(USB_DEVICE_DESCRIPTOR) || descriptor[0] < 2 || descriptor[0] > descriptor.size()) {
        return {{"malformed", 0}};
    }
    return DescriptorJson(descriptor.first(descriptor[0]));
}

JsonValue PipesJson(const DeviceView& view, const DeviceConfig& device)
{
    JsonValue pipes = JsonValue::array();
    for (const PipeView& pipe : view.pipes) {
        const USBD_PIPE_INFORMATION& info = pipe.info;
        // A segment size of zero is written as null.
        const ULONG segment = SettledSegmentSize(info, device);
        pipes.push_back({{"name", pipe.name},
                         {"endpoint", info.EndpointAddress},
                         {"direction", USB_ENDPOINT_DIRECTION_IN(info.EndpointAddress) ? "in" : "out"},
                         {"type", PipeTypeName(info.PipeType)},
                         {"maxPacketSize", info.MaximumPacketSize},
                         {"maxTransferSize", info.MaximumTransferSize},
                         {"segmentSize", segment == 0 ? JsonValue() : JsonValue(segment)},
                         {"interval", info.Interval}});
    }
    return pipes;
}

JsonValue ComPortJson(const ComPortView& view)
{
    return {{"dosName", TextOrNull(view.dosName)},
            {"target", TextOrNull(view.target)},
            {"serialComm", TextOrNull(view.serialCommValue)},
            {"interfaces", view.interfaces}};
}

JsonValue TransferJson(const TransferResult& result)
{
    // The simulated elapsed time, in sim::kMillisecond units, turned into milliseconds.
    const double milliseconds = static_cast<double>(result.elapsed) / static_cast<double>(sim::kMillisecond);
    // KiB per second: 1 MiB in 500 ms is 1024 KiB over 0.5 s, giving 2048. A zero elapsed time
    // gives null and avoids a division by zero.
    const JsonValue rate = result.elapsed > 0
                               ? JsonValue(static_cast<double>(result.bytes) / 1024.0 / (milliseconds / 1000.0))
                               : JsonValue();
    JsonValue transfer{{"outPipe", result.outPipe},
                       {"inPipe", result.inPipe},
                       {"bytes", result.bytes},
                       {"milliseconds", milliseconds},
                       {"kibPerSecond", rate},
                       {"verified", result.ok},
                       {"outUrbs", result.outUrbs},
                       {"largestOutUrb", result.largestOutUrb},
                       {"inUrbs", result.inUrbs},
                       {"largestInUrb", result.largestInUrb}};
    // error is written only for a transfer that failed verification.
    if (!result.ok) {
        transfer["error"] = result.error;
    }
    return transfer;
}

// The key list is plain text, kept in step with the keys written by hand; adding or renaming a key
// means editing it here as well.
const char* JsonKeysHelp()
{
    return "  --json            the report as one JSON document on standard output instead\n"
           "                    of the text; progress and errors stay on standard error.\n"
           "                    Keys: command, seed, devices[] (name, port, model,\n"
           "                    vendorId, productId, started, startFailure {request,\n"
           "                    status, reason}, interfaces[], deviceDescriptor {...},\n"
           "                    configuration[] (each descriptor: type, bLength,\n"
           "                    bDescriptorType and its fields by their USB names),\n"
           "                    pipes[] (name, endpoint, direction, type, maxPacketSize,\n"
           "                    maxTransferSize, segmentSize, interval), pipesOpened,\n"
           "                    comPort {dosName, target, serialComm, interfaces[]},\n"
           "                    loopback {outPipe, inPipe, bytes, milliseconds,\n"
           "                    kibPerSecond, verified, outUrbs, largestOutUrb, inUrbs,\n"
           "                    largestInUrb, error}, isochronous[] (pipe, endpoint,\n"
           "                    direction, completed, error, startFrame, errorCount,\n"
           "                    packets[] {offset, length, status})), failures[]\n"
           "                    (message; device, request, status where known),\n"
           "                    capture {path, records}, stopped (the verifier's\n"
           "                    report when the machine stopped, else null)\n";
}

}  // namespace vcomsim
