// Device-control requests built the way a kernel-mode client builds its own:
// the client chooses the buffer lengths in the stack location, the system
// buffer and the MDL, which need not agree with each other as the I/O
// manager would make them.
#pragma once

#include "udv_test_bench.h"

#include <vector>

namespace udvtest {

struct KernelControlRequest {
    ULONG code = 0;
    ULONG inputLength = 0;
    ULONG outputLength = 0;
    PVOID systemBuffer = nullptr;
    // The MDL describes mdlLength bytes at mdlBuffer; none when null.
    PVOID mdlBuffer = nullptr;
    ULONG mdlLength = 0;
};

// Sends the request to `target` with `file` in its stack location and waits.
inline RequestOutcome SendKernelControl(PDEVICE_OBJECT target, PFILE_OBJECT file, const KernelControlRequest& request)
{
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0xDEAD;
    irp->AssociatedIrp.SystemBuffer = request.systemBuffer;
    if (request.mdlBuffer != nullptr) {
        PMDL mdl = IoAllocateMdl(request.mdlBuffer, request.mdlLength, FALSE, FALSE, irp);
        MmBuildMdlForNonPagedPool(mdl);
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->FileObject = file;
    next->Parameters.DeviceIoControl.IoControlCode = request.code;
    next->Parameters.DeviceIoControl.InputBufferLength = request.inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = request.outputLength;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID context) {
            KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(target, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    const RequestOutcome outcome{irp->IoStatus.Status, irp->IoStatus.Information};
    if (irp->MdlAddress != nullptr) {
        IoFreeMdl(irp->MdlAddress);
    }
    IoFreeIrp(irp);
    return outcome;
}

}  // namespace udvtest
