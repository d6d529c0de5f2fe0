// What the port reports of itself: the input lines, the communication
// status, the statistics, its capabilities and its configuration size.
#include "vcom_routines.h"

#include <cstring>

namespace {

// What every converter behind the port can do; only the current queue
// sizes change.
constexpr ULONG VCOM_PROVIDER_CAPABILITIES = SERIAL_PCF_DTRDSR | SERIAL_PCF_RTSCTS | SERIAL_PCF_CD |
                                             SERIAL_PCF_XONXOFF | SERIAL_PCF_SETXCHAR | SERIAL_PCF_TOTALTIMEOUTS |
                                             SERIAL_PCF_INTTIMEOUTS;
constexpr ULONG VCOM_SETTABLE_PARAMS = SERIAL_SP_PARITY | SERIAL_SP_BAUD | SERIAL_SP_DATABITS | SERIAL_SP_STOPBITS |
                                       SERIAL_SP_HANDSHAKING | SERIAL_SP_CARRIER_DETECT;
// 76800 is settable too but has no bit of its own.
constexpr ULONG VCOM_SETTABLE_BAUD = SERIAL_BAUD_600 | SERIAL_BAUD_1200 | SERIAL_BAUD_2400 | SERIAL_BAUD_4800 |
                                     SERIAL_BAUD_9600 | SERIAL_BAUD_19200 | SERIAL_BAUD_38400 | SERIAL_BAUD_115200;
constexpr USHORT VCOM_SETTABLE_DATA = SERIAL_DATABITS_7 | SERIAL_DATABITS_8;
constexpr USHORT VCOM_SETTABLE_STOP_PARITY =
    SERIAL_STOPBITS_10 | SERIAL_STOPBITS_20 | SERIAL_PARITY_NONE | SERIAL_PARITY_ODD | SERIAL_PARITY_EVEN;
static_assert(VCOM_PROVIDER_CAPABILITIES == 0xF7 && VCOM_SETTABLE_PARAMS == 0x5F);
static_assert(VCOM_SETTABLE_BAUD == 0x00026B60 && VCOM_SETTABLE_DATA == 0x000C && VCOM_SETTABLE_STOP_PARITY == 0x0705);

void VcomFillProperties(PVCOM_DEVICE_EXTENSION Extension, PSERIAL_COMMPROP Properties)
{
    std::memset(Properties, 0, sizeof(*Properties));
    Properties->PacketLength = sizeof(SERIAL_COMMPROP);
    Properties->PacketVersion = 2;
    Properties->ServiceMask = SERIAL_SP_SERIALCOMM;
    Properties->MaxBaud = SERIAL_BAUD_115200;
    Properties->ProvSubType = SERIAL_SP_RS232;
    Properties->ProvCapabilities = VCOM_PROVIDER_CAPABILITIES;
    Properties->SettableParams = VCOM_SETTABLE_PARAMS;
    Properties->SettableBaud = VCOM_SETTABLE_BAUD;
    Properties->SettableData = VCOM_SETTABLE_DATA;
    Properties->SettableStopParity = VCOM_SETTABLE_STOP_PARITY;
    Properties->CurrentTxQueue = Extension->TxQueueSize;
    Properties->CurrentRxQueue = Extension->RxBufferSize;
}

ULONG VcomRingCount(PVCOM_RING_BUFFER Ring)
{
    KIRQL irql;
    KeAcquireSpinLock(&Ring->Lock, &irql);
    const ULONG count = Ring->Count;
    KeReleaseSpinLock(&Ring->Lock, irql);
    return count;
}

}  // namespace

// Under EventLock: the status chain changes the lines and reports their
// events in one hold of it.
NTSTATUS VcomGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->EventLock, &irql);
    const ULONG output = extension->ModemStatus;
    KeReleaseSpinLock(&extension->EventLock, irql);
    return VcomCompleteQuery(Irp, &output, sizeof(output), IO_NO_INCREMENT);
}

// The live record with the queue amounts of the moment: the receive ring's
// count, and in the buffered mode the transmit ring's, which holds the
// bytes of writes that have already completed. Reading the errors clears
// them, in the same hold of StatusLock, so that none is reported twice.
NTSTATUS VcomGetCommStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (!VcomOutputFits(Irp, sizeof(SERIAL_STATUS))) {
        return VcomCompleteControl(Irp, STATUS_INVALID_PARAMETER);
    }
    SERIAL_STATUS output;
    KIRQL irql;
    KeAcquireSpinLock(&extension->StatusLock, &irql);
    output = extension->CommStatus;
    extension->CommStatus.Errors = 0;
    KeReleaseSpinLock(&extension->StatusLock, irql);
    output.AmountInInQueue = VcomRingCount(&extension->RxRing);
    if (extension->TxAsync != 0) {
        output.AmountInOutQueue = VcomRingCount(&extension->TxRing);
    }
    return VcomCompleteQuery(Irp, &output, sizeof(output), IO_NO_INCREMENT);
}

NTSTATUS VcomGetStats(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const SERIALPERF_STATS output = VcomExtension(DeviceObject)->PerfStats;
    return VcomCompleteQuery(Irp, &output, sizeof(output), IO_NO_INCREMENT);
}

// Both sets of counters start again, the serial one and WMI's.
NTSTATUS VcomClearStats(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    std::memset(&extension->PerfStats, 0, sizeof(extension->PerfStats));
    std::memset(&extension->WmiPerfData, 0, sizeof(extension->WmiPerfData));
    return VcomCompleteControl(Irp, STATUS_SUCCESS);
}

NTSTATUS VcomGetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    SERIAL_COMMPROP output;
    VcomFillProperties(VcomExtension(DeviceObject), &output);
    return VcomCompleteQuery(Irp, &output, sizeof(output), IO_NO_INCREMENT);
}

// The port keeps no configuration data of its own.
NTSTATUS VcomGetConfigSize(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    const ULONG output = 0;
    return VcomCompleteQuery(Irp, &output, sizeof(output), IO_NO_INCREMENT);
}
