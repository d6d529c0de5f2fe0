// Requests of a test's own, built and sent the way a kernel client builds
// and sends them, for any driver's tests.
#pragma once

#include "kernel/power.h"
#include "kernel/wdm.h"
#include "sim/iomanager.h"
#include "sim/machine.h"

#include <functional>
#include <numeric>
#include <vector>

namespace simtest {

struct RequestOutcome {
    NTSTATUS status;
    ULONG_PTR information;
};

// Where a test's request carries its data: a system buffer, and an MDL over
// `mdlLength` bytes at `mdlBuffer` (none when null). A kernel client chooses
// both, and they need not agree as the I/O manager would make them.
struct IrpBuffers {
    PVOID systemBuffer = nullptr;
    PVOID mdlBuffer = nullptr;
    ULONG mdlLength = 0;
};

// Fills a request before it is sent: the request itself (to set Cancel, say)
// and the stack location the target receives, after its major code and file.
using PrepareRequest = std::function<void(PIRP, PIO_STACK_LOCATION)>;

// A request of the test's own, sent the way a kernel client sends one and
// waited for later; the completions it saw are counted. It starts with
// STATUS_NOT_SUPPORTED and Information 0xDEAD, so a driver that completes it
// without filling them in shows. Not copyable: the completion routine holds
// its address.
class ClientIrp {
public:
    ClientIrp(PDEVICE_OBJECT target, UCHAR major, PFILE_OBJECT file, const IrpBuffers& buffers,
              const PrepareRequest& prepare = {})
    {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp = IoAllocateIrp(target->StackSize, FALSE);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->IoStatus.Information = 0xDEAD;
        irp->AssociatedIrp.SystemBuffer = buffers.systemBuffer;
        if (buffers.mdlBuffer != nullptr) {
            PMDL mdl = IoAllocateMdl(buffers.mdlBuffer, buffers.mdlLength, FALSE, FALSE, irp);
            MmBuildMdlForNonPagedPool(mdl);
        }
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->FileObject = file;
        if (prepare) {
            prepare(irp, next);
        }
        IoSetCompletionRoutine(irp, Completed, this, TRUE, TRUE, TRUE);
        sent = major == IRP_MJ_POWER ? PoCallDriver(target, irp) : IoCallDriver(target, irp);
    }
    ClientIrp(const ClientIrp&) = delete;
    ClientIrp& operator=(const ClientIrp&) = delete;
    ~ClientIrp()
    {
        if (sim::Machine::CurrentHalted()) {
            return;  // unwound after the verifier stopped the machine: the kernel is gone
        }
        if (irp->MdlAddress != nullptr) {
            IoFreeMdl(irp->MdlAddress);
        }
        IoFreeIrp(irp);
    }

    bool Completed() { return KeReadStateEvent(&done) != 0; }
    RequestOutcome Wait()
    {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return {irp->IoStatus.Status, irp->IoStatus.Information};
    }
    // The outcome of a request sent to be waited for at once: a request the
    // driver did not pend is complete when the call returns.
    RequestOutcome Finish()
    {
        if (sent == STATUS_PENDING) {
            return Wait();
        }
        return {irp->IoStatus.Status, irp->IoStatus.Information};
    }

    PIRP irp = nullptr;
    KEVENT done;
    int completions = 0;
    NTSTATUS sent = STATUS_PENDING;  // what IoCallDriver returned
    // The priority boost the request was last completed with.
    CCHAR priorityBoost = IO_NO_INCREMENT;
    // Virtual time since boot of its last completion.
    sim::Time completedAt = 0;

private:
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* request = static_cast<ClientIrp*>(context);
        ++request->completions;
        sim::Machine& machine = sim::Machine::Current();
        request->completedAt = machine.Now() - machine.BootTime();
        request->priorityBoost = sim::IoManager::Of(sim::Machine::Current()).Record(irp, "ClientIrp").priorityBoost;
        KeSetEvent(&request->done, 0, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
};

// The data of a request that keeps its own buffer. A request type derives
// from this first, so the buffer exists before its ClientIrp is sent.
struct RequestBuffer {
    std::vector<UCHAR> buffer;
};

// An MDL over the whole of `buffer`; none when it is empty.
inline IrpBuffers MdlOver(std::vector<UCHAR>& buffer)
{
    return IrpBuffers{nullptr, buffer.empty() ? nullptr : buffer.data(), static_cast<ULONG>(buffer.size())};
}

// Sends a request of the test's own to `target` and waits for it; the
// request's final status and Information. `prepare` fills the stack location.
inline RequestOutcome SendIrp(PDEVICE_OBJECT target, UCHAR major, PFILE_OBJECT file,
                              const std::function<void(PIO_STACK_LOCATION)>& prepare = {})
{
    PrepareRequest fill;
    if (prepare) {
        fill = [&prepare](PIRP, PIO_STACK_LOCATION location) { prepare(location); };
    }
    return ClientIrp(target, major, file, IrpBuffers{}, fill).Finish();
}

// A device-control request without buffers, as the pipe requests are.
inline RequestOutcome SendControl(PDEVICE_OBJECT target, ULONG code, PFILE_OBJECT file)
{
    return SendIrp(target, IRP_MJ_DEVICE_CONTROL, file, [code](PIO_STACK_LOCATION location) {
        location->Parameters.DeviceIoControl.IoControlCode = code;
    });
}

// A power request of the test's own (a minor code the power manager never
// builds, say), sent with `initialStatus` as a kernel client sends one, and
// waited for.
inline RequestOutcome SendPowerRequest(PDEVICE_OBJECT target, UCHAR minor, NTSTATUS initialStatus)
{
    return ClientIrp(target, IRP_MJ_POWER, nullptr, IrpBuffers{}, [&](PIRP irp, PIO_STACK_LOCATION location) {
               irp->IoStatus.Status = initialStatus;
               location->MinorFunction = minor;
           }).Finish();
}

// `count` bytes counting up from 1, so a byte out of place shows.
inline std::vector<UCHAR> Bytes(ULONG count)
{
    std::vector<UCHAR> bytes(count);
    std::iota(bytes.begin(), bytes.end(), static_cast<UCHAR>(1));
    return bytes;
}

}  // namespace simtest
