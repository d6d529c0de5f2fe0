// Standard device requests (USB 2.0, 9.4) answered from a model's descriptors.
#include "usbsim/standard_device.h"

#include "usb/descriptor_builder.h"
#include "usb/descriptor_walk.h"

#include <cstring>

namespace usbsim {

namespace {

// Offsets into the raw configuration bytes; each reader first checks that the blob is longer than
// the offset, so a too-short blob reads as no attributes and no matching value.
constexpr std::size_t kAttributesOffset = offsetof(USB_CONFIGURATION_DESCRIPTOR, bmAttributes);
constexpr std::size_t kValueOffset = offsetof(USB_CONFIGURATION_DESCRIPTOR, bConfigurationValue);

// Only cuts a reply down to what the host asked for; a shorter reply is left as is. For example,
// GET_DESCRIPTOR with wLength 9 on a 32-byte configuration returns its first 9 bytes.
std::vector<UCHAR> Truncated(std::vector<UCHAR> bytes, USHORT length)
{
    if (bytes.size() > length) {
        bytes.resize(length);
    }
    return bytes;
}

// Little-endian, as USB sends it: 0x0102 becomes {0x02, 0x01}.
std::vector<UCHAR> TwoBytes(USHORT value)
{
    return {static_cast<UCHAR>(value & 0xFF), static_cast<UCHAR>(value >> 8)};
}

// True when the configuration set holds interface `number` with `alternate`.
bool HasInterface(const std::vector<UCHAR>& configuration, UCHAR number, UCHAR alternate)
{
    for (const USB_COMMON_DESCRIPTOR* descriptor : usbsim::DescriptorRange(configuration.data(), configuration.size())) {
        // Interface descriptors with bLength below the struct size are skipped, so the cast below
        // only reads complete ones.
        if (descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
            descriptor->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* interface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(descriptor);
            if (interface->bInterfaceNumber == number && interface->bAlternateSetting == alternate) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

StandardDevice::StandardDevice(Descriptors descriptors) : descriptors_(std::move(descriptors)) {}

// `index` is a position in the list, not bConfigurationValue; FindConfiguration looks
// configurations up by value.
std::optional<std::vector<UCHAR>> StandardDevice::ConfigurationDescriptor(UCHAR index) const
{
    if (index >= descriptors_.configurations.size()) {
        return std::nullopt;
    }
    return descriptors_.configurations[index];
}

// The language is ignored, so every language gets the same strings; index 0 is the list of
// language IDs.
std::optional<std::vector<UCHAR>> StandardDevice::StringDescriptor(UCHAR index, USHORT languageId) const
{
    (void)languageId;
    if (index == 0) {
        return MakeLanguageIdDescriptor(descriptors_.languages);
    }
    auto found = descriptors_.strings.find(index);
    if (found == descriptors_.strings.end()) {
        return std::nullopt;
    }
    return MakeStringDescriptor(found->second);
}

// Only the first configuration's attributes are read, whichever configuration is active.
PowerCapabilities StandardDevice::Capabilities() const
{
    const auto& configurations = descriptors_.configurations;
    const bool remoteWakeup = !configurations.empty() && configurations[0].size() > kAttributesOffset &&
                              (configurations[0][kAttributesOffset] & USB_CONFIG_REMOTE_WAKEUP) != 0;
    return PowerCapabilities::ForRemoteWakeup(remoteWakeup);
}

// An interface with no entry is at setting 0. BusReset and SetConfiguration clear the map, which
// puts every interface back at 0.
UCHAR StandardDevice::AlternateSetting(UCHAR interfaceNumber) const
{
    auto found = alternateSettings_.find(interfaceNumber);
    return found == alternateSettings_.end() ? 0 : found->second;
}

const std::vector<UCHAR>* StandardDevice::FindConfiguration(UCHAR value) const
{
    for (const auto& configuration : descriptors_.configurations) {
        if (configuration.size() > kValueOffset && configuration[kValueOffset] == value) {
            return &configuration;
        }
    }
    return nullptr;
}

// configuration_ 0 means unconfigured. SetConfiguration stores a nonzero value only after
// FindConfiguration has found it.
const std::vector<UCHAR>* StandardDevice::ActiveConfiguration() const
{
    return configuration_ == 0 ? nullptr : FindConfiguration(configuration_);
}

// The checks run from least to most set up. For example, after BusReset and then SET_ADDRESS 5
// with no configuration, this returns Address.
DeviceState StandardDevice::State() const
{
    if (!IsAttached()) {
        return DeviceState::Attached;
    }
    if (!reset_) {
        return DeviceState::Powered;
    }
    if (address_ == 0) {
        return DeviceState::Default;
    }
    return configuration_ == 0 ? DeviceState::Address : DeviceState::Configured;
}

// Unplugged, the device loses its power: plugged in again, it answers
// nothing until the hub has reset it, which clears the rest of its state.
void StandardDevice::Detached()
{
    reset_ = false;
    DeviceModel::Detached();
}

// Remote wake-up is disabled here too, so after a port reset the hub must set it again for a
// wait-wake it still holds.
void StandardDevice::BusReset()
{
    reset_ = true;
    address_ = 0;
    configuration_ = 0;
    alternateSettings_.clear();
    remoteWakeupEnabled_ = false;
    halted_.clear();
}

ControlReply StandardDevice::Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR> outData)
{
    // Only standard replies are cut to wLength; class and vendor replies go back as the handler
    // built them.
    if (BmRequestType(setup.bmRequestType) == BMREQUEST_STANDARD) {
        ControlReply reply = StandardRequest(setup);
        reply.data = Truncated(std::move(reply.data), setup.wLength);
        return reply;
    }
    return ClassOrVendorRequest(setup, outData);
}

ControlReply StandardDevice::ClassOrVendorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET&, std::span<const UCHAR>)
{
    // Here every class or vendor request stalls.
    return ControlReply::Stall();
}

ControlReply StandardDevice::StandardRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup)
{
    // The low byte of wValue carries the address, configuration value or alternate setting,
    // depending on the request.
    const UCHAR low = static_cast<UCHAR>(setup.wValue & 0xFF);
    switch (setup.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR:
        return GetDescriptor(setup);
    case USB_REQUEST_GET_STATUS:
        return GetStatus(setup);
    case USB_REQUEST_SET_FEATURE:
        return SetOrClearFeature(setup, true);
    case USB_REQUEST_CLEAR_FEATURE:
        return SetOrClearFeature(setup, false);
    case USB_REQUEST_SET_ADDRESS:
        // Masked to 7 bits, so wValue 0x0085 gives address 5. It takes effect at once, and State
        // then reports Address.
        address_ = static_cast<UCHAR>(low & 0x7F);
        return ControlReply::Ack();
    case USB_REQUEST_SET_CONFIGURATION:
        return SetConfiguration(low);
    case USB_REQUEST_GET_CONFIGURATION:
        // One byte, which is 0 while unconfigured.
        return ControlReply::Ack({configuration_});
    case USB_REQUEST_SET_INTERFACE:
        return SetInterface(static_cast<UCHAR>(setup.wIndex & 0xFF), low);
    case USB_REQUEST_GET_INTERFACE:
        // Stalls while unconfigured; otherwise it answers even for an interface number that is not
        // in the configuration, with 0.
        if (configuration_ == 0) {
            return ControlReply::Stall();
        }
        return ControlReply::Ack({AlternateSetting(static_cast<UCHAR>(setup.wIndex & 0xFF))});
    default:
        return ControlReply::Stall();
    }
}

ControlReply StandardDevice::GetDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const
{
    // wValue holds the type in the high byte and the index in the low byte, so 0x0200 asks for
    // configuration index 0. Any other type leaves `bytes` empty and stalls.
    const UCHAR type = static_cast<UCHAR>(setup.wValue >> 8);
    const UCHAR index = static_cast<UCHAR>(setup.wValue & 0xFF);
    std::optional<std::vector<UCHAR>> bytes;
    if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
        const USB_DEVICE_DESCRIPTOR device = DeviceDescriptor();
        bytes.emplace(sizeof(device));
        std::memcpy(bytes->data(), &device, sizeof(device));
    } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        bytes = ConfigurationDescriptor(index);
    } else if (type == USB_STRING_DESCRIPTOR_TYPE) {
        bytes = StringDescriptor(index, setup.wIndex);
    }
    if (!bytes) {
        return ControlReply::Stall();
    }
    return ControlReply::Ack(std::move(*bytes));
}

