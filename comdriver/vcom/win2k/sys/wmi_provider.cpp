// The port as a WMI data provider: its registration with the six blocks it
// answers for, the dispatch of IRP_MJ_SYSTEM_CONTROL through the WMI
// library, and the library routines behind the blocks. The blocks' contents
// are not served yet: every data request is refused.
#include "vcom_routines.h"

namespace {

DEFINE_GUID(VCOM_GUID_MSSERIAL_PORT_NAME, 0xA0EC11A8, 0xB16C, 0x11D1, 0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D);
DEFINE_GUID(VCOM_GUID_MSSERIAL_COMM_INFO, 0xEDB16A62, 0xB16C, 0x11D1, 0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D);
DEFINE_GUID(VCOM_GUID_MSSERIAL_HARDWARE_CONFIGURATION, 0x270B9B86, 0xB16D, 0x11D1, 0xBD, 0x98, 0x00, 0xA0, 0xC9,
            0x06, 0xBE, 0x2D);
DEFINE_GUID(VCOM_GUID_MSSERIAL_PERFORMANCE_INFORMATION, 0x56415ACC, 0xB16D, 0x11D1, 0xBD, 0x98, 0x00, 0xA0, 0xC9,
            0x06, 0xBE, 0x2D);
DEFINE_GUID(VCOM_GUID_MSSERIAL_COMM_PROPERTIES, 0x8209EC2A, 0x2D6B, 0x11D2, 0xBA, 0x49, 0x00, 0xA0, 0xC9, 0x06, 0x29,
            0x10);
DEFINE_GUID(VCOM_GUID_DEVICE_INFORMATION, 0x2F8A6504, 0x3E7A, 0x4698, 0xA8, 0xFA, 0xB3, 0x07, 0x3F, 0xDC, 0x19, 0x4D);

// In GUID-index order; one instance each. Driver-wide and never written:
// the library takes it by a non-constant pointer only.
WMIGUIDREGINFO VcomWmiGuids[] = {
    {&VCOM_GUID_MSSERIAL_PORT_NAME, 1, 0},
    {&VCOM_GUID_MSSERIAL_COMM_INFO, 1, 0},
    {&VCOM_GUID_MSSERIAL_HARDWARE_CONFIGURATION, 1, 0},
    {&VCOM_GUID_MSSERIAL_PERFORMANCE_INFORMATION, 1, 0},
    {&VCOM_GUID_MSSERIAL_COMM_PROPERTIES, 1, 0},
    {&VCOM_GUID_DEVICE_INFORMATION, 1, 0},
};

// The MOF resource that describes the custom block; resource names are
// matched without regard to case.
UNICODE_STRING VcomMofResourceName = RTL_CONSTANT_STRING(u"MofResourceName");

NTSTATUS VcomQueryWmiRegInfo(PDEVICE_OBJECT DeviceObject, PULONG RegFlags, PUNICODE_STRING InstanceName,
                             PUNICODE_STRING* RegistryPath, PUNICODE_STRING MofResourceName, PDEVICE_OBJECT* Pdo)
{
    UNREFERENCED_PARAMETER(InstanceName);
    // Instance names come from the PDO.
    *RegFlags = WMIREG_FLAG_INSTANCE_PDO;
    *RegistryPath = &VcomRegistryPath;
    *MofResourceName = VcomMofResourceName;
    *Pdo = VcomExtension(DeviceObject)->PhysicalDeviceObject;
    return STATUS_SUCCESS;
}

NTSTATUS VcomQueryWmiDataBlock(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                               ULONG InstanceCount, PULONG InstanceLengthArray, ULONG BufferAvail, PUCHAR Buffer)
{
    UNREFERENCED_PARAMETER(GuidIndex);
    UNREFERENCED_PARAMETER(InstanceIndex);
    UNREFERENCED_PARAMETER(InstanceCount);
    UNREFERENCED_PARAMETER(InstanceLengthArray);
    UNREFERENCED_PARAMETER(BufferAvail);
    UNREFERENCED_PARAMETER(Buffer);
    return WmiCompleteRequest(DeviceObject, Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
}

NTSTATUS VcomSetWmiDataBlock(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                             ULONG BufferSize, PUCHAR Buffer)
{
    UNREFERENCED_PARAMETER(GuidIndex);
    UNREFERENCED_PARAMETER(InstanceIndex);
    UNREFERENCED_PARAMETER(BufferSize);
    UNREFERENCED_PARAMETER(Buffer);
    return WmiCompleteRequest(DeviceObject, Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
}

NTSTATUS VcomSetWmiDataItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                            ULONG DataItemId, ULONG BufferSize, PUCHAR Buffer)
{
    UNREFERENCED_PARAMETER(GuidIndex);
    UNREFERENCED_PARAMETER(InstanceIndex);
    UNREFERENCED_PARAMETER(DataItemId);
    UNREFERENCED_PARAMETER(BufferSize);
    UNREFERENCED_PARAMETER(Buffer);
    return WmiCompleteRequest(DeviceObject, Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
}

}  // namespace

NTSTATUS VcomWmiRegister(PVCOM_DEVICE_EXTENSION Extension)
{
    WMILIB_CONTEXT& context = Extension->WmiLibContext;
    context.GuidCount = sizeof(VcomWmiGuids) / sizeof(VcomWmiGuids[0]);
    context.GuidList = VcomWmiGuids;
    context.QueryWmiRegInfo = VcomQueryWmiRegInfo;
    context.QueryWmiDataBlock = VcomQueryWmiDataBlock;
    context.SetWmiDataBlock = VcomSetWmiDataBlock;
    context.SetWmiDataItem = VcomSetWmiDataItem;
    context.ExecuteWmiMethod = NULL;
    context.WmiFunctionControl = NULL;
    return IoWMIRegistrationControl(Extension->Self, WMIREG_ACTION_REGISTER);
}

NTSTATUS VcomWmiDeregister(PVCOM_DEVICE_EXTENSION Extension)
{
    return IoWMIRegistrationControl(Extension->Self, WMIREG_ACTION_DEREGISTER);
}

NTSTATUS VcomSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    if (extension->Removed || extension->SurpriseRemoved) {
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_DELETE_PENDING;
    }
    SYSCTL_IRP_DISPOSITION disposition;
    const NTSTATUS status = WmiSystemControl(&extension->WmiLibContext, DeviceObject, Irp, &disposition);
    switch (disposition) {
    case IrpProcessed:
        return status;
    case IrpNotCompleted:
        // The library set the request's status to the one it returned.
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    case IrpNotWmi:
    case IrpForward:
    default:
        return VcomPassThrough(DeviceObject, Irp);
    }
}
