// Wait-wake: one IRP_MN_WAIT_WAKE request of this driver stays below while
// the configuration announces remote wake-up; when the device wakes the
// system, it is brought back to D0 and the request is made again.
//
// The request is shared by three parties: its dispatch path, its completion
// routine and the disarm routine. They meet through atomic exchanges on
// WaitWakeIrp (whoever takes the request out of it decides), WaitWakeDisarmed
// (a disarm that comes before the request) and WaitWakeCompletionGate
// (which of the completion routine and the disarm routine completes a
// request the disarm routine took); exactly one of them completes a
// cancelled request.
//
// The requests hold no reference: the wait-wake request stays below for as
// long as the device sleeps, and a power-down waits for references to drain.
// WaitWakeActivity counts them instead, from the moment they are asked for
// until their callbacks have returned, so that a start and a removal can
// wait until none is left.
#include "udv_routines.h"

namespace {

// How long UdvEndWaitWake waits before it disarms again.
constexpr LONGLONG UDV_WAIT_WAKE_RETRY_MS = 10;

void UdvBeginWaitWakeActivity(PUDV_DEVICE_EXTENSION Extension)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Extension->IoCountLock, &oldIrql);
    if (InterlockedIncrement(&Extension->WaitWakeActivity) == 1) {
        KeClearEvent(&Extension->WaitWakeIdle);
    }
    KeReleaseSpinLock(&Extension->IoCountLock, oldIrql);
}

// The last thing a callback does: once idle, a removal may delete the device.
void UdvEndWaitWakeActivity(PUDV_DEVICE_EXTENSION Extension)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Extension->IoCountLock, &oldIrql);
    if (InterlockedDecrement(&Extension->WaitWakeActivity) == 0) {
        KeSetEvent(&Extension->WaitWakeIdle, 0, FALSE);
    }
    KeReleaseSpinLock(&Extension->IoCountLock, oldIrql);
}

// Takes `Irp` out of WaitWakeIrp if it is still there. Only this very request
// is taken: a request of a later arm must stay for its own disarm.
BOOLEAN UdvTakeWaitWakeIrp(PUDV_DEVICE_EXTENSION Extension, PIRP Irp)
{
    return InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&Extension->WaitWakeIrp), NULL,
                                             Irp) == Irp;
}

void UdvCompleteCancelledWaitWake(PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

void UdvPowerUpCallback(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                        PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    UNREFERENCED_PARAMETER(IoStatus);
    UdvEndWaitWakeActivity(static_cast<PUDV_DEVICE_EXTENSION>(Context));
}

// The device woke the system from below D0: back to D0. The request is
// counted as wait-wake activity rather than held by a reference, since it
// may have to wait behind a power-down that is draining references.
void UdvRequestWakePowerUp(PUDV_DEVICE_EXTENSION Extension)
{
    UdvBeginWaitWakeActivity(Extension);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    const NTSTATUS status = PoRequestPowerIrp(Extension->PhysicalDeviceObject, IRP_MN_SET_POWER, state,
                                              UdvPowerUpCallback, Extension, NULL);
    if (!NT_SUCCESS(status)) {
        UdvEndWaitWakeActivity(Extension);
    }
}

void UdvWaitWakeCallback(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                         PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto* extension = static_cast<PUDV_DEVICE_EXTENSION>(Context);
    InterlockedExchange(&extension->WaitWakeOutstanding, 0);
    if (NT_SUCCESS(IoStatus->Status) && extension->DevicePowerState != PowerDeviceD0) {
        UdvRequestWakePowerUp(extension);
        UdvRearmWaitWake(extension);
    }
    UdvEndWaitWakeActivity(extension);
}

NTSTATUS UdvWaitWakeComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* extension = static_cast<PUDV_DEVICE_EXTENSION>(Context);
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    if (UdvTakeWaitWakeIrp(extension, Irp)) {
        // Nobody is disarming: the request ends as the lower drivers ended it.
        PoStartNextPowerIrp(Irp);
        return STATUS_SUCCESS;
    }
    // The disarm routine has the request. The second of the two to reach the
    // gate completes it.
    if (InterlockedExchange(&extension->WaitWakeCompletionGate, 1) == 0) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    PoStartNextPowerIrp(Irp);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS UdvDispatchWaitWake(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&extension->WaitWakeIrp), Irp);
    const LONG wasDisarmed = InterlockedExchange(&extension->WaitWakeDisarmed, 1);
    if (wasDisarmed != 0 && UdvTakeWaitWakeIrp(extension, Irp)) {
        // Wake-up was disarmed before the request arrived: it does not go down.
        UdvCompleteCancelledWaitWake(Irp);
        UdvIoDecrement(DeviceObject);
        return STATUS_CANCELLED;
    }
    // Either nobody disarmed, or a disarm has just taken the request and
    // cancelled it: the lower drivers then end it at once, and the gate
    // decides who completes it.
    IoMarkIrpPending(Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, UdvWaitWakeComplete, extension, TRUE, TRUE, TRUE);
    PoStartNextPowerIrp(Irp);
    PoCallDriver(extension->LowerDeviceObject, Irp);
    UdvIoDecrement(DeviceObject);
    return STATUS_PENDING;
}

