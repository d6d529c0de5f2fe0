// The create, cleanup and close services of the I/O manager: a path becomes a
// file object on the device it names, and the driver at the top of that
// device's stack sees IRP_MJ_CREATE, IRP_MJ_CLEANUP and IRP_MJ_CLOSE for it.
#include "sim/io_open.h"

#include "kernel/status.h"
#include "sim/iomanager.h"
#include "sim/machine.h"
#include "sim/object_names.h"
#include "sim/verifier.h"

namespace sim {
namespace {

// Windows allocates cleanup and close requests so that they cannot fail; under
// injected allocation faults they are tried again a few times.
constexpr int kTeardownAllocationTries = 16;

// The named device and everything attached above it.
template <class Visit>
void ForEachInStack(PDEVICE_OBJECT named, Visit visit)
{
    for (PDEVICE_OBJECT device = named; device != nullptr; device = device->AttachedDevice) {
        visit(device);
    }
}

// The checks the I/O manager makes before a driver sees the create.
NTSTATUS CheckDeviceAdmitsOpen(PDEVICE_OBJECT named)
{
    if ((named->Flags & DO_DEVICE_INITIALIZING) != 0 ||
        (IoGetAttachedDevice(named)->Flags & DO_DEVICE_INITIALIZING) != 0) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // An exclusive device anywhere in the stack makes the whole stack admit
    // one file object at a time, whichever of its names opened it.
    bool exclusive = false;
    int openFiles = 0;
    ForEachInStack(named, [&](PDEVICE_OBJECT device) {
        exclusive = exclusive || (device->Flags & DO_EXCLUSIVE) != 0;
        openFiles += IoManager::State(device).openFiles;
    });
    return exclusive && openFiles > 0 ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

void SetAccess(PFILE_OBJECT file, const OpenParameters& parameters)
{
    file->ReadAccess = (parameters.desiredAccess & FILE_READ_DATA) != 0 ? TRUE : FALSE;
    file->WriteAccess = (parameters.desiredAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0 ? TRUE : FALSE;
    file->SharedRead = (parameters.shareAccess & 0x1) != 0 ? TRUE : FALSE;
    file->SharedWrite = (parameters.shareAccess & 0x2) != 0 ? TRUE : FALSE;
    file->SharedDelete = (parameters.shareAccess & 0x4) != 0 ? TRUE : FALSE;
    if ((parameters.createOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0) {
        file->Flags |= FO_SYNCHRONOUS_IO;
    }
}

PIRP AllocateFileRequest(IoManager& io, CCHAR stackSize, int tries)
{
    PIRP irp = nullptr;
    for (int attempt = 0; attempt < tries && irp == nullptr; ++attempt) {
        irp = io.AllocateIrp(stackSize, IrpOwner::IoManager, nullptr);
    }
    return irp;
}

void FillCreateParameters(PIO_STACK_LOCATION location, const OpenParameters& parameters)
{
    location->Parameters.Create.SecurityContext = nullptr;
    location->Parameters.Create.Options = (parameters.disposition << 24) | (parameters.createOptions & 0x00FFFFFF);
    location->Parameters.Create.ShareAccess = parameters.shareAccess;
    location->Parameters.Create.FileAttributes = 0;
    location->Parameters.Create.EaLength = 0;
}

// One request with the file object, sent to the top of its stack; the caller
// waits here until it has ended. The I/O manager owns and frees it.
NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major, KPROCESSOR_MODE mode, ULONG flags,
                         const OpenParameters* create, int tries)
{
    Machine& machine = Machine::Current();
    IoManager& io = IoManager::Of(machine);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    PIRP irp = AllocateFileRequest(io, top->StackSize, tries);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    irp->Tail.Overlay.Thread = machine.CurrentActivity();
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->RequestorMode = mode;
    irp->Flags = flags | IRP_SYNCHRONOUS_API;
    irp->UserIosb = &ioStatus;
    irp->UserEvent = &done;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    if (create != nullptr) {
        FillCreateParameters(next, *create);
    }
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    ObDereferenceObject(top);
    return status;
}

}  // namespace

NTSTATUS OpenFileObject(std::u16string_view path, const OpenParameters& parameters, PFILE_OBJECT* file)
{
    RequireIrqlAtMost("OpenFileObject", PASSIVE_LEVEL);
    *file = nullptr;
    Machine& machine = Machine::Current();
    ResolvedPath resolved;
    NTSTATUS status = ObjectNames::Of(machine).Resolve(path, &resolved);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CheckDeviceAdmitsOpen(resolved.device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The file object counts as open from here, so a racing open of an
    // exclusive device sees it.
    IoManager& io = IoManager::Of(machine);
    PFILE_OBJECT created = io.CreateFileObject(resolved.device, resolved.remainder);
    SetAccess(created, parameters);
    status = SendFileRequest(created, IRP_MJ_CREATE, parameters.requestorMode, IRP_CREATE_OPERATION, &parameters, 1);
    if (!NT_SUCCESS(status)) {
        // A failed create is never cleaned up or closed: the driver did not take the file.
        io.DeleteFileObject(created);
        return status;
    }
    *file = created;
    return status;
}

PDEVICE_OBJECT TargetDeviceOf(PFILE_OBJECT file)
{
    return IoGetAttachedDevice(file->DeviceObject);
}

NTSTATUS CleanupFileObject(PFILE_OBJECT file)
{
    RequireIrqlAtMost("CleanupFileObject", PASSIVE_LEVEL);
    return SendFileRequest(file, IRP_MJ_CLEANUP, KernelMode, IRP_CLOSE_OPERATION, nullptr, kTeardownAllocationTries);
}

NTSTATUS CloseFileObject(PFILE_OBJECT file)
{
    RequireIrqlAtMost("CloseFileObject", PASSIVE_LEVEL);
    const NTSTATUS status =
        SendFileRequest(file, IRP_MJ_CLOSE, KernelMode, IRP_CLOSE_OPERATION, nullptr, kTeardownAllocationTries);
    IoManager::Of(Machine::Current()).DeleteFileObject(file);
    return status;
}

}  // namespace sim
