// The converter's port commands: one vendor request, VCOM_REQ_PORT_COMMAND,
// whose data stage is a command byte and its parameters. The port relies on
// the completion status alone; it reads nothing back.
#include "vcom_routines.h"

namespace {

// Host to device, vendor, recipient device.
constexpr UCHAR VCOM_PORT_COMMAND_REQUEST_TYPE = 0x40;

// The line byte of the two-byte form.
constexpr UCHAR VCOM_LINE_EIGHT_BITS = 0x04;
constexpr UCHAR VCOM_LINE_TWO_STOP_BITS = 0x08;
constexpr UCHAR VCOM_LINE_EVEN_PARITY = 0x10;
constexpr UCHAR VCOM_LINE_ODD_PARITY = 0x20;
constexpr UCHAR VCOM_LINE_RTS_CTS = 0x40;
constexpr UCHAR VCOM_LINE_XON_XOFF = 0x80;

// The flags byte of the three-byte form.
constexpr UCHAR VCOM_FLAGS_EIGHT_BITS = 0x01;
constexpr UCHAR VCOM_FLAGS_TWO_STOP_BITS = 0x02;
constexpr UCHAR VCOM_FLAGS_EVEN_PARITY = 0x04;
constexpr UCHAR VCOM_FLAGS_ODD_PARITY = 0x08;
constexpr UCHAR VCOM_FLAGS_HARDWARE_FLOW = 0x10;
constexpr UCHAR VCOM_FLAGS_SOFTWARE_FLOW = 0x20;

// The rates each form can carry; the index is the code sent.
constexpr ULONG VCOM_TWO_BYTE_RATES[] = {9600, 19200, 38400, 115200};
constexpr ULONG VCOM_THREE_BYTE_RATES[] = {600, 1200, 2400, 4800, 9600, 19200, 38400, 76800, 115200};

BOOLEAN VcomRtsHandshake(const SERIAL_HANDFLOW& HandFlow)
{
    return (HandFlow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE;
}

BOOLEAN VcomCtsHandshake(const SERIAL_HANDFLOW& HandFlow)
{
    return (HandFlow.ControlHandShake & SERIAL_CTS_HANDSHAKE) != 0;
}

// The two-byte form knows only the two common frame sizes and needs both
// halves of a handshake; anything it cannot express is refused rather than
// sent as something else.
NTSTATUS VcomEncodeLineByte(PVCOM_DEVICE_EXTENSION Extension, PUCHAR LineByte)
{
    UCHAR line = 0xFF;
    for (UCHAR code = 0; code < sizeof(VCOM_TWO_BYTE_RATES) / sizeof(ULONG); ++code) {
        if (VCOM_TWO_BYTE_RATES[code] == Extension->BaudRate) {
            line = code;
        }
    }
    if (line == 0xFF) {
        return STATUS_INVALID_PARAMETER;
    }
    const SERIAL_LINE_CONTROL& lineControl = Extension->LineControl;
    if (lineControl.WordLength == 8) {
        line |= VCOM_LINE_EIGHT_BITS;
    } else if (lineControl.WordLength != 7) {
        return STATUS_INVALID_PARAMETER;
    }
    if (lineControl.StopBits == STOP_BITS_2) {
        line |= VCOM_LINE_TWO_STOP_BITS;
    } else if (lineControl.StopBits != STOP_BIT_1) {
        return STATUS_INVALID_PARAMETER;
    }
    if (lineControl.Parity == ODD_PARITY) {
        line |= VCOM_LINE_ODD_PARITY;
    } else if (lineControl.Parity == EVEN_PARITY) {
        line |= VCOM_LINE_EVEN_PARITY;
    }
    const SERIAL_HANDFLOW& handFlow = Extension->HandFlow;
    if (VcomRtsHandshake(handFlow) && VcomCtsHandshake(handFlow)) {
        line |= VCOM_LINE_RTS_CTS;
    }
    const ULONG autoXonXoff = SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE;
    if ((handFlow.FlowReplace & autoXonXoff) == autoXonXoff) {
        line |= VCOM_LINE_XON_XOFF;
    }
    *LineByte = line;
    return STATUS_SUCCESS;
}

// The three-byte form never refuses: an unknown rate goes out as code 0,
// and either half of a handshake turns flow control on, hardware first.
void VcomEncodeLineFlags(PVCOM_DEVICE_EXTENSION Extension, PUCHAR Code, PUCHAR Flags)
{
    *Code = 0;
    for (UCHAR code = 0; code < sizeof(VCOM_THREE_BYTE_RATES) / sizeof(ULONG); ++code) {
        if (VCOM_THREE_BYTE_RATES[code] == Extension->BaudRate) {
            *Code = code;
            break;
        }
    }
    const SERIAL_LINE_CONTROL& lineControl = Extension->LineControl;
    UCHAR flags = 0;
    if (lineControl.WordLength != 7) {
        flags |= VCOM_FLAGS_EIGHT_BITS;
    }
    if (lineControl.StopBits == STOP_BITS_2) {
        flags |= VCOM_FLAGS_TWO_STOP_BITS;
    }
    if (lineControl.Parity == EVEN_PARITY) {
        flags |= VCOM_FLAGS_EVEN_PARITY;
    } else if (lineControl.Parity == ODD_PARITY) {
        flags |= VCOM_FLAGS_ODD_PARITY;
    }
    const SERIAL_HANDFLOW& handFlow = Extension->HandFlow;
    if (VcomRtsHandshake(handFlow) || VcomCtsHandshake(handFlow)) {
        flags |= VCOM_FLAGS_HARDWARE_FLOW;
    } else if ((handFlow.FlowReplace & (SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE)) != 0) {
        flags |= VCOM_FLAGS_SOFTWARE_FLOW;
    }
    *Flags = flags;
}

NTSTATUS VcomApplyTwoByteForm(PDEVICE_OBJECT DeviceObject, BOOLEAN RaiseRtsForHandshake)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    UCHAR line;
    NTSTATUS status = VcomEncodeLineByte(extension, &line);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UCHAR parameters[] = {line};
    status = VcomSendPortCommand(DeviceObject, VCOM_CMD_LINE_SETTINGS, parameters, sizeof(parameters));
    // Under RTS/CTS handshaking the device drives RTS by its buffer; the
    // line has to be asserted for the handshake to let the far end send.
    if (RaiseRtsForHandshake && (line & VCOM_LINE_RTS_CTS) != 0) {
        extension->ModemControl |= VCOM_MCR_RTS;
        status = VcomSendModemControl(DeviceObject);
    }
    return status;
}

NTSTATUS VcomApplyThreeByteForm(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    UCHAR parameters[2];
    VcomEncodeLineFlags(extension, &parameters[0], &parameters[1]);
    // A failed line command does not hold back the error-character one: each
    // stands alone on the device, and the caller learns the last status.
    VcomSendPortCommand(DeviceObject, VCOM_CMD_LINE_SETTINGS, parameters, sizeof(parameters));
    const NTSTATUS status = VcomSendErrorChar(DeviceObject);
    // A receive engine that ended on a device error gets another chance on
    // the newly configured line; a closed port has no engine and stays idle.
    VcomStartReceive(DeviceObject);
    return status;
}

}  // namespace

