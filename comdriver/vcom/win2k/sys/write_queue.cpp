// The write queue that both transmit modes share, set up for the mode the
// port was created with.
#include "vcom_routines.h"

namespace {

// What both transmit modes start from: an empty write queue, no current
// write, the write time-out's timer with the mode's DPC.
void VcomInitializeWriteQueue(PVCOM_DEVICE_EXTENSION Extension, PKDEFERRED_ROUTINE TimeoutRoutine)
{
    KeInitializeTimer(&Extension->WriteTotalTimer);
    KeInitializeDpc(&Extension->WriteTotalDpc, TimeoutRoutine, Extension);
    KeInitializeSpinLock(&Extension->WriteQueueLock);
    InitializeListHead(&Extension->WriteQueue);
    Extension->CurrentWrite = NULL;
    Extension->CurrentWriteState = VCOM_WRITE_READY;
    Extension->CurrentWriteClaim = 0;
    Extension->CurrentWriteDone = 0;
    Extension->TxTransferBusy = 0;
}

}  // namespace

void VcomInitializeTransmit(PVCOM_DEVICE_EXTENSION Extension)
{
    VcomInitializeWriteQueue(Extension, VcomWriteTimeoutDpc);
}

void VcomInitializeTransmitAsync(PVCOM_DEVICE_EXTENSION Extension)
{
    VcomInitializeWriteQueue(Extension, VcomWriteTimeoutDpcAsync);
}

