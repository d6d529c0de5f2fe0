// How the line runs: baud rate, frame, flow control and the special
// characters. Each setter checks its input whole before it stores anything,
// stores the value, and then tells the device; a value the device refuses
// stays stored, so the queries report what the application last set.
#include "vcom_routines.h"

namespace {

// The rates an application may choose unless "NoBaudCheck" lifts the check:
// those the converters know. 57600 is not among them.
constexpr ULONG VCOM_CHECKED_BAUD_RATES[] = {600, 1200, 2400, 4800, 9600, 19200, 38400, 76800, 115200};

BOOLEAN VcomBaudRateAllowed(PVCOM_DEVICE_EXTENSION Extension, ULONG BaudRate)
{
    if (Extension->NoBaudCheck != 0) {
        return TRUE;
    }
    for (ULONG rate : VCOM_CHECKED_BAUD_RATES) {
        if (rate == BaudRate) {
            return TRUE;
        }
    }
    return FALSE;
}

// The frames the converters can run: 7 or 8 data bits, one or two stop
// bits, no, odd or even parity.
BOOLEAN VcomLineControlAllowed(const SERIAL_LINE_CONTROL& LineControl)
{
    const BOOLEAN stopBits = LineControl.StopBits == STOP_BIT_1 || LineControl.StopBits == STOP_BITS_2;
    const BOOLEAN parity =
        LineControl.Parity == NO_PARITY || LineControl.Parity == ODD_PARITY || LineControl.Parity == EVEN_PARITY;
    const BOOLEAN wordLength = LineControl.WordLength == 7 || LineControl.WordLength == 8;
    return stopBits && parity && wordLength;
}

// Only undefined bits and limits beyond the receive ring are refused; every
// defined combination is stored, even those the port does not act on.
BOOLEAN VcomHandFlowAllowed(PVCOM_DEVICE_EXTENSION Extension, const SERIAL_HANDFLOW& HandFlow)
{
    return (HandFlow.ControlHandShake & SERIAL_CONTROL_INVALID) == 0 &&
           (HandFlow.FlowReplace & SERIAL_FLOW_INVALID) == 0 && HandFlow.XonLimit <= Extension->RxBufferSize &&
           HandFlow.XoffLimit <= Extension->RxBufferSize;
}

}  // namespace

NTSTATUS VcomSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    SERIAL_BAUD_RATE input;
    if (!VcomTakeInput(Irp, &input, sizeof(input)) || !VcomBaudRateAllowed(extension, input.BaudRate)) {
        return VcomCompleteControl(Irp, STATUS_INVALID_PARAMETER);
    }
    extension->BaudRate = input.BaudRate;
    return VcomCompleteControl(Irp, VcomApplyLineSettings(DeviceObject));
}

NTSTATUS VcomGetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const SERIAL_BAUD_RATE output = {VcomExtension(DeviceObject)->BaudRate};
    return VcomCompleteQuery(Irp, &output, sizeof(output), IO_NO_INCREMENT);
}

NTSTATUS VcomSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    SERIAL_LINE_CONTROL input;
    if (!VcomTakeInput(Irp, &input, sizeof(input)) || !VcomLineControlAllowed(input)) {
        return VcomCompleteControl(Irp, STATUS_INVALID_PARAMETER);
    }
    extension->LineControl = input;
    return VcomCompleteControl(Irp, VcomApplyLineSettings(DeviceObject));
}

NTSTATUS VcomGetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const SERIAL_LINE_CONTROL output = VcomExtension(DeviceObject)->LineControl;
    return VcomCompleteQuery(Irp, &output, sizeof(output), IO_NO_INCREMENT);
}

NTSTATUS VcomSetHandFlow(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    SERIAL_HANDFLOW input;
    if (!VcomTakeInput(Irp, &input, sizeof(input)) || !VcomHandFlowAllowed(extension, input)) {
        return VcomCompleteControl(Irp, STATUS_INVALID_PARAMETER);
    }
    extension->HandFlow = input;
    return VcomCompleteControl(Irp, VcomApplyLineSettings(DeviceObject));
}

NTSTATUS VcomGetHandFlow(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const SERIAL_HANDFLOW output = VcomExtension(DeviceObject)->HandFlow;
    return VcomCompleteQuery(Irp, &output, sizeof(output), IO_NO_INCREMENT);
}

// Every device takes the flow characters and the error character, whatever
// its line-settings form: they are commands of their own.
NTSTATUS VcomSetChars(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    SERIAL_CHARS input;
    if (!VcomTakeInput(Irp, &input, sizeof(input))) {
        return VcomCompleteControl(Irp, STATUS_INVALID_PARAMETER);
    }
    extension->Chars = input;
    // A device that missed the flow characters still gets the error
    // character; the caller learns the status of the last command.
    VcomSendFlowChars(DeviceObject);
    return VcomCompleteControl(Irp, VcomSendErrorChar(DeviceObject));
}

NTSTATUS VcomGetChars(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const SERIAL_CHARS output = VcomExtension(DeviceObject)->Chars;
    return VcomCompleteQuery(Irp, &output, sizeof(output), IO_NO_INCREMENT);
}