NTSTATUS VcomSendPortCommand(PDEVICE_OBJECT DeviceObject, UCHAR Command, const UCHAR* Parameters,
                             ULONG ParameterLength)
{
    UCHAR data[1 + VCOM_PORT_COMMAND_MAX_PARAMETERS];
    if (ParameterLength > VCOM_PORT_COMMAND_MAX_PARAMETERS) {
        return STATUS_INVALID_PARAMETER;
    }
    data[0] = Command;
    for (ULONG i = 0; i < ParameterLength; ++i) {
        data[1 + i] = Parameters[i];
    }
    return VcomControlRequest(VcomExtension(DeviceObject)->LowerDeviceObject, VCOM_PORT_COMMAND_REQUEST_TYPE,
                              VCOM_REQ_PORT_COMMAND, 0, 0, static_cast<USHORT>(1 + ParameterLength), data);
}

NTSTATUS VcomSendModemControl(PDEVICE_OBJECT DeviceObject)
{
    UCHAR parameters[] = {VcomExtension(DeviceObject)->ModemControl};
    return VcomSendPortCommand(DeviceObject, VCOM_CMD_MODEM_CONTROL, parameters, sizeof(parameters));
}

NTSTATUS VcomSendFlowChars(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    UCHAR parameters[] = {extension->Chars.XonChar, extension->Chars.XoffChar};
    return VcomSendPortCommand(DeviceObject, VCOM_CMD_FLOW_CHARS, parameters, sizeof(parameters));
}

NTSTATUS VcomSendPortEnable(PDEVICE_OBJECT DeviceObject, BOOLEAN Enable)
{
    UCHAR parameters[] = {static_cast<UCHAR>(Enable ? 0x01 : 0x00)};
    return VcomSendPortCommand(DeviceObject, VCOM_CMD_PORT_ENABLE, parameters, sizeof(parameters));
}

NTSTATUS VcomSendErrorChar(PDEVICE_OBJECT DeviceObject)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    const UCHAR replace = (extension->HandFlow.FlowReplace & SERIAL_ERROR_CHAR) != 0 ? 0x01 : 0x00;
    UCHAR parameters[] = {replace, extension->Chars.ErrorChar};
    return VcomSendPortCommand(DeviceObject, VCOM_CMD_ERROR_CHAR, parameters, sizeof(parameters));
}

NTSTATUS VcomApplyLineSettings(PDEVICE_OBJECT DeviceObject)
{
    switch (VcomExtension(DeviceObject)->EndPointCaps) {
    case 0:
        // No command channel worth the name: the device runs fixed settings.
        return STATUS_SUCCESS;
    case 1:
        return VcomApplyTwoByteForm(DeviceObject, FALSE);
    case 2:
        return VcomApplyTwoByteForm(DeviceObject, TRUE);
    case 3:
        return VcomApplyThreeByteForm(DeviceObject);
    default:
        // No encoding is known for these devices; guessing one could leave
        // the line running other settings than the application asked for,
        // so the request fails visibly and nothing is sent.
        return STATUS_NOT_SUPPORTED;
    }
}
