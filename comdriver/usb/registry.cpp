// One 32-bit value of the device's hardware key.
#include "udv_routines.h"

#include <cstring>

namespace {

// The record's fixed header and the name, then room for the alignment of the
// data and the four data bytes.
constexpr ULONG UDV_REGISTRY_BUFFER_EXTRA = 28;
constexpr ULONG UDV_VALUE_NAME_CHARS = 256;

}  // namespace

NTSTATUS UdvReadRegistryDword(PDEVICE_OBJECT PhysicalDeviceObject, PCWSTR ValueName, PULONG Value)
{
    HANDLE key;
    NTSTATUS status = IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WCHAR nameBuffer[UDV_VALUE_NAME_CHARS];
    wcsncpy(nameBuffer, ValueName, UDV_VALUE_NAME_CHARS - 1);
    nameBuffer[UDV_VALUE_NAME_CHARS - 1] = 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, nameBuffer);

    const ULONG size = name.Length + UDV_REGISTRY_BUFFER_EXTRA;
    auto* information =
        static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, size, UDV_POOL_TAG));
    if (information == NULL) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroed, so that a value with fewer than four data bytes reads as those
    // bytes followed by zeros rather than as whatever the pool held.
    std::memset(information, 0, size);
    ULONG resultLength = 0;
    status = ZwQueryValueKey(key, &name, KeyValueFullInformation, information, size, &resultLength);
    if (NT_SUCCESS(status)) {
        // The first four data bytes, whatever the value's type and length.
        std::memcpy(Value, reinterpret_cast<PUCHAR>(information) + information->DataOffset, sizeof(ULONG));
    }
    ExFreePoolWithTag(information, UDV_POOL_TAG);
    ZwClose(key);
    return status;
}
