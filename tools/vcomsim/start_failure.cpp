/*
 * Builds the explanation of why a device's stack did not start. ExplainStartFailure begins with
 * the Plug and Play node's failed step. It then appends, in a fixed order, whatever three separate
 * checks find: the newest failed completion on the device's port in the bus capture, registry
 * Target* values that fit none of the interfaces in the model's first configuration, and a
 * MaximumTransferSize of zero. Each check returns nullopt when it has nothing to add.
 */
#include "start_failure.h"

#include "device_setup.h"

#include "kernel/status.h"
#include "usb/descriptor_walk.h"
#include "usb/usbd_status.h"

#include <cstdio>
#include <optional>
#include <vector>

namespace vcomsim {
namespace {

// Gives zero-padded uppercase hex with its prefix: Hex(0xFF, 2) is "0xFF" and Hex(0xC0000001, 8)
// is "0xC0000001", which fits the 16-byte buffer with room to spare.
std::string Hex(unsigned long value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*lX", digits, value);
    return text;
}

std::string StatusText(NTSTATUS status)
{
    return std::string(NtStatusName(status)) + " (" + Hex(static_cast<ULONG>(status), 8) + ")";
}

// Covers four cases: no node; no problem, where the node's state is named; a problem with a
// success status, named alone; and a failed problem with its status, such as "IRP_MN_START_DEVICE
// failed with STATUS_UNSUCCESSFUL (0xC0000001)".
std::string PnpStep(const sim::DeviceNode* node)
{
    if (node == nullptr) {
        return "the bus did not report the device";
    }
    if (node->problem.empty()) {
        return std::string("the device node is ") + sim::DeviceNodeStateName(node->state);
    }
    if (NT_SUCCESS(node->problemStatus)) {
        return node->problem;
    }
    return node->problem + " failed with " + StatusText(node->problemStatus);
}

// The last request the device failed on the bus, from the capture.
std::optional<std::string> LastFailedUrb(const DeviceConfig& device, const usbsim::BusCapture& capture)
{
    const std::vector<usbsim::CaptureRecord>& records = capture.Records();
    // Walks from the newest record back, so the first failed Complete on this port is the last
    // request the device failed.
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        if (record->port == device.port && record->event == usbsim::CaptureEvent::Complete &&
            !NT_SUCCESS(record->status)) {
            return "the device's last failed request was " + std::string(usbsim::UrbFunctionName(record->function)) +
                   " with " + UsbdStatusName(record->usbdStatus) + ", " + StatusText(record->status);
        }
    }
    return std::nullopt;
}

const RegistryValueConfig* FindDword(const DeviceConfig& device, const char* name)
{
    for (const RegistryValueConfig& value : device.registry) {
        // A value with the right name but another type is passed over, as if it were absent.
        if (value.name == name && value.type == RegistryValueConfig::Type::Dword) {
            return &value;
        }
    }
    return nullptr;
}

// The interface descriptors of the device's first configuration, as the
// device model gives them.
std::vector<USB_INTERFACE_DESCRIPTOR> DeviceInterfaces(const DeviceConfig& device)
{
    std::vector<USB_INTERFACE_DESCRIPTOR> interfaces;
    // Builds a fresh model from the config, so this reads what the device would report rather than
    // what the capture saw; with no first configuration the list is empty.
    const std::optional<std::vector<UCHAR>> block = MakeDeviceModel(device)->ConfigurationDescriptor(0);
    if (!block) {
        return interfaces;
    }
    for (const USB_COMMON_DESCRIPTOR* descriptor : usbsim::DescriptorRange(block->data(), block->size())) {
        // The length check stops a short descriptor from being copied past its end; each alternate
        // setting becomes its own entry.
        if (descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
            descriptor->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            interfaces.push_back(*reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(descriptor));
        }
    }
    return interfaces;
}

// zevusbdv selects the interfaces whose fields equal every Target* value the
// hardware key sets; a set of values that no interface has leaves it nothing.
std::optional<std::string> UnmatchedInterfaceTarget(const DeviceConfig& device)
{
    struct Target {
        const char* valueName;
        UCHAR USB_INTERFACE_DESCRIPTOR::*field;
    };
    constexpr Target kTargets[] = {
        {"TargetInterfaceClass", &USB_INTERFACE_DESCRIPTOR::bInterfaceClass},
        {"TargetInterfaceSubClass", &USB_INTERFACE_DESCRIPTOR::bInterfaceSubClass},
        {"TargetInterfaceProtocol", &USB_INTERFACE_DESCRIPTOR::bInterfaceProtocol},
        {"TargetAlternateSetting", &USB_INTERFACE_DESCRIPTOR::bAlternateSetting},
    };
    const std::vector<USB_INTERFACE_DESCRIPTOR> interfaces = DeviceInterfaces(device);
    std::string values;
    bool anyMatches = false;
    for (const USB_INTERFACE_DESCRIPTOR& interface : interfaces) {
        bool matches = true;
        for (const Target& target : kTargets) {
            const RegistryValueConfig* value = FindDword(device, target.valueName);
            // An absent Target* value does not constrain the match; a present one must equal the
            // byte, so a DWORD above 255 matches no interface.
            matches = matches && (value == nullptr || value->dword == interface.*target.field);
        }
        anyMatches = anyMatches || matches;
    }
    for (const Target& target : kTargets) {
        if (const RegistryValueConfig* value = FindDword(device, target.valueName)) {
            values += (values.empty() ? "" : ", ") + value->name + " = " + std::to_string(value->dword);
        }
    }
    // Reports nothing when some interface fits or no Target* value is set; with a value set and no
    // interfaces, the list in parentheses comes out empty.
    if (anyMatches || values.empty()) {
        return std::nullopt;
    }
    std::string found;
    for (const USB_INTERFACE_DESCRIPTOR& interface : interfaces) {
        found += std::string(found.empty() ? "" : "; ") + "interface " + std::to_string(interface.bInterfaceNumber) +
                 ": class " + Hex(interface.bInterfaceClass, 2) + ", subclass " + Hex(interface.bInterfaceSubClass, 2) +
                 ", protocol " + Hex(interface.bInterfaceProtocol, 2) + ", alternate " +
                 std::to_string(interface.bAlternateSetting);
    }
    // Entries are joined by ", ", so a comma means two or more values and the plural wording.
    const bool one = values.find(',') == std::string::npos;
    return std::string(one ? "registry value " : "registry values ") + values + (one ? " matches" : " match") +
           " none of the device's interfaces (" + found + ")";
}

std::optional<std::string> ZeroTransferSize(const DeviceConfig& device)
{
    const RegistryValueConfig* value = FindDword(device, "MaximumTransferSize");
    // Only a DWORD of exactly zero is reported; any other size, or no value, passes.
    if (value == nullptr || value->dword != 0) {
        return std::nullopt;
    }
    return std::string("registry value MaximumTransferSize = 0 leaves the pipes no room for data");
}

}  // namespace

StartFailure ExplainStartFailure(const DeviceConfig& device, const sim::DeviceNode* node,
                                 const usbsim::BusCapture& capture)
{
    StartFailure failure;
    // request and status are filled only for a node with a problem, and status only when that
    // problem's status failed.
    if (node != nullptr && !node->problem.empty()) {
        failure.request = node->problem;
        if (!NT_SUCCESS(node->problemStatus)) {
            failure.status = NtStatusName(node->problemStatus);
        }
    }
    std::string text = PnpStep(node);
    // Reasons are appended in this order, each after "; ", as in the header's example.
    for (const std::optional<std::string>& reason :
         {LastFailedUrb(device, capture), UnmatchedInterfaceTarget(device), ZeroTransferSize(device)}) {
        if (reason) {
            text += "; " + *reason;
        }
    }
    failure.reason = text;
    return failure;
}

}  // namespace vcomsim
