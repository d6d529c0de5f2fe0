// The port's passive lock, around every start and stop of the port's
// engines as a whole. It is an event rather than a spin lock because its
// holders wait for the device below while they hold it.
#include "vcom_routines.h"

VOID VcomLockPort(PVCOM_DEVICE_EXTENSION Extension)
{
    KeWaitForSingleObject(&Extension->PortLock, Executive, KernelMode, FALSE, NULL);
}

VOID VcomUnlockPort(PVCOM_DEVICE_EXTENSION Extension)
{
    KeSetEvent(&Extension->PortLock, IO_NO_INCREMENT, FALSE);
}
