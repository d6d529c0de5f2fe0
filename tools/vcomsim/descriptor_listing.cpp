/*
 * Decodes raw USB device and configuration descriptor bytes into text laid out like `lsusb -v`. A
 * Lines object collects the output, and the Decode helpers read fields at fixed offsets of one
 * descriptor and append them to it. DecodeConfigurationDescriptor walks the set one descriptor at
 * a time, stepping by each bLength. It checks that each descriptor fits before decoding it and
 * stops at the first one that does not. Descriptors it does not know are dumped as hex, indented
 * under the last interface or endpoint seen.
 */
#include "descriptor_listing.h"

#include "usb/descriptors.h"

#include <cstdio>
#include <cstring>

namespace vcomsim {
namespace {

// Fields as lsusb aligns them: the name in 19 columns, the value right-aligned
// in 6, and a remark after it.
class Lines {
public:
    explicit Lines(int indent) : indent_(indent) {}

    void Text(int depth, const std::string& text)
    {
        // Each line starts with the base indent plus two spaces per depth: indent 4 at depth 2
        // gives 8 spaces.
        text_.append(static_cast<std::size_t>(indent_ + depth * 2), ' ');
        text_ += text;
        text_ += '\n';
    }
    void Number(int depth, const char* name, unsigned value, const std::string& remark = "")
    {
        char line[96];
        // The name is left-aligned in 19 columns and the value right-aligned in 6, with one space
        // before any remark; snprintf cuts a line off at 95 characters.
        std::snprintf(line, sizeof(line), "%-19s%6u%s%s", name, value, remark.empty() ? "" : " ", remark.c_str());
        Text(depth, line);
    }
    void Hex(int depth, const char* name, unsigned value, int digits, const std::string& remark = "")
    {
        char line[96];
        // The padding of 4 - digits spaces makes a 2-digit value ("  0x1f") and a 4-digit value
        // ("0x0409") both take 6 columns, like Number; a remark follows after two spaces.
        std::snprintf(line, sizeof(line), "%-19s%*s0x%0*x%s%s", name, 4 - digits, "", digits, value,
                      remark.empty() ? "" : "  ", remark.c_str());
        Text(depth, line);
    }
    const std::string& Result() const { return text_; }

private:
    int indent_;
    std::string text_;
};

// A field whose value is text, right-aligned as lsusb aligns numbers.
std::string Padded(const char* name, const std::string& value)
{
    char line[96];
    std::snprintf(line, sizeof(line), "%-19s%6s", name, value.c_str());
    // Returns the field already formatted, for the caller to pass to Text.
    return line;
}

USHORT Word(const UCHAR* bytes)
{
    // Little-endian 16-bit read: the bytes 0x47 0x05 give 0x0547.
    return static_cast<USHORT>(bytes[0] | bytes[1] << 8);
}

const char* ClassName(UCHAR interfaceClass)
{
    // Unlisted classes give an empty string, so Number prints no remark for them.
    switch (interfaceClass) {
    case 0x02:
        return "Communications";
    case 0x03:
        return "Human Interface Device";
    case 0x08:
        return "Mass Storage";
    case 0x0A:
        return "CDC Data";
    case 0xFF:
        return "Vendor Specific Class";
    default:
        return "";
    }
}

// The subclasses and protocols lsusb names for the classes above, where a
// serial converter or its neighbours use them.
const char* SubClassName(UCHAR interfaceClass, UCHAR subClass)
{
    if (interfaceClass == 0x02 && subClass == 0x02) {
        return "Abstract (modem)";
    }
    if (interfaceClass == 0x03 && subClass == 0x01) {
        return "Boot Interface Subclass";
    }
    if (interfaceClass == 0x08 && subClass == 0x06) {
        return "SCSI";
    }
    return "";
}

const char* ProtocolName(UCHAR interfaceClass, UCHAR subClass, UCHAR protocol)
{
    if (interfaceClass == 0x02 && subClass == 0x02 && protocol == 0x01) {
        return "AT-commands (v.25ter)";
    }
    if (interfaceClass == 0x03 && subClass == 0x01 && (protocol == 1 || protocol == 2)) {
        return protocol == 1 ? "Keyboard" : "Mouse";
    }
    if (interfaceClass == 0x08 && protocol == 0x50) {
        return "Bulk-Only";
    }
    return "";
}

// USB 2.0, 9.6.1: a BCD release number, "2.00".
std::string Bcd(USHORT value)
{
    char text[16];
    // The high byte is the major number and the low byte is printed as two hex digits: 0x0200
    // gives "2.00" and 0x0110 gives "1.10".
    std::snprintf(text, sizeof(text), "%x.%02x", value >> 8, value & 0xFF);
    return text;
}

// The device-level class: 0 leaves it to each interface (USB 2.0, 9.6.1).
const char* DeviceClassName(UCHAR deviceClass)
{
    return deviceClass == 0 ? "(Defined at Interface level)" : ClassName(deviceClass);
}

void DecodeConfiguration(Lines& lines, const UCHAR* bytes)
{
    lines.Text(0, "Configuration Descriptor:");
    lines.Number(1, "bLength", bytes[0]);
    lines.Number(1, "bDescriptorType", bytes[1]);
    lines.Hex(1, "wTotalLength", Word(bytes + 2), 4);
    lines.Number(1, "bNumInterfaces", bytes[4]);
    lines.Number(1, "bConfigurationValue", bytes[5]);
    lines.Number(1, "iConfiguration", bytes[6]);
    const UCHAR attributes = bytes[7];
    lines.Hex(1, "bmAttributes", attributes, 2);
    // Exactly one power line is printed: "Self Powered" when the bit is set, otherwise "(Bus
    // Powered)".
    lines.Text(2, (attributes & USB_CONFIG_SELF_POWERED) != 0 ? "Self Powered" : "(Bus Powered)");
    if ((attributes & USB_CONFIG_REMOTE_WAKEUP) != 0) {
        lines.Text(2, "Remote Wakeup");
    }
    char power[16];
    // bMaxPower is in 2 mA units, so 50 prints as "100mA".
    std::snprintf(power, sizeof(power), "%umA", bytes[8] * 2u);
    char line[64];
    std::snprintf(line, sizeof(line), "%-19s%6s", "MaxPower", power);
    lines.Text(1, line);
}

void DecodeInterface(Lines& lines, const UCHAR* bytes)
{
    lines.Text(1, "Interface Descriptor:");
    lines.Number(2, "bLength", bytes[0]);
    lines.Number(2, "bDescriptorType", bytes[1]);
    lines.Number(2, "bInterfaceNumber", bytes[2]);
    lines.Number(2, "bAlternateSetting", bytes[3]);
    lines.Number(2, "bNumEndpoints", bytes[4]);
    lines.Number(2, "bInterfaceClass", bytes[5], ClassName(bytes[5]));
    lines.Number(2, "bInterfaceSubClass", bytes[6], SubClassName(bytes[5], bytes[6]));
    lines.Number(2, "bInterfaceProtocol", bytes[7], ProtocolName(bytes[5], bytes[6], bytes[7]));
    lines.Number(2, "iInterface", bytes[8]);
}

void DecodeEndpoint(Lines& lines, const UCHAR* bytes)
{
    // Both tables are indexed by a two-bit field, so indexes 0 to 3 always stay within them.
    static const char* const synchronisation[] = {"None", "Asynchronous", "Adaptive", "Synchronous"};
    static const char* const usage[] = {"Data", "Feedback", "Implicit feedback Data", "(reserved)"};
    const UCHAR address = bytes[2];
    const UCHAR attributes = bytes[3];
    const USHORT maxPacket = Word(bytes + 4);
    lines.Text(2, "Endpoint Descriptor:");
    lines.Number(3, "bLength", bytes[0]);
    lines.Number(3, "bDescriptorType", bytes[1]);
    char remark[48];
    std::snprintf(remark, sizeof(remark), "EP %u %s", address & USB_ENDPOINT_ADDRESS_MASK,
                  USB_ENDPOINT_DIRECTION_IN(address) ? "IN" : "OUT");
    lines.Hex(3, "bEndpointAddress", address, 2, remark);
    lines.Number(3, "bmAttributes", attributes);
    char line[64];
    std::snprintf(line, sizeof(line), "%-25s%s", "Transfer Type", TransferTypeName(attributes));
    lines.Text(4, line);
    // Only isochronous endpoints decode the synch and usage bits; every other type shows the fixed
    // "None" and "Data". The Text call after this if/else prints the usage line for both branches.
    if ((attributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
        std::snprintf(line, sizeof(line), "%-25s%s", "Synch Type", synchronisation[(attributes >> 2) & 3]);
        lines.Text(4, line);
        std::snprintf(line, sizeof(line), "%-25s%s", "Usage Type", usage[(attributes >> 4) & 3]);
    } else {
        std::snprintf(line, sizeof(line), "%-25s%s", "Synch Type", "None");
        lines.Text(4, line);
        std::snprintf(line, sizeof(line), "%-25s%s", "Usage Type", "Data");
    }
    lines.Text(4, line);
    // USB 2.0, 9.6.6: bits 12..11 are additional transactions per micro-frame.
    std::snprintf(remark, sizeof(remark), "%ux %u bytes", ((maxPacket >> 11) & 3) + 1, maxPacket & 0x7FFu);
    lines.Hex(3, "wMaxPacketSize", maxPacket, 4, remark);
    lines.Number(3, "bInterval", bytes[6]);
}

void DecodeOther(Lines& lines, const UCHAR* bytes, int depth)
{
    std::string text = "** UNRECOGNIZED: ";
    char hex[4];
    // The caller has already checked that bLength is at least 2 and fits the set, so every byte
    // read lies inside the set. Because the text is never empty, pop_back only removes the
    // trailing space.
    for (UCHAR index = 0; index < bytes[0]; ++index) {
        std::snprintf(hex, sizeof(hex), "%02x ", bytes[index]);
        text += hex;
    }
    text.pop_back();
    lines.Text(depth, text);
}

}  // namespace

const char* TransferTypeName(UCHAR attributes)
{
    // Only the low two bits count, and the default case covers value 3.
    switch (attributes & USB_ENDPOINT_TYPE_MASK) {
    case USB_ENDPOINT_TYPE_CONTROL:
        return "Control";
    case USB_ENDPOINT_TYPE_ISOCHRONOUS:
        return "Isochronous";
    case USB_ENDPOINT_TYPE_BULK:
        return "Bulk";
    default:
        return "Interrupt";
    }
}

std::string DecodeDeviceDescriptor(std::span<const UCHAR> descriptor, int bus, int address, int indent)
{
    Lines lines(indent);
    // At least 18 bytes are needed, both in the span and in bLength, before any fixed offset is
    // read.
    if (descriptor.size() < sizeof(USB_DEVICE_DESCRIPTOR) || descriptor[0] < sizeof(USB_DEVICE_DESCRIPTOR)) {
        lines.Text(0, "** MALFORMED: a device descriptor of " + std::to_string(descriptor.size()) + " bytes");
        return lines.Result();
    }
    const UCHAR* bytes = descriptor.data();
    char head[64];
    // The "ID" pair is idVendor at offset 8 and idProduct at offset 10.
    std::snprintf(head, sizeof(head), "Bus %03d Device %03d: ID %04x:%04x", bus, address, Word(bytes + 8),
                  Word(bytes + 10));
    lines.Text(0, head);
    lines.Text(0, "Device Descriptor:");
    lines.Number(1, "bLength", bytes[0]);
    lines.Number(1, "bDescriptorType", bytes[1]);
    lines.Text(1, Padded("bcdUSB", Bcd(Word(bytes + 2))));
    lines.Number(1, "bDeviceClass", bytes[4], DeviceClassName(bytes[4]));
    lines.Number(1, "bDeviceSubClass", bytes[5]);
    lines.Number(1, "bDeviceProtocol", bytes[6]);
    lines.Number(1, "bMaxPacketSize0", bytes[7]);
    lines.Hex(1, "idVendor", Word(bytes + 8), 4);
    lines.Hex(1, "idProduct", Word(bytes + 10), 4);
    lines.Text(1, Padded("bcdDevice", Bcd(Word(bytes + 12))));
    lines.Number(1, "iManufacturer", bytes[14]);
    lines.Number(1, "iProduct", bytes[15]);
    lines.Number(1, "iSerial", bytes[16]);
    lines.Number(1, "bNumConfigurations", bytes[17]);
    return lines.Result();
}

std::string DecodeConfigurationDescriptor(std::span<const UCHAR> set, int indent)
{
    Lines lines(indent);
    std::size_t offset = 0;
    int depth = 1;  // where descriptors that belong to the last interface or endpoint go
    while (offset < set.size()) {
        const UCHAR* bytes = set.data() + offset;
        const std::size_t left = set.size() - offset;
        // With fewer than 2 bytes left, length and type become 0, and the check below reports the
        // set as malformed.
        const UCHAR length = left >= 2 ? bytes[0] : 0;
        const UCHAR type = left >= 2 ? bytes[1] : 0;
        // The minimum length keeps each decoder inside its descriptor: 9 bytes for a configuration
        // or interface, 7 for an endpoint, and 2 for anything else.
        const std::size_t needed = type == USB_CONFIGURATION_DESCRIPTOR_TYPE || type == USB_INTERFACE_DESCRIPTOR_TYPE
                                       ? 9
                                       : (type == USB_ENDPOINT_DESCRIPTOR_TYPE ? 7 : 2);
        // Since length is at least 2 whenever decoding goes on, offset always moves forward and
        // the loop ends.
        if (left < 2 || length < needed || length > left) {
            char note[128];
            std::snprintf(note, sizeof(note), "** MALFORMED: a descriptor at offset %zu does not fit the %zu bytes",
                          offset, set.size());
            lines.Text(0, note);
            break;
        }
        // A configuration descriptor is decoded only at offset 0; one found later falls through to
        // the hex dump.
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && offset == 0) {
            DecodeConfiguration(lines, bytes);
        } else if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            DecodeInterface(lines, bytes);
            depth = 2;
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            DecodeEndpoint(lines, bytes);
            depth = 3;
        } else {
            DecodeOther(lines, bytes, depth);
        }
        offset += length;
    }
    return lines.Result();
}

}  // namespace vcomsim
