// A bounded walk over a block of descriptors, such as the wTotalLength bytes
// of a configuration. Descriptors come from the device, so nothing in them is
// trusted: the walk hands out only descriptors that lie wholly inside the
// block and stops at the first one that does not (bLength below 2, which
// would not advance, or running past the end).
#pragma once

#include "kernel/basetypes.h"
#include "usb/descriptors.h"

#include <cstddef>
#include <iterator>

namespace usbsim {

class DescriptorRange {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = const USB_COMMON_DESCRIPTOR*;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = const USB_COMMON_DESCRIPTOR*;

        Iterator() = default;
        Iterator(const UCHAR* base, std::size_t length, std::size_t offset);

        const USB_COMMON_DESCRIPTOR* operator*() const;
        Iterator& operator++();
        Iterator operator++(int);
        bool operator==(const Iterator& other) const { return offset_ == other.offset_; }

        // Offset of the current descriptor from the start of the block.
        std::size_t Offset() const { return offset_; }

    private:
        void StopUnlessWhole();

        const UCHAR* base_ = nullptr;
        std::size_t length_ = 0;
        std::size_t offset_ = 0;
    };

    // The descriptors of [base, base + length) from `start` bytes in, which
    // must be a descriptor boundary.
    DescriptorRange(const void* base, std::size_t length, std::size_t start = 0);

    Iterator begin() const { return Iterator(base_, length_, start_); }
    Iterator end() const { return Iterator(base_, length_, length_); }

private:
    const UCHAR* base_;
    std::size_t length_;
    std::size_t start_;
};

// True when a descriptor of `bLength` bytes at `offset` lies wholly inside a
// block of `length` bytes and can be stepped over.
constexpr bool DescriptorFits(std::size_t length, std::size_t offset, UCHAR bLength)
{
    return bLength >= sizeof(USB_COMMON_DESCRIPTOR) && offset <= length && bLength <= length - offset;
}

// The descriptors of a configuration: its own, then everything up to
// wTotalLength.
DescriptorRange ConfigurationDescriptors(const USB_CONFIGURATION_DESCRIPTOR* configuration);

}  // namespace usbsim
