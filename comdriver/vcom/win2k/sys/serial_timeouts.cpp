// The read and write time-outs. The read time-outs are classified into the
// read path's modes once, when they are set, so that the read path only
// looks the mode up.
#include "vcom_routines.h"

LONG VcomClassifyReadTimeouts(const SERIAL_TIMEOUTS* Timeouts)
{
    const ULONG interval = Timeouts->ReadIntervalTimeout;
    const ULONG multiplier = Timeouts->ReadTotalTimeoutMultiplier;
    const ULONG constant = Timeouts->ReadTotalTimeoutConstant;
    if (interval == MAXULONG && multiplier == 0 && constant == 0) {
        return VCOM_READ_IMMEDIATE;
    }
    if (interval == MAXULONG && multiplier == MAXULONG && constant != 0 && constant != MAXULONG) {
        return VCOM_READ_ANY_BYTE;
    }
    if (interval == 0 && multiplier == 0 && constant == 0) {
        return VCOM_READ_UNTIMED;
    }
    return VCOM_READ_TIMED;
}

// The read in progress keeps its interval timer and is given a total
// time-out from the new values, counted from now.
NTSTATUS VcomSetTimeouts(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    SERIAL_TIMEOUTS input;
    if (!VcomTakeInput(Irp, &input, sizeof(input))) {
        return VcomCompleteControl(Irp, STATUS_INVALID_PARAMETER);
    }
    // Every read time-out at its maximum has no reading as a mode.
    if (input.ReadIntervalTimeout == MAXULONG && input.ReadTotalTimeoutMultiplier == MAXULONG &&
        input.ReadTotalTimeoutConstant == MAXULONG) {
        return VcomCompleteControl(Irp, STATUS_INVALID_PARAMETER);
    }
    extension->ReadTimeoutMode = VcomClassifyReadTimeouts(&input);
    extension->Timeouts = input;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The deadline of the old values goes first: new values without a total
    // time-out must not leave the read to be ended by the old one.
    VcomCancelReadTotalTimer(extension);
    VcomStartReadTotalTimer(extension);
    IoReleaseCancelSpinLock(irql);
    return VcomCompleteControl(Irp, STATUS_SUCCESS);
}

NTSTATUS VcomGetTimeouts(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const SERIAL_TIMEOUTS output = VcomExtension(DeviceObject)->Timeouts;
    return VcomCompleteQuery(Irp, &output, sizeof(output), IO_NO_INCREMENT);
}
