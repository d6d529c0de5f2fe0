// The driver entry point, the dispatch table, the pass-through and unload.
#include "vcom_routines.h"
#include "zevvcom.h"

#include <cstring>

UNICODE_STRING VcomRegistryPath = {0, 0, NULL};
ULONG VcomDebugLevel = 0;

namespace {

// Copies the registry path NUL-terminated into paged pool; the path is read
// only at PASSIVE_LEVEL (WMI registration queries).
NTSTATUS VcomSaveRegistryPath(PCUNICODE_STRING RegistryPath)
{
    const USHORT size = static_cast<USHORT>(RegistryPath->Length + sizeof(WCHAR));
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, size, VCOM_TAG_DRIVER));
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(buffer, 0, size);
    std::memcpy(buffer, RegistryPath->Buffer, RegistryPath->Length);
    VcomRegistryPath.Buffer = buffer;
    VcomRegistryPath.Length = RegistryPath->Length;
    VcomRegistryPath.MaximumLength = size;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS VcomDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    // A fresh image starts at 0; a reload in the same process must too,
    // whatever WMI set the level to during the previous load.
    VcomDebugLevel = 0;
    const NTSTATUS status = VcomSaveRegistryPath(RegistryPath);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // What the port does not handle itself goes to the device below as it
    // came, IRP_MJ_QUERY_INFORMATION, IRP_MJ_SET_INFORMATION and
    // IRP_MJ_INTERNAL_DEVICE_CONTROL among them.
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        DriverObject->MajorFunction[major] = VcomPassThrough;
    }
    DriverObject->MajorFunction[IRP_MJ_CREATE] = VcomCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = VcomCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = VcomCleanup;
    DriverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = VcomFlushBuffers;
    DriverObject->MajorFunction[IRP_MJ_READ] = VcomReadWrite;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = VcomReadWrite;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = VcomDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = VcomPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = VcomPower;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = VcomSystemControl;
    DriverObject->DriverExtension->AddDevice = VcomAddDevice;
    DriverObject->DriverUnload = VcomUnload;
    return STATUS_SUCCESS;
}

void VcomUnload(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
    if (VcomRegistryPath.Buffer != NULL) {
        ExFreePoolWithTag(VcomRegistryPath.Buffer, VCOM_TAG_DRIVER);
    }
    VcomRegistryPath = UNICODE_STRING{0, 0, NULL};
}

NTSTATUS VcomPassThrough(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(VcomExtension(DeviceObject)->LowerDeviceObject, Irp);
}