ControlReply StandardDevice::GetStatus(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const
{
    switch (BmRequestRecipient(setup.bmRequestType)) {
    case BMREQUEST_TO_DEVICE: {
        // While unconfigured, the self-powered bit comes from the first configuration; with no
        // configurations at all, it is 0.
        const std::vector<UCHAR>* configuration = ActiveConfiguration();
        if (configuration == nullptr && !descriptors_.configurations.empty()) {
            configuration = &descriptors_.configurations[0];
        }
        const bool selfPowered = configuration != nullptr && configuration->size() > kAttributesOffset &&
                                 ((*configuration)[kAttributesOffset] & USB_CONFIG_SELF_POWERED) != 0;
        USHORT status = selfPowered ? USB_GETSTATUS_SELF_POWERED : 0;
        if (remoteWakeupEnabled_) {
            status |= USB_GETSTATUS_REMOTE_WAKEUP_ENABLED;
        }
        return ControlReply::Ack(TwoBytes(status));
    }
    case BMREQUEST_TO_INTERFACE:
        return ControlReply::Ack(TwoBytes(0));
    case BMREQUEST_TO_ENDPOINT:
        // Reports 1 when the low byte of wIndex, the endpoint address with its direction bit, is
        // in halted_.
        return ControlReply::Ack(TwoBytes(IsHalted(static_cast<UCHAR>(setup.wIndex & 0xFF)) ? 1 : 0));
    default:
        return ControlReply::Stall();
    }
}

ControlReply StandardDevice::SetOrClearFeature(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, bool set)
{
    const UCHAR recipient = BmRequestRecipient(setup.bmRequestType);
    // Remote wake-up is accepted only with the device as recipient; the same feature sent to an
    // interface falls through and stalls.
    if (recipient == BMREQUEST_TO_DEVICE && setup.wValue == USB_FEATURE_REMOTE_WAKEUP) {
        remoteWakeupEnabled_ = set;
        return ControlReply::Ack();
    }
    if (recipient == BMREQUEST_TO_ENDPOINT && setup.wValue == USB_FEATURE_ENDPOINT_STALL) {
        const UCHAR endpoint = static_cast<UCHAR>(setup.wIndex & 0xFF);
        if (set) {
            // A clear calls HaltCleared even when the endpoint was not halted.
            halted_.insert(endpoint);
        } else {
            halted_.erase(endpoint);
            HaltCleared(endpoint);
        }
        return ControlReply::Ack();
    }
    return ControlReply::Stall();
}

ControlReply StandardDevice::SetConfiguration(UCHAR value)
{
    // Value 0 is always accepted and returns the device to its Address state; a nonzero value must
    // match some configuration's bConfigurationValue.
    if (value != 0 && FindConfiguration(value) == nullptr) {
        return ControlReply::Stall();
    }
    configuration_ = value;
    // A new configuration, or the same one again, puts every interface back at setting 0 and
    // clears every halt before ConfigurationChanged runs.
    alternateSettings_.clear();
    halted_.clear();
    ConfigurationChanged(value);
    return ControlReply::Ack();
}

ControlReply StandardDevice::SetInterface(UCHAR interfaceNumber, UCHAR alternateSetting)
{
    const std::vector<UCHAR>* configuration = ActiveConfiguration();
    // The pair must exist in the active configuration. Setting 0 is stored as an explicit entry,
    // which reads the same as having none.
    if (configuration == nullptr || !HasInterface(*configuration, interfaceNumber, alternateSetting)) {
        return ControlReply::Stall();
    }
    alternateSettings_[interfaceNumber] = alternateSetting;
    AlternateSettingChanged(interfaceNumber, alternateSetting);
    return ControlReply::Ack();
}

}  // namespace usbsim
