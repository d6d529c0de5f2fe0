// The current read's two timers: the total time-out, which runs from the
// moment the read becomes current, and the interval time-out, which measures
// the gap since its latest bytes. Both are armed and cancelled under the
// cancel spin lock, and each DPC acts only while its timer is armed and due
// (ReadTotalDue, ReadIntervalDue in the port record).
#include "vcom_routines.h"

namespace {

constexpr LONGLONG VCOM_UNITS_PER_MS = 10000;
// The longest relative due time the port asks for, in 100-ns units: some
// fourteen thousand years, far enough below the clock's limit that adding it
// to the present cannot overflow.
constexpr LONGLONG VCOM_LONGEST_DUE_TIME = 0x3FFFFFFFFFFFFFFF;

// Whether a DPC of the timer whose due time is kept in Due speaks for the
// arming in force: armed, and due by now.
BOOLEAN VcomReadTimerIsDue(ULONGLONG Due)
{
    return Due != 0 && KeQueryInterruptTime() >= Due;
}

// Takes the current read off for its time-out, with the cancel spin lock
// held: the next queued read becomes current. NULL when the read is gone or
// its cancel routine already has it.
PIRP VcomTakeTimedOutRead(PVCOM_DEVICE_EXTENSION Extension)
{
    PIRP irp = Extension->CurrentRead;
    if (irp == NULL || irp->Cancel || IoSetCancelRoutine(irp, NULL) == NULL) {
        return NULL;
    }
    VcomStartNextRead(Extension);
    return irp;
}

void VcomCompleteTimedOutRead(PIRP Irp)
{
    // The bytes received so far stay in Information.
    Irp->IoStatus.Status = STATUS_TIMEOUT;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

}  // namespace

ULONGLONG VcomArmTimer(PKTIMER Timer, PKDPC Dpc, ULONGLONG Milliseconds)
{
    const LARGE_INTEGER due = VcomRelativeDueTime(Milliseconds);
    const ULONGLONG dueAt = KeQueryInterruptTime() + static_cast<ULONGLONG>(-due.QuadPart);
    KeSetTimer(Timer, due, Dpc);
    return dueAt;
}

LARGE_INTEGER VcomRelativeDueTime(ULONGLONG Milliseconds)
{
    LARGE_INTEGER due;
    if (Milliseconds > static_cast<ULONGLONG>(VCOM_LONGEST_DUE_TIME / VCOM_UNITS_PER_MS)) {
        due.QuadPart = -VCOM_LONGEST_DUE_TIME;
    } else {
        due.QuadPart = -static_cast<LONGLONG>(Milliseconds) * VCOM_UNITS_PER_MS;
    }
    return due;
}

void VcomStartReadTotalTimer(PVCOM_DEVICE_EXTENSION Extension)
{
    PIRP irp = Extension->CurrentRead;
    if (Extension->ReadTimeoutMode == VCOM_READ_UNTIMED || irp == NULL) {
        return;
    }
    // 32-bit factors in 64-bit arithmetic: at most 2^64 - 2^32, no overflow.
    const ULONGLONG constant = Extension->Timeouts.ReadTotalTimeoutConstant;
    ULONGLONG total = constant;
    if (Extension->ReadTimeoutMode != VCOM_READ_ANY_BYTE) {
        const ULONGLONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
        total += length * Extension->Timeouts.ReadTotalTimeoutMultiplier;
    }
    if (total != 0) {
        Extension->ReadTotalDue = VcomArmTimer(&Extension->ReadTotalTimer, &Extension->ReadTotalDpc, total);
    }
}

void VcomStartReadIntervalTimer(PVCOM_DEVICE_EXTENSION Extension)
{
    const ULONG interval = Extension->Timeouts.ReadIntervalTimeout;
    if (interval != 0 && interval != MAXULONG) {
        Extension->ReadIntervalDue =
            VcomArmTimer(&Extension->ReadIntervalTimer, &Extension->ReadIntervalDpc, interval);
    }
}

void VcomCancelReadTotalTimer(PVCOM_DEVICE_EXTENSION Extension)
{
    KeCancelTimer(&Extension->ReadTotalTimer);
    Extension->ReadTotalDue = 0;
}

void VcomCancelReadIntervalTimer(PVCOM_DEVICE_EXTENSION Extension)
{
    KeCancelTimer(&Extension->ReadIntervalTimer);
    Extension->ReadIntervalDue = 0;
}

// The total time-out of the current read. The read that becomes current
// behind it is not filled here: it takes bytes at the receive engine's next
// delivery attempt.
void VcomReadTotalTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(static_cast<PDEVICE_OBJECT>(DeferredContext));
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (!VcomReadTimerIsDue(extension->ReadTotalDue)) {
        IoReleaseCancelSpinLock(irql);
        return;
    }
    VcomCancelReadTotalTimer(extension);
    VcomCancelReadIntervalTimer(extension);
    PIRP irp = VcomTakeTimedOutRead(extension);
    IoReleaseCancelSpinLock(irql);
    if (irp != NULL) {
        VcomCompleteTimedOutRead(irp);
    }
}

// The interval time-out: no bytes for the current read for RI milliseconds
// since its latest ones. The read that becomes current behind it is filled
// after the timed-out one has completed, so that reads complete in order.
void VcomReadIntervalTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    PDEVICE_OBJECT port = static_cast<PDEVICE_OBJECT>(DeferredContext);
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(port);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (!VcomReadTimerIsDue(extension->ReadIntervalDue)) {
        IoReleaseCancelSpinLock(irql);
        return;
    }
    extension->ReadIntervalDue = 0;
    PIRP irp = VcomTakeTimedOutRead(extension);
    const BOOLEAN nextIsCurrent = extension->CurrentRead != NULL;
    IoReleaseCancelSpinLock(irql);
    if (irp != NULL) {
        VcomCompleteTimedOutRead(irp);
    }
    if (irp != NULL && nextIsCurrent) {
        VcomFillCurrentRead(port);
    }
}
