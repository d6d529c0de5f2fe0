// The port's DOS name and its SERIALCOMM device-map entry: made at start
// from the device's "PortName" value, undone at removal. The COM port
// interface itself belongs to the device object's creation.
#include "vcom_routines.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr USHORT VCOM_DOS_NAME_SIZE = 256;
constexpr WCHAR VCOM_DOS_PREFIX[] = u"\\DosDevices\\";
constexpr WCHAR VCOM_PORT_NAME_VALUE[] = u"PortName";
constexpr WCHAR VCOM_SERIALCOMM_KEY[] = u"SERIALCOMM";
// The largest "PortName" value read, in bytes.
constexpr ULONG VCOM_PORT_NAME_VALUE_SIZE = 256;
constexpr ULONG VCOM_PORT_NAME_CHARS = VCOM_PORT_NAME_VALUE_SIZE / sizeof(WCHAR);

// Room in a full-information record beyond the name and the data: the
// 20-byte fixed header and the alignment of the data behind the name.
constexpr ULONG VCOM_FULL_INFORMATION_EXTRA = 24;

// The characters of a value's data up to its first NUL, or all of them when
// it holds none; the count written NUL-terminated into Name.
ULONG VcomTakePortName(PWCHAR Name, ULONG DataLength)
{
    const ULONG available = std::min(DataLength, VCOM_PORT_NAME_VALUE_SIZE) / sizeof(WCHAR);
    ULONG length = 0;
    while (length < available && Name[length] != 0) {
        ++length;
    }
    Name[length] = 0;
    return length;
}

void VcomForgetDosName(PVCOM_DEVICE_EXTENSION Extension)
{
    ExFreePoolWithTag(Extension->DosName.Buffer, VCOM_TAG_NAMES);
    Extension->DosName = UNICODE_STRING{0, 0, NULL};
}

// Reads "PortName" from the device's hardware key into Name (room for
// VCOM_PORT_NAME_CHARS characters and a NUL); its length in characters.
NTSTATUS VcomReadPortName(PVCOM_DEVICE_EXTENSION Extension, PWCHAR Name, PULONG Length)
{
    HANDLE key;
    NTSTATUS status =
        IoOpenDeviceRegistryKey(Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_READ, &key);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    ULONG dataLength = 0;
    status = VcomQueryRegistryValue(key, VCOM_PORT_NAME_VALUE, sizeof(VCOM_PORT_NAME_VALUE), Name,
                                    VCOM_PORT_NAME_VALUE_SIZE, &dataLength);
    ZwClose(key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Length = VcomTakePortName(Name, dataLength);
    return STATUS_SUCCESS;
}

// The DOS link and the device-map value for Name; on failure neither stays.
NTSTATUS VcomPublishPortName(PVCOM_DEVICE_EXTENSION Extension, PWCHAR Name, ULONG Length)
{
    NTSTATUS status = IoCreateSymbolicLink(&Extension->DosName, &Extension->InterfaceName);
    if (!NT_SUCCESS(status)) {
        // Most often another port owns this DOS name; its link stays its own.
        return status;
    }
    status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, VCOM_SERIALCOMM_KEY, Extension->InterfaceName.Buffer,
                                   REG_SZ, Name, (Length + 1) * sizeof(WCHAR));
    if (!NT_SUCCESS(status)) {
        IoDeleteSymbolicLink(&Extension->DosName);
    }
    return status;
}

}  // namespace

NTSTATUS VcomQueryRegistryValue(HANDLE Key, PCWSTR ValueName, ULONG ValueNameSize, PVOID Data, ULONG DataSize,
                                PULONG DataLength)
{
    const ULONG size = ValueNameSize + DataSize + VCOM_FULL_INFORMATION_EXTRA;
    auto* information =
        static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, size, VCOM_TAG_NAMES));
    if (information == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    ULONG resultLength = 0;
    NTSTATUS status = ZwQueryValueKey(Key, &name, KeyValueFullInformation, information, size, &resultLength);
    if (NT_SUCCESS(status)) {
        if (information->DataLength > DataSize) {
            status = STATUS_BUFFER_OVERFLOW;
        } else {
            std::memcpy(Data, reinterpret_cast<PUCHAR>(information) + information->DataOffset,
                        information->DataLength);
            if (DataLength != NULL) {
                *DataLength = information->DataLength;
            }
        }
    }
    ExFreePoolWithTag(information, VCOM_TAG_NAMES);
    return status;
}

NTSTATUS VcomCreatePortNames(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    // A start after a stop: the names of the earlier start are still there.
    // They are made again, so that a "PortName" changed in between takes
    // effect and the port never owns two DOS names.
    VcomDeletePortNames(DeviceObject);
    WCHAR name[VCOM_PORT_NAME_CHARS + 1];
    ULONG length = 0;
    NTSTATUS status = VcomReadPortName(extension, name, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // An empty name would link "\DosDevices\" itself, and one too long for
    // DosName could only be linked truncated, as another port's name.
    const ULONG prefixChars = sizeof(VCOM_DOS_PREFIX) / sizeof(WCHAR) - 1;
    if (length == 0 || (prefixChars + length + 1) * sizeof(WCHAR) > VCOM_DOS_NAME_SIZE) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, VCOM_DOS_NAME_SIZE, VCOM_TAG_NAMES));
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    extension->DosName = UNICODE_STRING{0, VCOM_DOS_NAME_SIZE, buffer};
    RtlAppendUnicodeToString(&extension->DosName, VCOM_DOS_PREFIX);
    RtlAppendUnicodeToString(&extension->DosName, name);
    status = VcomPublishPortName(extension, name, length);
    if (!NT_SUCCESS(status)) {
        // Removal undoes only what DosName says this port made.
        VcomForgetDosName(extension);
    }
    return status;
}

void VcomDeletePortNames(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (extension->DosName.Buffer == NULL) {
        return;
    }
    // Either may be gone already; nothing is left to do about that.
    IoDeleteSymbolicLink(&extension->DosName);
    VcomForgetDosName(extension);
    RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, VCOM_SERIALCOMM_KEY, extension->InterfaceName.Buffer);
}
