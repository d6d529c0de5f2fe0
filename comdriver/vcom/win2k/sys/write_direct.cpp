// The direct transmit mode: each write request is itself passed down to the
// transmit pipe, one at a time.
#include "vcom_routines.h"

// The write total time-out. No write is ever current yet, so nothing arms
// WriteTotalTimer and this routine has nothing to time out.
void VcomWriteTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(DeferredContext);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
}
