// The buffered transmit mode: writes complete into TxRing and a transmit
// engine drains it in transfers of its own.
#include "vcom_routines.h"

// The write total time-out of this mode. No write is ever current yet, so
// nothing arms WriteTotalTimer.
void VcomWriteTimeoutDpcAsync(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(DeferredContext);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
}

// The delayed start of the next transfer. The transmit engine is not built
// yet, so nothing arms TxKickTimer.
void VcomTxKickDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(DeferredContext);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
}

// The write entry of the buffered mode; refused until the mode is built.
NTSTATUS VcomWriteAsync(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return VcomWrite(DeviceObject, Irp);
}
