// The port's settings from the device's hardware key, with their defaults and
// the adjustments made when they are read.
#include "vcom_routines.h"

namespace {

// Kick thresholds at or above this are stored as VCOM_KICK_THRESHOLD_CAP.
constexpr ULONG VCOM_KICK_THRESHOLD_LIMIT = 4096;
constexpr ULONG VCOM_KICK_THRESHOLD_CAP = 2048;
constexpr ULONG VCOM_DEFAULT_CTL_POLL_PERIOD = 10;

// The value of a setting, or its default when it is absent or unreadable.
ULONG VcomReadSetting(PDEVICE_OBJECT PhysicalDeviceObject, PCWSTR Name, ULONG Default)
{
    ULONG value = Default;
    VcomGetRegistryDword(PhysicalDeviceObject, Name, &value);
    return value;
}

}  // namespace

ULONG VcomAdjustKickThreshold(ULONG Value)
{
    if (Value == 0) {
        return 1;
    }
    return Value >= VCOM_KICK_THRESHOLD_LIMIT ? VCOM_KICK_THRESHOLD_CAP : Value;
}

ULONG VcomFitToPacketSize(ULONG Value, ULONG PacketSize)
{
    if (Value <= PacketSize) {
        return PacketSize;
    }
    // The rounding's product can pass 32 bits for values near the top; such
    // a value keeps the largest whole number of packets that fits.
    const ULONGLONG packets = (static_cast<ULONGLONG>(Value) + PacketSize - 1) / PacketSize;
    const ULONGLONG rounded = packets * PacketSize;
    return rounded <= MAXULONG ? static_cast<ULONG>(rounded) : MAXULONG - MAXULONG % PacketSize;
}

void VcomReadSettings(PVCOM_DEVICE_EXTENSION Extension)
{
    PDEVICE_OBJECT pdo = Extension->PhysicalDeviceObject;
    Extension->RxReqSize = VcomReadSetting(pdo, u"RxReqSize", 0);
    Extension->RxPollPeriod = VcomReadSetting(pdo, u"RxPollPeriod", 0);
    // Stored as read: 0xFFFFFFFF is -1, no status pipe.
    Extension->CtlPollPeriod = static_cast<LONG>(VcomReadSetting(pdo, u"CtlPollPeriod", VCOM_DEFAULT_CTL_POLL_PERIOD));
    ULONG threshold = 0;
    if (NT_SUCCESS(VcomGetRegistryDword(pdo, u"TxKickThreshold", &threshold))) {
        threshold = VcomAdjustKickThreshold(threshold);
    }
    Extension->TxKickThreshold = threshold;
    Extension->TxAsync = VcomReadSetting(pdo, u"TxAsync", 0);
    Extension->NoBaudCheck = VcomReadSetting(pdo, u"NoBaudCheck", 0);
    Extension->TxAllowNullPacket = VcomReadSetting(pdo, u"TxAllowNullPacket", 1);
}
