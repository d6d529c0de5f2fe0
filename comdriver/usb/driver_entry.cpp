// The driver entry point, the dispatch table and its entry wrappers.
#include "udv_routines.h"
#include "zevusbdv.h"

NTSTATUS UdvDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);
    // Every other slot keeps the I/O manager's default, which refuses the
    // request with STATUS_INVALID_DEVICE_REQUEST (IRP_MJ_CLEANUP among them).
    DriverObject->MajorFunction[IRP_MJ_CREATE] = UdvDispatchCreate;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = UdvDispatchClose;
    DriverObject->MajorFunction[IRP_MJ_READ] = UdvDispatchRead;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = UdvDispatchWrite;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = UdvDispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = UdvPnpEntry;
    DriverObject->MajorFunction[IRP_MJ_POWER] = UdvPowerEntry;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = UdvDispatchPassThrough;
    DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = UdvDispatchPassThrough;
    DriverObject->DriverExtension->AddDevice = UdvAddDevice;
    DriverObject->DriverUnload = UdvUnload;
    return STATUS_SUCCESS;
}

void UdvUnload(PDRIVER_OBJECT DriverObject)
{
    // Every device is gone by now and the driver holds nothing global.
    UNREFERENCED_PARAMETER(DriverObject);
}

// The wrappers below take the reference that the handler, or the completion
// of the request, releases again.

NTSTATUS UdvDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UdvIoIncrement(DeviceObject);
    return UdvDispatchCreateClose(DeviceObject, Irp, TRUE);
}

NTSTATUS UdvDispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UdvIoIncrement(DeviceObject);
    return UdvDispatchCreateClose(DeviceObject, Irp, FALSE);
}

NTSTATUS UdvDispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UdvIoIncrement(DeviceObject);
    return UdvReadWrite(DeviceObject, Irp, TRUE);
}

NTSTATUS UdvDispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UdvIoIncrement(DeviceObject);
    return UdvReadWrite(DeviceObject, Irp, FALSE);
}

// Device control is the one entry whose reference the wrapper itself
// releases; a handler that passes a request down asynchronously takes one
// more for its completion.
NTSTATUS UdvDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UdvIoIncrement(DeviceObject);
    const NTSTATUS status = UdvDeviceControl(DeviceObject, Irp);
    UdvIoDecrement(DeviceObject);
    return status;
}

NTSTATUS UdvPnpEntry(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UdvIoIncrement(DeviceObject);
    return UdvDispatchPnp(DeviceObject, Irp);
}

NTSTATUS UdvPowerEntry(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UdvIoIncrement(DeviceObject);
    return UdvDispatchPower(DeviceObject, Irp);
}

NTSTATUS UdvDispatchPassThrough(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IofCallDriver(UdvExtension(DeviceObject)->LowerDeviceObject, Irp);
}

NTSTATUS UdvCompleteRequest(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}
