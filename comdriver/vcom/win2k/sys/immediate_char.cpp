// The immediate character: one byte sent ahead of the data as a transfer of
// its own beside the transmit engine's, the application's request itself
// passed down as a write to the transmit pipe. One may be in flight at a
// time; CommStatus.WaitForImmediate says whether one is.
#include "vcom_routines.h"
#include "zevusb_ioctl.h"

namespace {

// The request completes to its sender with the status and byte count the
// USB driver gave it. The events go out after StatusLock is released: the
// wait they may complete must not be completed under a lock.
NTSTATUS VcomImmediateCharComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->StatusLock, &irql);
    extension->CommStatus.WaitForImmediate = FALSE;
    KeReleaseSpinLock(&extension->StatusLock, irql);
    const LONG left =
        InterlockedDecrement(reinterpret_cast<LONG volatile*>(&extension->CommStatus.AmountInOutQueue));
    if (left == 0) {
        VcomReportEvents(DeviceObject, SERIAL_EV_TXEMPTY);
        VcomSignalWaitEvents(DeviceObject);
    }
    return Irp->IoStatus.Status;
}

// TRUE when this request may send the character: none is in flight.
BOOLEAN VcomClaimImmediate(PVCOM_DEVICE_EXTENSION Extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->StatusLock, &irql);
    const BOOLEAN free = !Extension->CommStatus.WaitForImmediate;
    Extension->CommStatus.WaitForImmediate = TRUE;
    KeReleaseSpinLock(&Extension->StatusLock, irql);
    return free;
}

}  // namespace

NTSTATUS VcomImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    UCHAR character;
    if (!VcomTakeInput(Irp, &character, sizeof(character)) || !VcomClaimImmediate(extension)) {
        return VcomCompleteControl(Irp, STATUS_INVALID_PARAMETER);
    }
    IoMarkIrpPending(Irp);
    // The system buffer still holds the character: the USB driver sends it
    // from there.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_ZEVUSB_WRITE_PIPE;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(character);
    next->Parameters.DeviceIoControl.OutputBufferLength = 0;
    next->FileObject = &extension->TxPipe.FileObject;
    InterlockedIncrement(reinterpret_cast<LONG volatile*>(&extension->CommStatus.AmountInOutQueue));
    IoSetCompletionRoutine(Irp, VcomImmediateCharComplete, NULL, TRUE, TRUE, TRUE);
    // The USB driver owns the request until the completion routine runs.
    IoCallDriver(extension->LowerDeviceObject, Irp);
    return STATUS_PENDING;
}
