// Synchronous internal requests to the hub, URB submission, and the pipe
// requests built on it.
#include "udv_routines.h"

#include <cstring>

// Sends Urb to the lower device and blocks until it completes; the caller keeps the URB and frees
// it afterwards.
NTSTATUS UdvSubmitUrbSync(PDEVICE_OBJECT DeviceObject, PURB Urb)
{
    return UdvSendInternalRequest(UdvExtension(DeviceObject)->LowerDeviceObject, IOCTL_INTERNAL_USB_SUBMIT_URB, Urb);
}

// Builds an internal device-control request with no buffers, so the lower driver finds its
// argument only in Argument1 of the next stack location.
NTSTATUS UdvSendInternalRequest(PDEVICE_OBJECT TargetDevice, ULONG IoControlCode, PVOID Argument1)
{
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The I/O manager frees this request when it completes and signals the event.
    PIRP irp =
        IoBuildDeviceIoControlRequest(IoControlCode, TargetDevice, NULL, 0, NULL, 0, TRUE, &event, &ioStatus);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This must be set before the call, because the next stack location is what TargetDevice
    // reads.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Argument1;
    NTSTATUS status = IofCallDriver(TargetDevice, irp);
    // The event and status block live on this stack, so waiting on a pending request keeps them
    // valid until the I/O manager writes the final status.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    return status;
}

namespace {

// One synchronous reset or abort URB on the pipe's handle. The URB is zeroed so its unused fields
// are zero, and it is freed whatever the status.
NTSTATUS UdvPipeRequest(PDEVICE_OBJECT DeviceObject, PUDV_PIPE_CONTEXT PipeContext, USHORT Function)
{
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_PIPE_REQUEST), UDV_POOL_TAG));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(urb, 0, sizeof(_URB_PIPE_REQUEST));
    urb->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb->UrbHeader.Function = Function;
    urb->UrbPipeRequest.PipeHandle = PipeContext->PipeInformation->PipeHandle;
    const NTSTATUS status = UdvSubmitUrbSync(DeviceObject, urb);
    ExFreePoolWithTag(urb, UDV_POOL_TAG);
    return status;
}

// Aborts the pipes of the exposed interface, those with the open marker set
// or all of them.
NTSTATUS UdvAbortPipes(PDEVICE_OBJECT DeviceObject, BOOLEAN OpenOnly)
{
    PUDV_CONFIGURATION configuration = UdvExtension(DeviceObject)->Configuration;
    // Before a configuration or its interface copy exists there are no pipes, so there is nothing
    // to abort.
    if (configuration == NULL || configuration->InterfaceInformation == NULL) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // If no pipe is aborted the result stays success. Otherwise it is the status of the last abort
    // sent, and earlier failures are overwritten.
    for (ULONG index = 0; index < configuration->InterfaceInformation->NumberOfPipes; ++index) {
        PUDV_PIPE_CONTEXT pipe = &configuration->PipeContexts[index];
        if (!OpenOnly || pipe->PipeInformation->PipeFlags != UDV_PIPE_CLOSED) {
            status = UdvAbortPipe(DeviceObject, pipe);
        }
    }
    return status;
}

}  // namespace

NTSTATUS UdvResetPipe(PDEVICE_OBJECT DeviceObject, PUDV_PIPE_CONTEXT PipeContext)
{
    return UdvPipeRequest(DeviceObject, PipeContext, URB_FUNCTION_RESET_PIPE);
}

NTSTATUS UdvAbortPipe(PDEVICE_OBJECT DeviceObject, PUDV_PIPE_CONTEXT PipeContext)
{
    return UdvPipeRequest(DeviceObject, PipeContext, URB_FUNCTION_ABORT_PIPE);
}

NTSTATUS UdvAbortOpenPipes(PDEVICE_OBJECT DeviceObject)
{
    return UdvAbortPipes(DeviceObject, TRUE);
}

NTSTATUS UdvAbortAllPipes(PDEVICE_OBJECT DeviceObject)
{
    return UdvAbortPipes(DeviceObject, FALSE);
}
