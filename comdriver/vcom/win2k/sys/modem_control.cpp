// The output lines DTR, RTS and break, kept in ModemControl exactly as the
// device's modem-control command carries them. A line that a handshake
// drives is not the application's to set; a device without a command
// channel (EndPointCaps 0) keeps the lines it has and is told nothing but
// an explicit modem-control setting.
#include "vcom_routines.h"

namespace {

BOOLEAN VcomControlCodeIs(PIRP Irp, ULONG IoControlCode)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode == IoControlCode;
}

void VcomSetModemControlBit(PVCOM_DEVICE_EXTENSION Extension, UCHAR Bit, BOOLEAN On)
{
    if (On) {
        Extension->ModemControl |= Bit;
    } else {
        Extension->ModemControl &= static_cast<UCHAR>(~Bit);
    }
}

// Sets or clears one output line at the application's request, unless the
// handshake drives it.
NTSTATUS VcomChangeOutputLine(PDEVICE_OBJECT DeviceObject, PIRP Irp, UCHAR Bit, BOOLEAN On, BOOLEAN DrivenByHandshake)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (DrivenByHandshake) {
        return VcomCompleteControl(Irp, STATUS_INVALID_PARAMETER);
    }
    VcomSetModemControlBit(extension, Bit, On);
    const NTSTATUS status = extension->EndPointCaps != 0 ? VcomSendModemControl(DeviceObject) : STATUS_SUCCESS;
    return VcomCompleteControl(Irp, status);
}

}  // namespace

NTSTATUS VcomSetClearDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const ULONG dtrField = VcomExtension(DeviceObject)->HandFlow.ControlHandShake & SERIAL_DTR_MASK;
    return VcomChangeOutputLine(DeviceObject, Irp, VCOM_MCR_DTR, VcomControlCodeIs(Irp, IOCTL_SERIAL_SET_DTR),
                                dtrField == SERIAL_DTR_HANDSHAKE);
}

NTSTATUS VcomSetClearRts(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const ULONG rtsField = VcomExtension(DeviceObject)->HandFlow.FlowReplace & SERIAL_RTS_MASK;
    return VcomChangeOutputLine(DeviceObject, Irp, VCOM_MCR_RTS, VcomControlCodeIs(Irp, IOCTL_SERIAL_SET_RTS),
                                rtsField == SERIAL_RTS_HANDSHAKE);
}

// Only the devices of EndPointCaps 2 can send a break; for the others the
// request succeeds and changes nothing, as a break too short to see would.
NTSTATUS VcomSetClearBreak(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (extension->EndPointCaps != 2) {
        return VcomCompleteControl(Irp, STATUS_SUCCESS);
    }
    VcomSetModemControlBit(extension, VCOM_MCR_BREAK, VcomControlCodeIs(Irp, IOCTL_SERIAL_SET_BREAK_ON));
    return VcomCompleteControl(Irp, VcomSendModemControl(DeviceObject));
}

// The application's explicit word on DTR and RTS: sent whatever the
// handshakes and the device's form, break left as it is.
NTSTATUS VcomSetModemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    ULONG input;
    if (!VcomTakeInput(Irp, &input, sizeof(input))) {
        return VcomFinishControl(Irp, STATUS_INVALID_PARAMETER, 0, IO_SERIAL_INCREMENT);
    }
    VcomSetModemControlBit(extension, VCOM_MCR_RTS, (input & SERIAL_MCR_RTS) != 0);
    VcomSetModemControlBit(extension, VCOM_MCR_DTR, (input & SERIAL_MCR_DTR) != 0);
    return VcomFinishControl(Irp, VcomSendModemControl(DeviceObject), 0, IO_SERIAL_INCREMENT);
}

// Break is not reported: the register layout has no bit for it.
NTSTATUS VcomGetModemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const UCHAR lines = VcomExtension(DeviceObject)->ModemControl;
    const ULONG output = ((lines & VCOM_MCR_DTR) != 0 ? SERIAL_MCR_DTR : 0) |
                         ((lines & VCOM_MCR_RTS) != 0 ? SERIAL_MCR_RTS : 0);
    return VcomCompleteQuery(Irp, &output, sizeof(output), IO_SERIAL_INCREMENT);
}

NTSTATUS VcomGetDtrRts(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const UCHAR lines = VcomExtension(DeviceObject)->ModemControl;
    const ULONG output = ((lines & VCOM_MCR_DTR) != 0 ? SERIAL_DTR_STATE : 0) |
                         ((lines & VCOM_MCR_RTS) != 0 ? SERIAL_RTS_STATE : 0);
    return VcomCompleteQuery(Irp, &output, sizeof(output), IO_NO_INCREMENT);
}
