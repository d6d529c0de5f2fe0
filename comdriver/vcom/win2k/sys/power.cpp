// Power requests. zevusbdv below owns the device's power policy; the port
// asks for no power change and passes every request on.
#include "vcom_routines.h"

NTSTATUS VcomPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(VcomExtension(DeviceObject)->LowerDeviceObject, Irp);
}
