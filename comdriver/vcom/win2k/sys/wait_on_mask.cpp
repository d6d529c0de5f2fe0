// Wait-on-mask: the event mask, the events reported since the last
// delivery, and the one parked IOCTL_SERIAL_WAIT_ON_MASK request. EventLock
// guards WaitMask and PendingEvents (and ModemStatus, which the status chain
// changes in the same hold as it reports the lines' events); WaitOnMaskIrp
// changes only with EventLock and then the cancel spin lock held, except in
// the cancel routine, which has only the cancel spin lock the I/O manager
// passes in.
#include "vcom_routines.h"

namespace {

constexpr ULONG VCOM_EVENT_BYTES = sizeof(ULONG);

PULONG VcomEventBuffer(PIRP Irp)
{
    return static_cast<PULONG>(Irp->AssociatedIrp.SystemBuffer);
}

ULONG VcomOutputLength(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

// Completes a wait with Events as its output.
NTSTATUS VcomCompleteWait(PIRP Irp, ULONG Events, ULONG_PTR Information, CCHAR Boost)
{
    *VcomEventBuffer(Irp) = Events;
    Irp->IoStatus.Information = Information;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, Boost);
    return STATUS_SUCCESS;
}

// The two locks of every change to WaitOnMaskIrp, in their order.
struct VCOM_EVENT_LOCKS {
    KIRQL EventIrql;
    KIRQL CancelIrql;
};

void VcomAcquireEventLocks(PVCOM_DEVICE_EXTENSION Extension, VCOM_EVENT_LOCKS* Locks)
{
    KeAcquireSpinLock(&Extension->EventLock, &Locks->EventIrql);
    IoAcquireCancelSpinLock(&Locks->CancelIrql);
}

void VcomReleaseEventLocks(PVCOM_DEVICE_EXTENSION Extension, const VCOM_EVENT_LOCKS* Locks)
{
    IoReleaseCancelSpinLock(Locks->CancelIrql);
    KeReleaseSpinLock(&Extension->EventLock, Locks->EventIrql);
}

// With EventLock and the cancel spin lock held: takes the parked wait back
// unless its cancel routine already has it.
PIRP VcomTakeParkedWait(PVCOM_DEVICE_EXTENSION Extension)
{
    PIRP irp = Extension->WaitOnMaskIrp;
    if (irp == NULL || irp->Cancel || IoSetCancelRoutine(irp, NULL) == NULL) {
        return NULL;
    }
    Extension->WaitOnMaskIrp = NULL;
    return irp;
}

// Parks Irp with both locks held, and releases them.
NTSTATUS VcomParkWait(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp, const VCOM_EVENT_LOCKS* Locks)
{
    IoSetCancelRoutine(Irp, VcomWaitOnMaskCancel);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        VcomReleaseEventLocks(Extension, Locks);
        return VcomCompleteControl(Irp, STATUS_CANCELLED);
    }
    Extension->WaitOnMaskIrp = Irp;
    IoMarkIrpPending(Irp);
    VcomReleaseEventLocks(Extension, Locks);
    return STATUS_PENDING;
}

}  // namespace

NTSTATUS VcomSetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength < VCOM_EVENT_BYTES) {
        return VcomCompleteControl(Irp, STATUS_INVALID_PARAMETER);
    }
    VCOM_EVENT_LOCKS locks;
    VcomAcquireEventLocks(extension, &locks);
    extension->WaitMask = *VcomEventBuffer(Irp);
    PIRP replaced = VcomTakeParkedWait(extension);
    VcomReleaseEventLocks(extension, &locks);
    // The wait under the old mask ends with no events.
    if (replaced != NULL) {
        VcomCompleteWait(replaced, 0, VCOM_EVENT_BYTES, IO_NO_INCREMENT);
    }
    return VcomCompleteControl(Irp, STATUS_SUCCESS);
}

NTSTATUS VcomGetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (VcomOutputLength(Irp) < VCOM_EVENT_BYTES) {
        return VcomCompleteControl(Irp, STATUS_INVALID_PARAMETER);
    }
    KIRQL irql;
    KeAcquireSpinLock(&extension->EventLock, &irql);
    const ULONG mask = extension->WaitMask;
    KeReleaseSpinLock(&extension->EventLock, irql);
    return VcomCompleteWait(Irp, mask, VCOM_EVENT_BYTES, IO_NO_INCREMENT);
}

NTSTATUS VcomWaitOnMask(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (VcomOutputLength(Irp) < VCOM_EVENT_BYTES) {
        return VcomCompleteControl(Irp, STATUS_INVALID_PARAMETER);
    }
    VCOM_EVENT_LOCKS locks;
    VcomAcquireEventLocks(extension, &locks);
    if (extension->WaitMask == 0 || extension->WaitOnMaskIrp != NULL) {
        VcomReleaseEventLocks(extension, &locks);
        return VcomCompleteControl(Irp, STATUS_INVALID_PARAMETER);
    }
    const ULONG events = extension->WaitMask & extension->PendingEvents;
    if (events != 0) {
        extension->PendingEvents = 0;
        VcomReleaseEventLocks(extension, &locks);
        return VcomCompleteWait(Irp, events, VCOM_EVENT_BYTES, IO_SERIAL_INCREMENT);
    }
    return VcomParkWait(extension, Irp, &locks);
}

NTSTATUS VcomReportEvents(PDEVICE_OBJECT DeviceObject, ULONG Events)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->EventLock, &irql);
    extension->PendingEvents |= Events;
    KeReleaseSpinLock(&extension->EventLock, irql);
    return STATUS_SUCCESS;
}

void VcomSignalWaitEvents(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    VCOM_EVENT_LOCKS locks;
    VcomAcquireEventLocks(extension, &locks);
    const ULONG events = extension->WaitMask & extension->PendingEvents;
    PIRP irp = NULL;
    if (events != 0 && extension->WaitOnMaskIrp != NULL) {
        // A wait being cancelled gets no events, but they count as delivered.
        irp = VcomTakeParkedWait(extension);
        extension->PendingEvents = 0;
    }
    VcomReleaseEventLocks(extension, &locks);
    if (irp != NULL) {
        VcomCompleteWait(irp, events, VCOM_EVENT_BYTES, IO_SERIAL_INCREMENT);
    }
}

void VcomCompletePendingWait(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    VCOM_EVENT_LOCKS locks;
    VcomAcquireEventLocks(extension, &locks);
    PIRP irp = VcomTakeParkedWait(extension);
    VcomReleaseEventLocks(extension, &locks);
    // Released, not answered: the buffer says 0 but no output is returned.
    if (irp != NULL) {
        VcomCompleteWait(irp, 0, 0, IO_NO_INCREMENT);
    }
}

void VcomWaitOnMaskCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (extension->WaitOnMaskIrp == Irp) {
        extension->WaitOnMaskIrp = NULL;
    }
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    VcomCompleteControl(Irp, STATUS_CANCELLED);
}
