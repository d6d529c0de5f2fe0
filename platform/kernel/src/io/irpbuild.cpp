// Requests a driver builds for the device below it.
#include "kernel/irp.h"

#include "kernel/ioctl.h"

#include "kernel/mdl.h"
#include "kernel/pool.h"
#include "kernel/status.h"
#include "sim/fault_injection.h"
#include "sim/iomanager.h"
#include "sim/machine.h"
#include "sim/verifier.h"

#include <algorithm>
#include <cstring>

using sim::IoManager;
using sim::Machine;

namespace {

// This tag marks the system buffers allocated in this file. FreeBuiltRequest returns them with
// ExFreePool.
constexpr ULONG kIoManagerTag = PoolTag("IoSb");

// A locked MDL describing the caller's buffer, attached to the request.
bool AttachLockedMdl(PIRP irp, PVOID buffer, ULONG length, LOCK_OPERATION operation)
{
    // Passing irp attaches the new MDL to the request as its primary buffer, because
    // SecondaryBuffer is FALSE. A NULL MDL is the only failure reported. After that the pages are
    // probed and locked for the given operation.
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (mdl == nullptr) {
        return false;
    }
    MmProbeAndLockPages(mdl, KernelMode, operation);
    return true;
}

PVOID AllocateSystemBuffer(ULONG length)
{
    // At least one byte is requested, so a zero length still yields an allocation.
    return ExAllocatePoolWithTag(NonPagedPool, std::max<ULONG>(length, 1), kIoManagerTag);
}

void FreeBuiltRequest(PIRP irp)
{
    // Undoes a partly built request. The system buffer is freed only when IRP_DEALLOCATE_BUFFER
    // shows it was allocated here. Any attached MDL is freed next. The request then goes straight
    // back to the I/O manager through ReleaseIrp.
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0 && irp->AssociatedIrp.SystemBuffer != nullptr) {
        ExFreePool(irp->AssociatedIrp.SystemBuffer);
    }
    if (irp->MdlAddress != nullptr) {
        IoFreeMdl(irp->MdlAddress);
    }
    IoManager::Of(Machine::Current()).ReleaseIrp(irp);
}

bool SetUpDeviceControlBuffers(PIRP irp, ULONG method, PVOID input, ULONG inputLength, PVOID output,
                               ULONG outputLength)
{
    // The next location is fetched up front because only the neither-buffered-nor-direct case
    // writes to it.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    switch (method) {
    case METHOD_BUFFERED:
        // With no lengths at all, no system buffer is made. Otherwise one buffer sized to the
        // larger length carries the input in and the output back. With 16 bytes in and 64 out, it
        // is 64 bytes with the first 16 copied from input.
        if (inputLength == 0 && outputLength == 0) {
            return true;
        }
        irp->AssociatedIrp.SystemBuffer = AllocateSystemBuffer(std::max(inputLength, outputLength));
        if (irp->AssociatedIrp.SystemBuffer == nullptr) {
            return false;
        }
        if (input != nullptr && inputLength != 0) {
            std::memcpy(irp->AssociatedIrp.SystemBuffer, input, inputLength);
        }
        // IRP_INPUT_OPERATION is set only when there is output, which UserBuffer points at.
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outputLength != 0 ? IRP_INPUT_OPERATION : 0);
        irp->UserBuffer = output;
        return true;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // For direct methods the input still travels through a system buffer. The output is
        // described by a locked MDL.
        if (input != nullptr && inputLength != 0) {
            irp->AssociatedIrp.SystemBuffer = AllocateSystemBuffer(inputLength);
            if (irp->AssociatedIrp.SystemBuffer == nullptr) {
                return false;
            }
            std::memcpy(irp->AssociatedIrp.SystemBuffer, input, inputLength);
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (output != nullptr && outputLength != 0) {
            // METHOD_IN_DIRECT locks the output buffer for read access, and METHOD_OUT_DIRECT
            // locks it for write access.
            return AttachLockedMdl(irp, output, outputLength,
                                   method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        }
        return true;
    default:
        // No copy and no lock are made. The driver gets the caller's own addresses: output in
        // UserBuffer and input in Type3InputBuffer.
        irp->UserBuffer = output;
        next->Parameters.DeviceIoControl.Type3InputBuffer = input;
        return true;
    }
}

