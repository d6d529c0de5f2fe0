// The port name as the MSSerial_PortName block reports it: the device's
// "PortName" value, read anew for every query so that a renamed port reports
// its new name without being restarted.
#include "vcom_routines.h"

#include <cstring>

namespace {

// The fixed header of KEY_VALUE_FULL_INFORMATION and room to align the data
// after the name.
constexpr ULONG VCOM_VALUE_INFORMATION_EXTRA = 24;

// Copies the value's data into Buffer (Size bytes); data longer than Buffer
// is refused with STATUS_BUFFER_OVERFLOW and nothing is copied.
NTSTATUS VcomQueryPortNameValue(HANDLE Key, PUNICODE_STRING Name, PVOID Buffer, ULONG Size)
{
    const ULONG querySize = Name->Length + sizeof(WCHAR) + Size + VCOM_VALUE_INFORMATION_EXTRA;
    auto* information =
        static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, querySize, VCOM_TAG_WMI));
    if (information == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG resultLength = 0;
    NTSTATUS status = ZwQueryValueKey(Key, Name, KeyValueFullInformation, information, querySize, &resultLength);
    if (NT_SUCCESS(status)) {
        if (information->DataLength > Size) {
            status = STATUS_BUFFER_OVERFLOW;
        } else {
            std::memcpy(Buffer, reinterpret_cast<PUCHAR>(information) + information->DataOffset,
                        information->DataLength);
        }
    }
    ExFreePoolWithTag(information, VCOM_TAG_WMI);
    return status;
}

}  // namespace

NTSTATUS VcomReadPortName(PVCOM_DEVICE_EXTENSION Extension, PWCHAR Buffer, ULONG BufferChars)
{
    HANDLE key;
    NTSTATUS status =
        IoOpenDeviceRegistryKey(Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_READ, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Zeroed first: a value stored without its NUL still ends in one when it
    // is shorter than the buffer.
    std::memset(Buffer, 0, BufferChars * sizeof(WCHAR));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"PortName");
    status = VcomQueryPortNameValue(key, &name, Buffer, BufferChars * sizeof(WCHAR));
    ZwClose(key);
    return status;
}
