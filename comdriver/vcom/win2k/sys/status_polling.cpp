// Control-line status polling on the status pipe.
#include "vcom_routines.h"

// The timer link of the status chain. The chain is not built yet, so
// nothing arms StatusPollTimer.
void VcomStatusPollDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(DeferredContext);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
}
