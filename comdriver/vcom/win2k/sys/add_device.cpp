// AddDevice: one port device object per USB device, attached on top of the
// stack, with every kernel object of the port record initialised, its
// settings read, its transmit ring allocated and WMI registration made.
#include "vcom_routines.h"

namespace {

// The port passes power requests on to a driver that may need them at
// PASSIVE_LEVEL, so it copies how the device below takes them.
void VcomCopyDeviceFlags(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT LowerDeviceObject)
{
    DeviceObject->Flags |= LowerDeviceObject->Flags & (DO_POWER_PAGABLE | DO_POWER_INRUSH);
    DeviceObject->Flags |= DO_BUFFERED_IO;
}

// Names the pipe and gives its file object, zero otherwise, the port's
// device and the name as its file name.
void VcomPreparePipe(PVCOM_PIPE Pipe, PCWSTR Name, PDEVICE_OBJECT DeviceObject)
{
    wcsncpy(Pipe->Name, Name, VCOM_PIPE_NAME_CHARS - 1);
    Pipe->FileObject.DeviceObject = DeviceObject;
    RtlInitUnicodeString(&Pipe->FileObject.FileName, Pipe->Name);
}

void VcomPreparePipes(PVCOM_DEVICE_EXTENSION Extension)
{
    VcomPreparePipe(&Extension->RxPipe, u"\\PIPE01", Extension->Self);
    VcomPreparePipe(&Extension->TxPipe, u"\\PIPE00", Extension->Self);
    // A port without a status pipe keeps a nameless record, which zevusbdv
    // binds to no pipe.
    if (Extension->EndPointCaps != 0) {
        VcomPreparePipe(&Extension->StatusPipe, u"\\PIPE02", Extension->Self);
    }
}

// The remove lock with AddDevice's own acquisition, the port lock, the
// engines' stop events, the spin locks and the read queue.
void VcomInitializeSynchronisation(PVCOM_DEVICE_EXTENSION Extension)
{
    IoInitializeRemoveLock(&Extension->RemoveLock, VCOM_TAG_REMOVE_LOCK, 1, 10);
    IoAcquireRemoveLock(&Extension->RemoveLock, NULL);
    Extension->RxStopped = TRUE;
    Extension->StatusStopped = TRUE;
    Extension->TxStopped = TRUE;
    KeInitializeEvent(&Extension->PortLock, SynchronizationEvent, TRUE);
    KeDeclareEventLock(&Extension->PortLock);  // ordered with the spin locks by the verifier
    KeInitializeEvent(&Extension->RxStoppedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Extension->StatusStoppedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Extension->TxIdleEvent, NotificationEvent, TRUE);
    KeInitializeSpinLock(&Extension->StatusLock);
    KeInitializeSpinLock(&Extension->EventLock);
    KeInitializeDeviceQueue(&Extension->ReadQueue);
}

void VcomSetSerialDefaults(PVCOM_DEVICE_EXTENSION Extension)
{
    Extension->BaudRate = VCOM_DEFAULT_BAUD_RATE;
    Extension->LineControl.StopBits = STOP_BIT_1;
    Extension->LineControl.Parity = NO_PARITY;
    Extension->LineControl.WordLength = 8;
    Extension->RxBufferSize = VCOM_DEFAULT_QUEUE_SIZE;
    Extension->TxQueueSize = VCOM_DEFAULT_QUEUE_SIZE;
    Extension->Timeouts.ReadIntervalTimeout = MAXULONG;
    Extension->ReadTimeoutMode = VCOM_READ_IMMEDIATE;
}

// The receive poll and read time-out timers; their DPCs get the device object.
void VcomInitializeReceiveTimers(PVCOM_DEVICE_EXTENSION Extension)
{
    KeInitializeTimer(&Extension->RxPollTimer);
    KeInitializeDpc(&Extension->RxPollDpc, VcomReceiveDpc, Extension->Self);
    KeInitializeTimer(&Extension->ReadTotalTimer);
    KeInitializeDpc(&Extension->ReadTotalDpc, VcomReadTotalTimeoutDpc, Extension->Self);
    KeInitializeTimer(&Extension->ReadIntervalTimer);
    KeInitializeDpc(&Extension->ReadIntervalDpc, VcomReadIntervalTimeoutDpc, Extension->Self);
}

// The kick timer (its DPC gets the port record), both rings with TxRing's
// storage, the status poll timer and the transmit side of the chosen mode.
NTSTATUS VcomInitializeTransmitSide(PVCOM_DEVICE_EXTENSION Extension)
{
    KeInitializeTimer(&Extension->TxKickTimer);
    KeInitializeDpc(&Extension->TxKickDpc, VcomTxKickDpc, Extension);
    Extension->TxKickDelay.QuadPart = VCOM_TX_KICK_DELAY;
    VcomRingInitialize(&Extension->RxRing);
    VcomRingInitialize(&Extension->TxRing);
    const NTSTATUS status = VcomRingAllocate(&Extension->TxRing, Extension->TxQueueSize);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KeInitializeTimer(&Extension->StatusPollTimer);
    KeInitializeDpc(&Extension->StatusPollDpc, VcomStatusPollDpc, Extension->Self);
    if (Extension->TxAsync != 0) {
        VcomInitializeTransmitAsync(Extension);
    } else {
        VcomInitializeTransmit(Extension);
    }
    return STATUS_SUCCESS;
}

// Undoes a port device that AddDevice could not finish. Only a failed WMI
// registration comes here with TxRing storage; freeing a ring without
// storage does nothing.
NTSTATUS VcomFailAddDevice(PVCOM_DEVICE_EXTENSION Extension, NTSTATUS Status)
{
    VcomRingFree(&Extension->TxRing);
    IoReleaseRemoveLock(&Extension->RemoveLock, NULL);
    VcomDeletePortDevice(Extension->Self);
    return Status;
}

}  // namespace

NTSTATUS VcomAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    ULONG endPointCaps = 0;
    VcomGetRegistryDword(PhysicalDeviceObject, u"DebugLevel", &VcomDebugLevel);
    VcomGetRegistryDword(PhysicalDeviceObject, u"EndPointCaps", &endPointCaps);

    PDEVICE_OBJECT deviceObject;
    NTSTATUS status = VcomCreatePortDevice(DriverObject, PhysicalDeviceObject, &deviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(deviceObject);
    VcomCopyDeviceFlags(deviceObject, extension->LowerDeviceObject);
    extension->EndPointCaps = endPointCaps;
    extension->Self = deviceObject;
    VcomPreparePipes(extension);
    VcomInitializeSynchronisation(extension);
    VcomSetSerialDefaults(extension);
    VcomInitializeReceiveTimers(extension);
    VcomReadSettings(extension);
    status = VcomInitializeTransmitSide(extension);
    if (NT_SUCCESS(status)) {
        status = VcomWmiRegister(extension);
    }
    if (!NT_SUCCESS(status)) {
        return VcomFailAddDevice(extension, status);
    }
    extension->PowerState = VcomPowerInitial;
    extension->PnpState = NotStarted;
    extension->PreviousPnpState = NotStarted;
    // Last of all: until now no request may reach the port, whose locks,
    // events and rings did not exist yet.
    deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
