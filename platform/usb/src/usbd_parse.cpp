// USBD_ParseDescriptors and USBD_ParseConfigurationDescriptorEx: searches
// over descriptors the device sent, bounded by the length the caller or the
// configuration gives; see usb/descriptor_walk.h for what stops a walk.
#include "usb/usbd_library.h"

#include "kernel/irql.h"
#include "sim/verifier.h"
#include "usb/descriptor_walk.h"

#include <cstdint>
#include <optional>

namespace {

// Offset of `position` inside [base, base + length), if it is inside.
std::optional<std::size_t> OffsetWithin(const void* base, std::size_t length, const void* position)
{
    // Compares the addresses as integers, so a position before the buffer shows up as at < first
    // rather than as a negative offset.
    const auto first = reinterpret_cast<std::uintptr_t>(base);
    const auto at = reinterpret_cast<std::uintptr_t>(position);
    // Rejects a null base, a position before the base, and one at or past the end. With base
    // 0x1000 and length 9, position 0x1008 gives offset 8 while 0x1009 is refused. A length of 0
    // refuses every position.
    if (base == nullptr || at < first || at - first >= length) {
        return std::nullopt;
    }
    return at - first;
}

// Returns the first descriptor the range yields whose type equals type. A type outside 0 to 255
// can never equal the byte and so finds nothing.
PUSB_COMMON_DESCRIPTOR FindDescriptor(const usbsim::DescriptorRange& range, LONG type)
{
    for (const USB_COMMON_DESCRIPTOR* descriptor : range) {
        if (descriptor->bDescriptorType == type) {
            // The caller owns the buffer and may write to what it finds.
            return const_cast<PUSB_COMMON_DESCRIPTOR>(descriptor);
        }
    }
    return nullptr;
}

bool Matches(LONG criterion, UCHAR value)
{
    // -1 is the wildcard. Since a UCHAR is never negative, -1 can never be mistaken for a real
    // field value.
    return criterion == -1 || criterion == value;
}

// One LONG per interface descriptor field, each either a value that must match exactly or -1 for
// any.
struct InterfaceCriteria {
    LONG number;
    LONG alternate;
    LONG interfaceClass;
    LONG subClass;
    LONG protocol;

    bool AreMetBy(const USB_INTERFACE_DESCRIPTOR& candidate) const
    {
        return Matches(number, candidate.bInterfaceNumber) && Matches(alternate, candidate.bAlternateSetting) &&
               Matches(interfaceClass, candidate.bInterfaceClass) && Matches(subClass, candidate.bInterfaceSubClass) &&
               Matches(protocol, candidate.bInterfaceProtocol);
    }
};

PUSB_INTERFACE_DESCRIPTOR FindInterface(PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID startPosition,
                                        const InterfaceCriteria& criteria)
{
    // The walk is bounded by the configuration's own wTotalLength, not by a length from the
    // caller.
    const std::size_t length = configuration->wTotalLength;
    // startPosition must lie inside the configuration, or nothing is searched.
    const std::optional<std::size_t> start = OffsetWithin(configuration, length, startPosition);
    if (!start) {
        return nullptr;
    }
    for (const USB_COMMON_DESCRIPTOR* descriptor : usbsim::DescriptorRange(configuration, length, *start)) {
        // An interface descriptor too short to hold its fields is not read
        // as one.
        if (descriptor->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
            descriptor->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
            continue;
        }
        auto* candidate = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(descriptor);
        // Only the first descriptor meeting all five criteria is returned. Later matches are found
        // only by calling again with a start past this one.
        if (criteria.AreMetBy(*candidate)) {
            return const_cast<PUSB_INTERFACE_DESCRIPTOR>(candidate);
        }
    }
    return nullptr;
}

}  // namespace

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType)
{
    sim::RequireIrqlAtMost("USBD_ParseDescriptors", PASSIVE_LEVEL);
    const std::optional<std::size_t> start = OffsetWithin(DescriptorBuffer, TotalLength, StartPosition);
    if (!start) {
        return nullptr;
    }
    return FindDescriptor(usbsim::DescriptorRange(DescriptorBuffer, TotalLength, *start), DescriptorType);
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    sim::RequireIrqlAtMost("USBD_ParseConfigurationDescriptorEx", PASSIVE_LEVEL);
    // The braced values fill InterfaceCriteria in field order, so the argument order here must
    // follow the struct's.
    return FindInterface(ConfigurationDescriptor, StartPosition,
                         {InterfaceNumber, AlternateSetting, InterfaceClass, InterfaceSubClass, InterfaceProtocol});
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                            UCHAR InterfaceNumber, UCHAR AlternateSetting)
{
    sim::RequireIrqlAtMost("USBD_ParseConfigurationDescriptor", PASSIVE_LEVEL);
    // The search starts at the configuration descriptor itself and so covers all of it. The UCHAR
    // arguments can never be -1, so number and alternate always match exactly, while class,
    // subclass and protocol are left open.
    return FindInterface(ConfigurationDescriptor, ConfigurationDescriptor,
                         {InterfaceNumber, AlternateSetting, -1, -1, -1});
}
