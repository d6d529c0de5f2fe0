// Names a driver gives its devices: symbolic links in the object namespace
// ("\DosDevices\COM5" -> "\Device\00000012") and device interfaces, the
// Plug and Play way of naming a device by a class GUID.
#pragma once

#include "kernel/basetypes.h"
#include "kernel/objects.h"
#include "kernel/unicode.h"

// Defines a GUID constant that several translation units may see:
// DEFINE_GUID(GUID_DEVINTERFACE_COMPORT, 0x86E0D1E0, 0x8089, 0x11D0, 0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73);
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// A link from SymbolicLinkName to DeviceName, which need not exist yet.
// "\DosDevices\X" and "\??\X" name the same link. STATUS_OBJECT_NAME_COLLISION
// when the name is taken.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
// STATUS_OBJECT_NAME_NOT_FOUND when there is no such link.
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);

// Registers an interface of InterfaceClassGuid on a PDO that the Plug and Play
// manager enumerated (STATUS_INVALID_DEVICE_REQUEST for any other device) and
// returns its link name, "\??\<instance path with '#' for '\'>#{guid}" with
// "\<reference>" appended when ReferenceString is given. The string comes from
// paged pool; the caller frees it with RtlFreeUnicodeString. Registering the
// same interface again returns the same name. The interface starts disabled.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
// Enables or disables a registered interface: while enabled, its link name
// opens the top of the PDO's device stack. As on Windows 2000, enabling an
// enabled interface or disabling a disabled one succeeds and changes nothing.
// STATUS_OBJECT_NAME_NOT_FOUND for a name no interface was registered under.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
