// USBD records that describe a selected configuration: handles, pipe and
// interface information, the interface list a driver hands to
// USBD_CreateConfigurationRequestEx, and the transfer flags of its URBs.
#pragma once

#include "kernel/basetypes.h"
#include "usb/descriptors.h"

#include <cstddef>

namespace usbsim {

// An opaque handle the USB stack gives out, kept to 32 bits so that
// USBD_PIPE_INFORMATION keeps its 20-byte layout on a 64-bit host; the stack
// maps the value to its own record. It behaves like the pointer it is on the
// 32-bit platform where driver code needs it to: it starts out NULL, compares
// with NULL and tests false when NULL. A zero value is never a valid handle.
template <typename Tag>
struct UsbdHandle {
    ULONG Value;

    UsbdHandle() = default;
    constexpr UsbdHandle(std::nullptr_t) : Value(0) {}
    constexpr explicit UsbdHandle(ULONG value) : Value(value) {}

    constexpr explicit operator bool() const { return Value != 0; }
    friend constexpr bool operator==(const UsbdHandle&, const UsbdHandle&) = default;
};

}  // namespace usbsim

using USBD_PIPE_HANDLE = usbsim::UsbdHandle<struct UsbdPipeHandleTag>;
using USBD_CONFIGURATION_HANDLE = usbsim::UsbdHandle<struct UsbdConfigurationHandleTag>;
using USBD_INTERFACE_HANDLE = usbsim::UsbdHandle<struct UsbdInterfaceHandleTag>;
static_assert(sizeof(USBD_PIPE_HANDLE) == 4);

enum USBD_PIPE_TYPE : ULONG {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
};

// What a pipe may carry per URB unless its driver sets another
// MaximumTransferSize before selecting the configuration.
constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;

// TransferFlags of transfer URBs.
constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 4;
constexpr ULONG USBD_DEFAULT_PIPE_TRANSFER = 8;

constexpr bool USBD_TRANSFER_DIRECTION(ULONG transferFlags)
{
    return (transferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
}

// One pipe of a selected interface. The driver sets MaximumTransferSize and
// PipeFlags before the selection; the stack fills in the rest. This record is
// returned to applications, so its layout is fixed.
struct USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};
using PUSBD_PIPE_INFORMATION = USBD_PIPE_INFORMATION*;
static_assert(sizeof(USBD_PIPE_INFORMATION) == 20);
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeType) == 4);
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8);
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeFlags) == 16);

// One interface of a select-configuration or select-interface request,
// followed in memory by its NumberOfPipes pipe records; Length covers them.
struct USBD_INTERFACE_INFORMATION {
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
};
using PUSBD_INTERFACE_INFORMATION = USBD_INTERFACE_INFORMATION*;

// Bytes of an interface record with `numEndpoints` pipes.
constexpr std::size_t GET_USBD_INTERFACE_SIZE(std::size_t numEndpoints)
{
    return offsetof(USBD_INTERFACE_INFORMATION, Pipes) + numEndpoints * sizeof(USBD_PIPE_INFORMATION);
}
static_assert(GET_USBD_INTERFACE_SIZE(1) == sizeof(USBD_INTERFACE_INFORMATION));

// One interface the driver wants configured. The list ends with an entry
// whose InterfaceDescriptor is NULL; USBD_CreateConfigurationRequestEx points
// each Interface at that interface's record inside the request it builds.
struct USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;

struct USBD_VERSION_INFORMATION {
    ULONG USBDI_Version;
    ULONG Supported_USB_Version;  // BCD, as bcdUSB
};
using PUSBD_VERSION_INFORMATION = USBD_VERSION_INFORMATION*;
