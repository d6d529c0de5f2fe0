// USB request blocks: the function codes and the records a driver sends to
// the hub with IOCTL_INTERNAL_USB_SUBMIT_URB.
//
// URBs never leave the kernel, so they keep natural layouts on this host; code
// sizes them with sizeof and the size helpers below, never with byte counts
// from the 32-bit platform.
#pragma once

#include "kernel/basetypes.h"
#include "kernel/mdl.h"
#include "usb/descriptors.h"
#include "usb/usbd_interface.h"
#include "usb/usbd_status.h"

#include <cstddef>

// Function codes, in Hdr.Function.
constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr USHORT URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL = 0x0003;
constexpr USHORT URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL = 0x0004;
constexpr USHORT URB_FUNCTION_GET_FRAME_LENGTH = 0x0005;
constexpr USHORT URB_FUNCTION_SET_FRAME_LENGTH = 0x0006;
constexpr USHORT URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE = 0x000C;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_DEVICE = 0x000D;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_INTERFACE = 0x000E;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_ENDPOINT = 0x000F;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE = 0x0010;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE = 0x0011;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT = 0x0012;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_DEVICE = 0x0013;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_INTERFACE = 0x0014;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_ENDPOINT = 0x0015;
constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
constexpr USHORT URB_FUNCTION_RESET_PIPE = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
constexpr USHORT URB_FUNCTION_CLASS_OTHER = 0x001F;
constexpr USHORT URB_FUNCTION_VENDOR_OTHER = 0x0020;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_OTHER = 0x0021;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_OTHER = 0x0022;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_OTHER = 0x0023;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT = 0x0024;
constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT = 0x0025;
constexpr USHORT URB_FUNCTION_GET_CONFIGURATION = 0x0026;
constexpr USHORT URB_FUNCTION_GET_INTERFACE = 0x0027;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE = 0x0028;
constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE = 0x0029;

union URB;
using PURB = URB*;

