// One 32-bit value of the device's hardware key.
#include "vcom_routines.h"

#include <algorithm>
#include <cstring>

namespace {

// Beyond the value's name, the query buffer holds the record's fixed header
// (20 bytes) and room for the alignment of the data and a 4-byte datum: a
// longer value does not fit, its query fails and the caller's default stands.
constexpr ULONG VCOM_REGISTRY_BUFFER_EXTRA = 28;

}  // namespace

NTSTATUS VcomGetRegistryDword(PDEVICE_OBJECT PhysicalDeviceObject, PCWSTR ValueName, PULONG Value)
{
    HANDLE key;
    NTSTATUS status = IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    const ULONG size = name.Length + VCOM_REGISTRY_BUFFER_EXTRA;
    auto* information =
        static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, size, VCOM_TAG_DRIVER));
    if (information == NULL) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG resultLength = 0;
    status = ZwQueryValueKey(key, &name, KeyValueFullInformation, information, size, &resultLength);
    if (NT_SUCCESS(status)) {
        // The first four data bytes whatever the type; a shorter value is
        // zero-extended rather than completed with whatever the pool held.
        ULONG datum = 0;
        std::memcpy(&datum, reinterpret_cast<PUCHAR>(information) + information->DataOffset,
                    std::min<ULONG>(information->DataLength, sizeof(ULONG)));
        *Value = datum;
    }
    ExFreePoolWithTag(information, VCOM_TAG_DRIVER);
    ZwClose(key);
    return status;
}
