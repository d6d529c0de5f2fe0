// Fill a URB for one request, as drivers build them before submitting. Each
// builder sets the header and the fields of its request and leaves every
// other field as the caller left it, so a driver that reuses a URB zeroes it
// first when it needs the rest clean.
#pragma once

#include "usb/urb.h"

// Get a descriptor from the device; `length` is the URB's size.
inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType, UCHAR descriptorIndex,
                                         USHORT languageId, PVOID transferBuffer, PMDL transferBufferMDL,
                                         ULONG transferBufferLength, PURB link)
{
    _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.Hdr.Length = length;
    request.TransferBufferLength = transferBufferLength;
    request.TransferBufferMDL = transferBufferMDL;
    request.TransferBuffer = transferBuffer;
    request.DescriptorType = descriptorType;
    request.Index = descriptorIndex;
    request.LanguageId = languageId;
    request.UrbLink = link;
}

// Select a configuration; the interface records that follow are the
// caller's (USBD_CreateConfigurationRequestEx fills them).
inline void UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor)
{
    urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.Hdr.Length = length;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configurationDescriptor;
}

// Select an alternate setting of an interface of the selected configuration.
inline void UsbBuildSelectInterfaceRequest(PURB urb, USHORT length, USBD_CONFIGURATION_HANDLE configurationHandle,
                                           UCHAR interfaceNumber, UCHAR alternateSetting)
{
    _URB_SELECT_INTERFACE& request = urb->UrbSelectInterface;
    request.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    request.Hdr.Length = length;
    request.Interface.AlternateSetting = alternateSetting;
    request.Interface.InterfaceNumber = interfaceNumber;
    request.Interface.Length = static_cast<USHORT>(length - offsetof(_URB_SELECT_INTERFACE, Interface));
    request.ConfigurationHandle = configurationHandle;
}

inline void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, PMDL transferBufferMDL,
                                                   ULONG transferBufferLength, ULONG transferFlags, PURB link)
{
    _URB_BULK_OR_INTERRUPT_TRANSFER& request = urb->UrbBulkOrInterruptTransfer;
    request.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    request.Hdr.Length = length;
    request.PipeHandle = pipeHandle;
    request.TransferBufferLength = transferBufferLength;
    request.TransferBufferMDL = transferBufferMDL;
    request.TransferBuffer = transferBuffer;
    request.TransferFlags = transferFlags;
    request.UrbLink = link;
}

// A class or vendor request: `function` is one of the URB_FUNCTION_VENDOR_*
// or URB_FUNCTION_CLASS_* codes.
inline void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                  PVOID transferBuffer, PMDL transferBufferMDL, ULONG transferBufferLength,
                                  PURB link)
{
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& vendor = urb->UrbControlVendorClassRequest;
    vendor.Hdr.Function = function;
    vendor.Hdr.Length = length;
    vendor.TransferBufferLength = transferBufferLength;
    vendor.TransferBufferMDL = transferBufferMDL;
    vendor.TransferBuffer = transferBuffer;
    vendor.RequestTypeReservedBits = reservedBits;
    vendor.Request = request;
    vendor.Value = value;
    vendor.Index = index;
    vendor.TransferFlags = transferFlags;
    vendor.UrbLink = link;
}

// Set or clear a feature: `function` is one of the URB_FUNCTION_SET_FEATURE_*
// or URB_FUNCTION_CLEAR_FEATURE_* codes.
inline void UsbBuildFeatureRequest(PURB urb, USHORT function, USHORT featureSelector, USHORT index, PURB link)
{
    _URB_CONTROL_FEATURE_REQUEST& request = urb->UrbControlFeatureRequest;
    request.Hdr.Function = function;
    request.Hdr.Length = sizeof(_URB_CONTROL_FEATURE_REQUEST);
    request.FeatureSelector = featureSelector;
    request.Index = index;
    request.UrbLink = link;
}

// Get the two status bytes of the device, an interface, an endpoint or
// "other": `function` is one of the URB_FUNCTION_GET_STATUS_FROM_* codes.
inline void UsbBuildGetStatusRequest(PURB urb, USHORT function, USHORT index, PVOID transferBuffer,
                                     PMDL transferBufferMDL, PURB link)
{
    _URB_CONTROL_GET_STATUS_REQUEST& request = urb->UrbControlGetStatusRequest;
    request.Hdr.Function = function;
    request.Hdr.Length = sizeof(_URB_CONTROL_GET_STATUS_REQUEST);
    request.TransferBufferLength = sizeof(USHORT);
    request.TransferBufferMDL = transferBufferMDL;
    request.TransferBuffer = transferBuffer;
    request.Index = index;
    request.UrbLink = link;
}
