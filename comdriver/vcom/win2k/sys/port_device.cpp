// The port's device object: creation with its COM port interface and its
// place in the stack, and deletion, which undoes both.
#include "vcom_routines.h"

#include <cstring>

namespace {

// Keeps a NUL-terminated copy of the link name in non-paged pool: it names
// the SERIALCOMM value and is the target of the DOS link.
NTSTATUS VcomKeepInterfaceName(PVCOM_DEVICE_EXTENSION Extension, PCUNICODE_STRING LinkName)
{
    const USHORT size = static_cast<USHORT>(LinkName->Length + sizeof(WCHAR));
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, size, VCOM_TAG_NAMES));
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(buffer, LinkName->Buffer, LinkName->Length);
    buffer[LinkName->Length / sizeof(WCHAR)] = 0;
    Extension->InterfaceName = UNICODE_STRING{LinkName->Length, size, buffer};
    return STATUS_SUCCESS;
}

// Registers the COM port interface and enables it at once: the port is
// reachable by its interface from AddDevice on, before it starts.
NTSTATUS VcomRegisterPortInterface(PVCOM_DEVICE_EXTENSION Extension)
{
    UNICODE_STRING linkName;
    NTSTATUS status =
        IoRegisterDeviceInterface(Extension->PhysicalDeviceObject, &GUID_DEVINTERFACE_COMPORT, NULL, &linkName);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = IoSetDeviceInterfaceState(&linkName, TRUE);
    if (NT_SUCCESS(status)) {
        status = VcomKeepInterfaceName(Extension, &linkName);
        if (!NT_SUCCESS(status)) {
            IoSetDeviceInterfaceState(&linkName, FALSE);
        }
    }
    RtlFreeUnicodeString(&linkName);
    return status;
}

// Disables the interface and frees its name; the status of disabling.
NTSTATUS VcomReleasePortInterface(PVCOM_DEVICE_EXTENSION Extension)
{
    if (Extension->InterfaceName.Buffer == NULL) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = IoSetDeviceInterfaceState(&Extension->InterfaceName, FALSE);
    ExFreePoolWithTag(Extension->InterfaceName.Buffer, VCOM_TAG_NAMES);
    Extension->InterfaceName = UNICODE_STRING{0, 0, NULL};
    return status;
}

}  // namespace

NTSTATUS VcomCreatePortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                              PDEVICE_OBJECT* DeviceObject)
{
    PDEVICE_OBJECT deviceObject;
    // No name of its own: opens reach it through the interface's link name,
    // which leads to the PDO, whose stack it tops. Exclusive: one handle.
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(VCOM_DEVICE_EXTENSION), NULL, FILE_DEVICE_SERIAL_PORT, 0,
                                     TRUE, &deviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(deviceObject);
    std::memset(extension, 0, sizeof(VCOM_DEVICE_EXTENSION));
    extension->PhysicalDeviceObject = PhysicalDeviceObject;
    status = VcomRegisterPortInterface(extension);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(deviceObject);
        return status;
    }
    extension->LowerDeviceObject = IoAttachDeviceToDeviceStack(deviceObject, PhysicalDeviceObject);
    if (extension->LowerDeviceObject == NULL) {
        VcomDeletePortDevice(deviceObject);
        return STATUS_NO_SUCH_DEVICE;
    }
    *DeviceObject = deviceObject;
    return STATUS_SUCCESS;
}

NTSTATUS VcomDeletePortDevice(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    // The names point at the interface; they go before it does.
    VcomDeletePortNames(DeviceObject);
    const NTSTATUS status = VcomReleasePortInterface(extension);
    if (extension->LowerDeviceObject != NULL) {
        IoDetachDevice(extension->LowerDeviceObject);
        extension->LowerDeviceObject = NULL;
    }
    IoDeleteDevice(DeviceObject);
    return status;
}
