#include "usb/descriptor_walk.h"

namespace usbsim {

DescriptorRange::Iterator::Iterator(const UCHAR* base, std::size_t length, std::size_t offset)
    : base_(base), length_(length), offset_(offset)
{
    StopUnlessWhole();
}

const USB_COMMON_DESCRIPTOR* DescriptorRange::Iterator::operator*() const
{
    return reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(base_ + offset_);
}

DescriptorRange::Iterator& DescriptorRange::Iterator::operator++()
{
    offset_ += base_[offset_];
    StopUnlessWhole();
    return *this;
}

DescriptorRange::Iterator DescriptorRange::Iterator::operator++(int)
{
    Iterator previous = *this;
    ++*this;
    return previous;
}

// Turns into the end iterator unless a whole descriptor starts here. The
// length byte is read only once the two header bytes are known to be inside.
void DescriptorRange::Iterator::StopUnlessWhole()
{
    if (offset_ >= length_ || length_ - offset_ < sizeof(USB_COMMON_DESCRIPTOR) ||
        !DescriptorFits(length_, offset_, base_[offset_])) {
        offset_ = length_;
    }
}

DescriptorRange::DescriptorRange(const void* base, std::size_t length, std::size_t start)
    : base_(static_cast<const UCHAR*>(base)), length_(length), start_(start < length ? start : length)
{
}

DescriptorRange ConfigurationDescriptors(const USB_CONFIGURATION_DESCRIPTOR* configuration)
{
    return DescriptorRange(configuration, configuration->wTotalLength);
}

}  // namespace usbsim