NTSTATUS UdvArmWaitWake(PUDV_DEVICE_EXTENSION Extension)
{
    if (InterlockedExchange(&Extension->WaitWakeOutstanding, 1) == 1) {
        return STATUS_DEVICE_BUSY;
    }
    InterlockedExchange(&Extension->WaitWakeCompletionGate, 0);
    InterlockedExchange(&Extension->WaitWakeDisarmed, 0);
    UdvBeginWaitWakeActivity(Extension);
    POWER_STATE state;
    state.SystemState = Extension->DeviceCapabilities.SystemWake;
    const NTSTATUS status = PoRequestPowerIrp(Extension->PhysicalDeviceObject, IRP_MN_WAIT_WAKE, state,
                                              UdvWaitWakeCallback, Extension, NULL);
    if (!NT_SUCCESS(status)) {
        InterlockedExchange(&Extension->WaitWakeOutstanding, 0);
        UdvEndWaitWakeActivity(Extension);
    }
    return status;
}

void UdvDisarmWaitWake(PUDV_DEVICE_EXTENSION Extension)
{
    InterlockedExchange(&Extension->WaitWakeDisarmed, 1);
    auto* irp = static_cast<PIRP>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Extension->WaitWakeIrp), NULL));
    if (irp == NULL) {
        return;  // none below; one still on its way is refused when it arrives
    }
    IoCancelIrp(irp);
    if (InterlockedExchange(&Extension->WaitWakeCompletionGate, 1) == 1) {
        // The completion routine has run and left the request to this routine.
        UdvCompleteCancelledWaitWake(irp);
    }
}

void UdvRearmWaitWake(PUDV_DEVICE_EXTENSION Extension)
{
    PDEVICE_OBJECT deviceObject = Extension->FunctionalDeviceObject;
    if (!Extension->WaitWakeEnabled || !UdvCanAcceptRequests(deviceObject)) {
        return;
    }
    UdvArmWaitWake(Extension);
    // Stop and removal change the flags before they disarm; a disarm of
    // theirs that came before this arm is made good here.
    if (!UdvCanAcceptRequests(deviceObject)) {
        UdvDisarmWaitWake(Extension);
    }
}

void UdvEndWaitWake(PUDV_DEVICE_EXTENSION Extension)
{
    LARGE_INTEGER retry;
    retry.QuadPart = -UDV_WAIT_WAKE_RETRY_MS * 10000;
    // A wake that completes meanwhile on a started device arms again; that
    // request is disarmed on the next round.
    do {
        UdvDisarmWaitWake(Extension);
    } while (KeWaitForSingleObject(&Extension->WaitWakeIdle, Executive, KernelMode, FALSE, &retry) ==
             STATUS_TIMEOUT);
}