// Read, write, flush and shutdown requests: the buffer goes the way the
// target device asks for (system buffer, MDL or the caller's own address).
bool SetUpFsdBuffers(PIRP irp, ULONG majorFunction, PDEVICE_OBJECT device, PVOID buffer, ULONG length)
{
    // Only reads and writes carry a buffer. Flush and shutdown requests are left as built.
    if (majorFunction != IRP_MJ_READ && majorFunction != IRP_MJ_WRITE) {
        return true;
    }
    const bool read = majorFunction == IRP_MJ_READ;
    if ((device->Flags & DO_BUFFERED_IO) != 0) {
        irp->AssociatedIrp.SystemBuffer = AllocateSystemBuffer(length);
        if (irp->AssociatedIrp.SystemBuffer == nullptr) {
            return false;
        }
        // A read gets an uninitialised system buffer, keeps the caller's address in UserBuffer and
        // is marked as an input operation. A write copies the caller's data into the system buffer
        // now.
        if (read) {
            irp->UserBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | IRP_INPUT_OPERATION;
        } else {
            std::memcpy(irp->AssociatedIrp.SystemBuffer, buffer, length);
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        return true;
    }
    if ((device->Flags & DO_DIRECT_IO) != 0) {
        // The lock operation runs opposite to the request. A read writes into the caller's pages,
        // so they are locked for IoWriteAccess. A write only reads them.
        return AttachLockedMdl(irp, buffer, length, read ? IoWriteAccess : IoReadAccess);
    }
    // A device with neither flag set gets the caller's address unchanged.
    irp->UserBuffer = buffer;
    return true;
}

PIRP BuildFsdRequest(ULONG majorFunction, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                     PLARGE_INTEGER startingOffset, PIO_STATUS_BLOCK ioStatusBlock, sim::IrpOwner owner,
                     const void* site)
{
    // This is the shared body of both FSD builders. The owner decides whether the request is
    // recorded as the I/O manager's or the driver's. The site is the return address of the
    // builder's caller.
    Machine& machine = Machine::Current();
    // The request, its buffer and its MDL fail (if at all) at the builder's
    // caller, where the driver must cope with a NULL.
    sim::CallerSiteScope atCaller(site);
    // The request gets as many stack locations as the target device's StackSize.
    PIRP irp = IoManager::Of(machine).AllocateIrp(device->StackSize, owner, site);
    if (irp == nullptr) {
        return nullptr;
    }
    irp->Tail.Overlay.Thread = machine.CurrentActivity();
    irp->RequestorMode = KernelMode;
    irp->UserIosb = ioStatusBlock;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(majorFunction);
    if (majorFunction == IRP_MJ_READ || majorFunction == IRP_MJ_WRITE) {
        next->Parameters.Read.Length = length;
        // Parameters.Read also serves writes, as both share one layout. A NULL StartingOffset
        // becomes offset 0.
        next->Parameters.Read.ByteOffset.QuadPart = startingOffset != nullptr ? startingOffset->QuadPart : 0;
    }
    if (!SetUpFsdBuffers(irp, majorFunction, device, buffer, length)) {
        // When a buffer or MDL cannot be had, everything allocated so far is undone before NULL is
        // returned.
        FreeBuiltRequest(irp);
        return nullptr;
    }
    return irp;
}

}  // namespace

[[gnu::noinline]] PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    sim::RequireIrqlAtMost("IoBuildDeviceIoControlRequest", PASSIVE_LEVEL);
    Machine& machine = Machine::Current();
    const void* site = __builtin_return_address(0);
    sim::CallerSiteScope atCaller(site);
    // The request is recorded as the I/O manager's. Event and IoStatusBlock are stored for its
    // completion to signal and fill.
    PIRP irp = IoManager::Of(machine).AllocateIrp(DeviceObject->StackSize, sim::IrpOwner::IoManager, site);
    if (irp == nullptr) {
        return nullptr;
    }
    irp->Tail.Overlay.Thread = machine.CurrentActivity();
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // InternalDeviceIoControl picks the major function. The transfer method is taken from the
    // control code and decides how the buffers are set up.
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    if (!SetUpDeviceControlBuffers(irp, METHOD_FROM_CTL_CODE(IoControlCode), InputBuffer, InputBufferLength,
                                   OutputBuffer, OutputBufferLength)) {
        FreeBuiltRequest(irp);
        return nullptr;
    }
    return irp;
}

[[gnu::noinline]] PIRP IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                   PLARGE_INTEGER StartingOffset, PIO_STATUS_BLOCK IoStatusBlock)
{
    // The asynchronous builder may run up to DISPATCH_LEVEL. It records the request as
    // driver-owned and attaches no event.
    sim::RequireIrqlAtMost("IoBuildAsynchronousFsdRequest", DISPATCH_LEVEL);
    return BuildFsdRequest(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, IoStatusBlock,
                           sim::IrpOwner::Driver, __builtin_return_address(0));
}

[[gnu::noinline]] PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    // The synchronous builder is limited to PASSIVE_LEVEL and records the request as the I/O
    // manager's. The event is stored only once the request exists.
    sim::RequireIrqlAtMost("IoBuildSynchronousFsdRequest", PASSIVE_LEVEL);
    PIRP irp = BuildFsdRequest(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, IoStatusBlock,
                               sim::IrpOwner::IoManager, __builtin_return_address(0));
    if (irp != nullptr) {
        irp->UserEvent = Event;
    }
    return irp;
}
