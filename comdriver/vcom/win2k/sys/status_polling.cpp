// Control-line status polling: one one-byte read on the status pipe or one
// armed timer at a time, like the receive engine's chain. Each status byte
// becomes ModemStatus, and every input line that changed is reported as a
// serial event, on both edges. Only one link of the chain runs at a time,
// so StatusByte needs no lock.
#include "vcom_routines.h"

namespace {

// Each line of the status byte (bits 0 to 3; the upper bits carry
// nothing), its ModemStatus bit and the event a change of it raises.
struct VCOM_STATUS_LINE {
    UCHAR StatusBit;
    ULONG ModemStatusBit;
    ULONG Event;
};
constexpr VCOM_STATUS_LINE VcomStatusLines[] = {
    {0x01, SERIAL_MSR_CTS, SERIAL_EV_CTS},
    {0x02, SERIAL_MSR_DSR, SERIAL_EV_DSR},
    {0x04, SERIAL_MSR_DCD, SERIAL_EV_RLSD},
    {0x08, SERIAL_MSR_RI, SERIAL_EV_RING},
};
// What a port without a status pipe reports: CTS, DSR and DCD on.
constexpr UCHAR VCOM_STATUS_ALWAYS_READY = 0x07;

// Between looks while the stop waits for the chain to end.
constexpr ULONG VCOM_STATUS_STOP_SLICE_MS = 10;

NTSTATUS VcomStatusReadComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

NTSTATUS VcomSubmitStatusRead(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    return VcomSubmitPipeRead(DeviceObject, &extension->StatusByte, 1, &extension->StatusPipe,
                              VcomStatusReadComplete, &extension->StatusStoppedEvent);
}

// The events of the lines that differ between two ModemStatus values.
ULONG VcomLineEvents(ULONG Old, ULONG New)
{
    ULONG events = 0;
    for (const VCOM_STATUS_LINE& line : VcomStatusLines) {
        events |= ((Old ^ New) & line.ModemStatusBit) != 0 ? line.Event : 0;
    }
    return events;
}

// The next link: a read now, or the timer.
NTSTATUS VcomScheduleStatusRead(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (extension->CtlPollPeriod < 0) {
        return STATUS_SUCCESS;
    }
    if (extension->StatusStopped) {
        KeSetEvent(&extension->StatusStoppedEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_CANCELLED;
    }
    if (extension->Removed || extension->SurpriseRemoved) {
        KeSetEvent(&extension->StatusStoppedEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_DELETE_PENDING;
    }
    if (extension->CtlPollPeriod == 0) {
        return VcomSubmitStatusRead(DeviceObject);
    }
    KeSetTimer(&extension->StatusPollTimer, VcomRelativeDueTime(static_cast<ULONG>(extension->CtlPollPeriod)),
               &extension->StatusPollDpc);
    return STATUS_SUCCESS;
}

NTSTATUS VcomStatusReadComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);  // none: the port allocated the request itself
    PDEVICE_OBJECT port = static_cast<PDEVICE_OBJECT>(Context);
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(port);
    const NTSTATUS status = Irp->IoStatus.Status;
    const ULONG_PTR length = Irp->IoStatus.Information;
    VcomFreePipeRead(Irp);
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED) {
        // A device error ends the chain; ModemStatus keeps its last value.
        KeSetEvent(&extension->StatusStoppedEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (length != 0) {
        // The lines and their events change in one hold of EventLock, which
        // the modem-status query takes too: a program that has read the new
        // lines finds their events reported, never told of them afterwards
        // by a wait it started once it had read them.
        KIRQL irql;
        KeAcquireSpinLock(&extension->EventLock, &irql);
        const ULONG old = extension->ModemStatus;
        const ULONG now = VcomStatusToModemStatus(extension->StatusByte);
        extension->ModemStatus = now;
        extension->PendingEvents |= VcomLineEvents(old, now);
        KeReleaseSpinLock(&extension->EventLock, irql);
        VcomSignalWaitEvents(port);
    }
    VcomScheduleStatusRead(port);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

ULONG VcomStatusToModemStatus(UCHAR StatusByte)
{
    ULONG status = 0;
    for (const VCOM_STATUS_LINE& line : VcomStatusLines) {
        status |= (StatusByte & line.StatusBit) != 0 ? line.ModemStatusBit : 0;
    }
    return status;
}

NTSTATUS VcomReadInitialStatus(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (extension->CtlPollPeriod < 0) {
        extension->StatusByte = VCOM_STATUS_ALWAYS_READY;
        extension->ModemStatus = VcomStatusToModemStatus(VCOM_STATUS_ALWAYS_READY);
        return STATUS_SUCCESS;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus;
    LARGE_INTEGER offset;
    offset.QuadPart = 0;
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, extension->LowerDeviceObject, &extension->StatusByte, 1,
                                            &offset, &event, &ioStatus);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->FileObject = &extension->StatusPipe.FileObject;
    const NTSTATUS status = VcomCallAndWait(extension->LowerDeviceObject, irp, &event, &ioStatus);
    // The first value raises no events: there is nothing to compare it with.
    if (NT_SUCCESS(status)) {
        extension->ModemStatus = VcomStatusToModemStatus(extension->StatusByte);
    }
    return status;
}

NTSTATUS VcomStartStatusPolling(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (!extension->StatusStopped) {
        return STATUS_SUCCESS;
    }
    if (extension->PowerState == VcomPowerDown) {
        return STATUS_POWER_STATE_INVALID;
    }
    KeClearEvent(&extension->StatusStoppedEvent);
    extension->StatusStopped = FALSE;
    if (extension->CtlPollPeriod < 0) {
        // There is no chain to run.
        KeSetEvent(&extension->StatusStoppedEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_SUCCESS;
    }
    return VcomScheduleStatusRead(DeviceObject);
}

NTSTATUS VcomStopStatusPolling(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (extension->CtlPollPeriod < 0 || extension->StatusStopped) {
        return STATUS_SUCCESS;
    }
    extension->StatusStopped = TRUE;
    // A link past its look at StatusStopped can still send a read after the
    // abort; the device answers a status read only when a line changes, so
    // that read would stay outstanding. The abort is repeated until the
    // chain has ended.
    LARGE_INTEGER slice = VcomRelativeDueTime(VCOM_STATUS_STOP_SLICE_MS);
    NTSTATUS status;
    do {
        VcomAbortPipe(DeviceObject, &extension->StatusPipe.FileObject);
        status = KeWaitForSingleObject(&extension->StatusStoppedEvent, Executive, KernelMode, FALSE, &slice);
    } while (status == STATUS_TIMEOUT);
    VcomResetPipe(DeviceObject, &extension->StatusPipe.FileObject);
    return status;
}

// The timer link of the status chain.
void VcomStatusPollDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    PDEVICE_OBJECT port = static_cast<PDEVICE_OBJECT>(DeferredContext);
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(port);
    if (extension->StatusStopped || extension->Removed || extension->SurpriseRemoved) {
        KeSetEvent(&extension->StatusStoppedEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    VcomSubmitStatusRead(port);
}
