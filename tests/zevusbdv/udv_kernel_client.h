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
    const IrpBuffers buffers{request.systemBuffer, request.mdlBuffer, request.mdlLength};
    return ClientIrp(target, IRP_MJ_DEVICE_CONTROL, file, buffers, [&request](PIRP, PIO_STACK_LOCATION next) {
               next->Parameters.DeviceIoControl.IoControlCode = request.code;
               next->Parameters.DeviceIoControl.InputBufferLength = request.inputLength;
               next->Parameters.DeviceIoControl.OutputBufferLength = request.outputLength;
           })
        .Finish();
}

}  // namespace udvtest
