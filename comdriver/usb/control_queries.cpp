// Queries of the control interface: the configuration descriptor set, and
// the record and packet size of the pipe bound to the handle. Each answer is
// copied into the request's system buffer, which the I/O manager copies
// back to the caller.
#include "udv_routines.h"

#include <cstring>

NTSTATUS UdvGetConfigDescriptor(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUDV_CONFIGURATION configuration = UdvExtension(DeviceObject)->Configuration;
    // A stop whose deconfiguration failed leaves a started device without
    // its descriptors.
    if (configuration == NULL || configuration->ConfigurationDescriptor == NULL) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const USHORT length = configuration->ConfigurationDescriptor->wTotalLength;
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength < length) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    std::memcpy(Irp->AssociatedIrp.SystemBuffer, configuration->ConfigurationDescriptor, length);
    Irp->IoStatus.Information = length;
    return STATUS_SUCCESS;
}

NTSTATUS UdvGetPipeInfo(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PUDV_PIPE_CONTEXT pipe = UdvBoundPipe(DeviceObject, stack->FileObject);
    if (pipe == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(USBD_PIPE_INFORMATION)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    std::memcpy(Irp->AssociatedIrp.SystemBuffer, pipe->PipeInformation, sizeof(USBD_PIPE_INFORMATION));
    Irp->IoStatus.Information = sizeof(USBD_PIPE_INFORMATION);
    return STATUS_SUCCESS;
}

NTSTATUS UdvGetMaxPacketSize(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PUDV_PIPE_CONTEXT pipe = UdvBoundPipe(DeviceObject, stack->FileObject);
    if (pipe == NULL || stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG packetSize = pipe->PipeInformation->MaximumPacketSize;
    std::memcpy(Irp->AssociatedIrp.SystemBuffer, &packetSize, sizeof(packetSize));
    Irp->IoStatus.Information = sizeof(packetSize);
    return STATUS_SUCCESS;
}