struct _URB_HEADER {
    USHORT Length;  // bytes of the whole URB, variable parts included
    USHORT Function;
    USBD_STATUS Status;  // set by the stack when the URB completes
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// Scratch space of the host controller while it owns the URB: queue links and
// its own records. Drivers neither read nor write it.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

// Select configuration: ConfigurationDescriptor NULL returns the device to
// the unconfigured state. Interface records follow one another from
// Interface on, one per interface, each Length bytes long.
struct _URB_SELECT_CONFIGURATION {
    _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_SELECT_INTERFACE {
    _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

// Abort pipe and reset pipe.
struct _URB_PIPE_REQUEST {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    _URB_HEADER Hdr;
    ULONG FrameNumber;
};

struct _URB_FRAME_LENGTH_CONTROL {
    _URB_HEADER Hdr;
};

// Every transfer URB below starts with the same fields in the same places
// (checked at the end of this file), so the host controller queues and
// completes them alike: the pipe, flags, buffer (TransferBuffer or
// TransferBufferMDL), the chained URB and its own area. TransferBufferLength
// goes down as the bytes to move and comes back as the bytes moved. The
// requests on the default pipe carry no pipe handle and no flags from the
// driver where their function fixes the direction; those slots are Reserved.

struct _URB_CONTROL_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
};

// One packet of an isochronous transfer: where it sits in the transfer
// buffer, and on an IN transfer the bytes it received and its outcome.
struct USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;
    ULONG Length;
    USBD_STATUS Status;
};
using PUSBD_ISO_PACKET_DESCRIPTOR = USBD_ISO_PACKET_DESCRIPTOR*;

// NumberOfPackets packet records follow from IsoPacket on; GET_ISO_URB_SIZE
// gives the bytes for them.
struct _URB_ISOCH_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;  // packets that failed
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// Get and set descriptor (device, interface, endpoint).
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    _URB_HEADER Hdr;
    ULONG Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

// Get status (device, interface, endpoint, other): two bytes come back.
struct _URB_CONTROL_GET_STATUS_REQUEST {
    _URB_HEADER Hdr;
    ULONG Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    USHORT Index;
    USHORT Reserved2;
};

// Set and clear feature: no data stage.
struct _URB_CONTROL_FEATURE_REQUEST {
    _URB_HEADER Hdr;
    ULONG Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL Reserved5;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved0;
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

// Class and vendor requests to the device, an interface, an endpoint or
// "other". The function code gives type and recipient; TransferFlags the
// direction; RequestTypeReservedBits adds to the bmRequestType the stack
// builds.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    _URB_HEADER Hdr;
    ULONG Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_CONTROL_GET_CONFIGURATION_REQUEST {
    _URB_HEADER Hdr;
    ULONG Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR Reserved1[8];
};

struct _URB_CONTROL_GET_INTERFACE_REQUEST {
    _URB_HEADER Hdr;
    ULONG Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    USHORT Interface;
    USHORT Reserved2;
};

union URB {
    _URB_HEADER UrbHeader;
    _URB_SELECT_INTERFACE UrbSelectInterface;
    _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    _URB_PIPE_REQUEST UrbPipeRequest;
    _URB_FRAME_LENGTH_CONTROL UrbFrameLengthControl;
    _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
    _URB_CONTROL_TRANSFER UrbControlTransfer;
    _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
    _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    _URB_CONTROL_GET_INTERFACE_REQUEST UrbControlGetInterfaceRequest;
    _URB_CONTROL_GET_CONFIGURATION_REQUEST UrbControlGetConfigurationRequest;
};

// Bytes of a select-configuration request for `totalInterfaces` interfaces
// with `totalPipes` pipes among them. Never less than the record itself, so
// the record can be read whole even when it configures no pipe.
constexpr std::size_t GET_SELECT_CONFIGURATION_REQUEST_SIZE(std::size_t totalInterfaces, std::size_t totalPipes)
{
    const std::size_t size = offsetof(_URB_SELECT_CONFIGURATION, Interface) +
                             totalInterfaces * GET_USBD_INTERFACE_SIZE(0) +
                             totalPipes * sizeof(USBD_PIPE_INFORMATION);
    return size < sizeof(_URB_SELECT_CONFIGURATION) ? sizeof(_URB_SELECT_CONFIGURATION) : size;
}

// Bytes of a select-interface request for one interface with `totalPipes`
// pipes.
constexpr std::size_t GET_SELECT_INTERFACE_REQUEST_SIZE(std::size_t totalPipes)
{
    const std::size_t size = offsetof(_URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(totalPipes);
    return size < sizeof(_URB_SELECT_INTERFACE) ? sizeof(_URB_SELECT_INTERFACE) : size;
}

// Bytes of an isochronous URB with `numberOfPackets` packets (at least one):
// the record holds the first packet, the others follow it.
constexpr std::size_t GET_ISO_URB_SIZE(std::size_t numberOfPackets)
{
    return sizeof(_URB_ISOCH_TRANSFER) + (numberOfPackets - 1) * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
}

// The packet array must end the record, or the extra packets that
// GET_ISO_URB_SIZE makes room for would not follow IsoPacket[0].
static_assert(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) ==
              sizeof(_URB_ISOCH_TRANSFER));

namespace usbsim {

// The shared head of every transfer URB, as the host controller reads it.
template <typename Transfer>
constexpr bool SharesTransferLayout()
{
    return offsetof(Transfer, TransferBufferLength) ==
               offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength) &&
           offsetof(Transfer, TransferBuffer) == offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer) &&
           offsetof(Transfer, TransferBufferMDL) == offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferMDL) &&
           offsetof(Transfer, UrbLink) == offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, UrbLink) &&
           offsetof(Transfer, hca) == offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, hca);
}

static_assert(SharesTransferLayout<_URB_CONTROL_TRANSFER>());
static_assert(SharesTransferLayout<_URB_ISOCH_TRANSFER>());
static_assert(SharesTransferLayout<_URB_CONTROL_DESCRIPTOR_REQUEST>());
static_assert(SharesTransferLayout<_URB_CONTROL_GET_STATUS_REQUEST>());
static_assert(SharesTransferLayout<_URB_CONTROL_VENDOR_OR_CLASS_REQUEST>());
static_assert(SharesTransferLayout<_URB_CONTROL_GET_CONFIGURATION_REQUEST>());
static_assert(SharesTransferLayout<_URB_CONTROL_GET_INTERFACE_REQUEST>());
static_assert(offsetof(_URB_CONTROL_FEATURE_REQUEST, UrbLink) ==
              offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, UrbLink));
static_assert(offsetof(_URB_CONTROL_TRANSFER, TransferFlags) ==
              offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferFlags));
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferFlags) ==
              offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferFlags));
static_assert(offsetof(_URB_ISOCH_TRANSFER, PipeHandle) == offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, PipeHandle));
static_assert(offsetof(_URB_CONTROL_TRANSFER, PipeHandle) == offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, PipeHandle));

}  // namespace usbsim
