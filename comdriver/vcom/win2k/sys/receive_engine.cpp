// The receive engine: one bulk-in read or one armed timer at a time moves
// the bytes the device sends into RxRing.
#include "vcom_routines.h"

// The timer link of the receive chain. The chain is not built yet, so
// nothing arms RxPollTimer.
void VcomReceiveDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(DeferredContext);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
}
