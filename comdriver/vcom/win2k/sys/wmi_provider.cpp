// The port as a WMI data provider: its registration with the six blocks it
// answers for, the dispatch of IRP_MJ_SYSTEM_CONTROL through the WMI
// library, and the library routines behind the blocks. Only the port-name,
// performance and custom blocks hold data; the other standard blocks are
// registered so that the port shows among the serial ports, and refused.
#include "vcom_routines.h"
#include "vcom_wmi.h"

#include <cstring>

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

// GUID indexes, in the order of VcomWmiGuids.
enum VCOM_WMI_BLOCK : ULONG {
    VCOM_WMI_INDEX_PORT_NAME = 0,
    VCOM_WMI_INDEX_COMM_INFO = 1,
    VCOM_WMI_INDEX_HARDWARE_CONFIGURATION = 2,
    VCOM_WMI_INDEX_PERFORMANCE_INFORMATION = 3,
    VCOM_WMI_INDEX_COMM_PROPERTIES = 4,
    VCOM_WMI_INDEX_DEVICE_INFORMATION = 5,
};

// The counted string of the port-name block: a USHORT byte length, then the
// name and its NUL. *Size is the bytes used or, with
// STATUS_BUFFER_TOO_SMALL, needed.
NTSTATUS VcomQueryPortNameBlock(PVCOM_DEVICE_EXTENSION Extension, ULONG BufferAvail, PUCHAR Buffer, PULONG Size)
{
    *Size = 0;
    // One character beyond the value's room, so that a name filling the
    // whole value still has a NUL behind it.
    WCHAR name[VCOM_WMI_PORT_NAME_CHARS + 1] = {};
    const NTSTATUS status = VcomReadPortName(Extension, name, VCOM_WMI_PORT_NAME_CHARS);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG chars = 0;
    while (chars < VCOM_WMI_PORT_NAME_CHARS && name[chars] != 0) {
        ++chars;
    }
    const USHORT nameBytes = static_cast<USHORT>((chars + 1) * sizeof(WCHAR));
    *Size = sizeof(USHORT) + nameBytes;
    if (BufferAvail < *Size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(Buffer, &nameBytes, sizeof(USHORT));
    std::memcpy(Buffer + sizeof(USHORT), name, nameBytes);
    return STATUS_SUCCESS;
}

NTSTATUS VcomQueryPerformanceBlock(PVCOM_DEVICE_EXTENSION Extension, ULONG BufferAvail, PUCHAR Buffer, PULONG Size)
{
    *Size = sizeof(SERIAL_WMI_PERF_DATA);
    if (BufferAvail < *Size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(Buffer, &Extension->WmiPerfData, sizeof(SERIAL_WMI_PERF_DATA));
    return STATUS_SUCCESS;
}

NTSTATUS VcomQueryDeviceInformationBlock(ULONG BufferAvail, PUCHAR Buffer, PULONG Size)
{
    *Size = sizeof(VCOM_WMI_DEVICE_INFORMATION);
    if (BufferAvail < *Size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    VCOM_WMI_DEVICE_INFORMATION block;
    block.DebugLevel = VcomDebugLevel;
    block.ModelNameSize = sizeof(VCOM_WMI_MODEL_NAME);
    std::memcpy(block.ModelName, VCOM_WMI_MODEL_NAME, sizeof(VCOM_WMI_MODEL_NAME));
    // The buffer follows a WNODE header, but nothing promises more than byte
    // alignment for a block of odd size.
    std::memcpy(Buffer, &block, sizeof(block));
    return STATUS_SUCCESS;
}

NTSTATUS VcomQueryWmiDataBlock(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                               ULONG InstanceCount, PULONG InstanceLengthArray, ULONG BufferAvail, PUCHAR Buffer)
{
    // Every block has one instance, so the library asks for exactly it.
    UNREFERENCED_PARAMETER(InstanceIndex);
    UNREFERENCED_PARAMETER(InstanceCount);
    PVCOM_DEVICE_EXTENSION extension = VcomExtension(DeviceObject);
    NTSTATUS status;
    ULONG size = 0;
    switch (GuidIndex) {
    case VCOM_WMI_INDEX_PORT_NAME:
        status = VcomQueryPortNameBlock(extension, BufferAvail, Buffer, &size);
        break;
    case VCOM_WMI_INDEX_PERFORMANCE_INFORMATION:
        status = VcomQueryPerformanceBlock(extension, BufferAvail, Buffer, &size);
        break;
    case VCOM_WMI_INDEX_DEVICE_INFORMATION:
        status = VcomQueryDeviceInformationBlock(BufferAvail, Buffer, &size);
        break;
    case VCOM_WMI_INDEX_COMM_INFO:
    case VCOM_WMI_INDEX_HARDWARE_CONFIGURATION:
    case VCOM_WMI_INDEX_COMM_PROPERTIES:
        // Registered so that the port shows among the system's serial
        // ports, but the device reports nothing these blocks would hold.
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    default:
        status = STATUS_WMI_GUID_NOT_FOUND;
        break;
    }
    if (status == STATUS_SUCCESS) {
        InstanceLengthArray[0] = size;
    }
    return WmiCompleteRequest(DeviceObject, Irp, status, size, IO_NO_INCREMENT);
}

// What a set of a standard block gets: the port-name, configuration and
// property blocks cannot be set at all, the counters only not by WMI.
NTSTATUS VcomRefuseStandardBlockSet(ULONG GuidIndex)
{
    switch (GuidIndex) {
    case VCOM_WMI_INDEX_PORT_NAME:
    case VCOM_WMI_INDEX_COMM_INFO:
    case VCOM_WMI_INDEX_HARDWARE_CONFIGURATION:
    case VCOM_WMI_INDEX_COMM_PROPERTIES:
        return STATUS_INVALID_DEVICE_REQUEST;
    case VCOM_WMI_INDEX_PERFORMANCE_INFORMATION:
        return STATUS_UNSUCCESSFUL;
    default:
        return STATUS_WMI_GUID_NOT_FOUND;
    }
}

NTSTATUS VcomSetWmiDataBlock(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                             ULONG BufferSize, PUCHAR Buffer)
{
    UNREFERENCED_PARAMETER(InstanceIndex);
    NTSTATUS status;
    ULONG size = 0;
    if (GuidIndex != VCOM_WMI_INDEX_DEVICE_INFORMATION) {
        status = VcomRefuseStandardBlockSet(GuidIndex);
    } else if (BufferSize < sizeof(ULONG)) {
        status = STATUS_INFO_LENGTH_MISMATCH;
    } else {
        // Only DebugLevel is writable; the model name that follows it in
        // the block is the driver's and stays as it is.
        std::memcpy(&VcomDebugLevel, Buffer, sizeof(ULONG));
        size = sizeof(ULONG);
        status = STATUS_SUCCESS;
    }
    return WmiCompleteRequest(DeviceObject, Irp, status, size, IO_NO_INCREMENT);
}

NTSTATUS VcomSetWmiDataItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                            ULONG DataItemId, ULONG BufferSize, PUCHAR Buffer)
{
    UNREFERENCED_PARAMETER(InstanceIndex);
    NTSTATUS status;
    ULONG size = 0;
    if (GuidIndex != VCOM_WMI_INDEX_DEVICE_INFORMATION) {
        status = VcomRefuseStandardBlockSet(GuidIndex);
    } else if (DataItemId != VCOM_WMI_ITEM_DEBUG_LEVEL) {
        // Item 2, the model name, is read-only; there are no others.
        status = STATUS_WMI_ITEMID_NOT_FOUND;
    } else if (BufferSize != sizeof(ULONG)) {
        status = STATUS_INFO_LENGTH_MISMATCH;
    } else {
        std::memcpy(&VcomDebugLevel, Buffer, sizeof(ULONG));
        size = sizeof(ULONG);
        status = STATUS_SUCCESS;
    }
    return WmiCompleteRequest(DeviceObject, Irp, status, size, IO_NO_INCREMENT);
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
