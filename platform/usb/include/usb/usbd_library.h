// The USBD library routines a function driver calls to find interfaces in a
// configuration descriptor and to build its select-configuration request.
#pragma once

#include "kernel/basetypes.h"
#include "kernel/pool.h"
#include "usb/descriptors.h"
#include "usb/urb.h"
#include "usb/usbd_interface.h"

// Pool tag of the requests the library allocates for drivers; the driver
// frees them with ExFreePool.
constexpr ULONG USBD_POOL_TAG = PoolTag("USBD");

// What this stack reports to USBD_GetUSBDIVersion.
constexpr ULONG USBD_USBDI_VERSION = 0x00000300;
constexpr ULONG USBD_SUPPORTED_USB_VERSION = 0x00000200;

// The first descriptor of `DescriptorType` at or after `StartPosition` among
// the `TotalLength` bytes at `DescriptorBuffer`, or NULL. StartPosition must
// be a descriptor boundary inside the buffer.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);

// The first interface descriptor at or after `StartPosition` within the
// configuration's wTotalLength bytes that matches every criterion, or NULL. A
// criterion of -1 matches anything.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);

// The interface with that number and alternate setting, searched from the
// start of the configuration.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                            UCHAR InterfaceNumber, UCHAR AlternateSetting);

// A select-configuration request for the interfaces of `InterfaceList` (ended
// by an entry with a NULL InterfaceDescriptor), from non-paged pool, with
// every entry's Interface pointing at its record inside the request; NULL
// when the pool has no memory.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

void USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation);
