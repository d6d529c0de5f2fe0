// Descriptor sets shared by the USB library tests.
#pragma once

#include "usb/descriptor_builder.h"

#include <vector>

namespace usbtest {

// Two interfaces with two alternate settings each, a class-specific
// descriptor and a vendor filler between them:
//   interface 0 alt 0: class 2/2/1, interrupt IN 0x83
//   interface 0 alt 1: class 2/2/0, no endpoints
//   interface 1 alt 0: class 0xFF/0/0, bulk OUT 0x01, bulk IN 0x81, interrupt IN 0x82
//   interface 1 alt 1: class 0xFF/1/2, bulk OUT 0x01, bulk IN 0x81 (512 bytes)
inline std::vector<UCHAR> TwoInterfaceConfiguration()
{
    const UCHAR cdcHeader[] = {0x00, 0x10, 0x01};
    return usbsim::ConfigurationBuilder()
        .Interface(0, 0, 0x02, 0x02, 0x01)
        .Descriptor(0x24, cdcHeader)
        .Interrupt(0x83, 8, 16)
        .Interface(0, 1, 0x02, 0x02, 0x00)
        .Padding(12)
        .Interface(1, 0, 0xFF, 0x00, 0x00)
        .Bulk(0x01, 64)
        .Bulk(0x81, 64)
        .Interrupt(0x82, 8, 1)
        .Interface(1, 1, 0xFF, 0x01, 0x02)
        .Bulk(0x01, 512)
        .Bulk(0x81, 512)
        .Build();
}

}  // namespace usbtest
