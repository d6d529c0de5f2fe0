// Selection: the interfaces the registry asks for, the select-configuration
// request, and the pipe table of the first selected interface with the
// segment size of each bulk and interrupt pipe.
#include "udv_routines.h"

#include <cstring>

namespace {

// The interface search criteria; 0xFFFFFFFF, the stack's "any", unless set.
struct UDV_INTERFACE_TARGET {
    ULONG AlternateSetting;
    ULONG Class;
    ULONG SubClass;
    ULONG Protocol;
};

void UdvReadInterfaceTarget(PDEVICE_OBJECT PhysicalDeviceObject, UDV_INTERFACE_TARGET* Target)
{
    Target->AlternateSetting = 0xFFFFFFFF;
    Target->Class = 0xFFFFFFFF;
    Target->SubClass = 0xFFFFFFFF;
    Target->Protocol = 0xFFFFFFFF;
    UdvReadRegistryDword(PhysicalDeviceObject, u"TargetAlternateSetting", &Target->AlternateSetting);
    UdvReadRegistryDword(PhysicalDeviceObject, u"TargetInterfaceClass", &Target->Class);
    UdvReadRegistryDword(PhysicalDeviceObject, u"TargetInterfaceSubClass", &Target->SubClass);
    UdvReadRegistryDword(PhysicalDeviceObject, u"TargetInterfaceProtocol", &Target->Protocol);
}

// Fills List with the first matching alternate setting of each interface
// number, in number order, and returns how many were found. The list has
// room for `Interfaces` entries.
ULONG UdvFindInterfaces(PUSB_CONFIGURATION_DESCRIPTOR Descriptor, const UDV_INTERFACE_TARGET& Target,
                        PUSBD_INTERFACE_LIST_ENTRY List, ULONG Interfaces)
{
    ULONG found = 0;
    for (ULONG number = 0; number < 256 && found < Interfaces; ++number) {
        PUSB_INTERFACE_DESCRIPTOR match = USBD_ParseConfigurationDescriptorEx(
            Descriptor, Descriptor, static_cast<LONG>(number), static_cast<LONG>(Target.AlternateSetting),
            static_cast<LONG>(Target.Class), static_cast<LONG>(Target.SubClass), static_cast<LONG>(Target.Protocol));
        if (match != NULL) {
            List[found].InterfaceDescriptor = match;
            List[found].Interface = NULL;
            ++found;
        }
    }
    return found;
}

// "EP<number>_SegmentSize", with the endpoint number in decimal.
void UdvSegmentSizeValueName(UCHAR EndpointNumber, WCHAR* Name)
{
    WCHAR digits[4];
    int count = 0;
    do {
        digits[count++] = static_cast<WCHAR>(u'0' + EndpointNumber % 10);
        EndpointNumber = static_cast<UCHAR>(EndpointNumber / 10);
    } while (EndpointNumber != 0);
    int at = 0;
    Name[at++] = u'E';
    Name[at++] = u'P';
    while (count > 0) {
        Name[at++] = digits[--count];
    }
    wcscpy(Name + at, u"_SegmentSize");
}

BOOLEAN UdvIsSegmentedPipe(const USBD_PIPE_INFORMATION& Pipe)
{
    return Pipe.PipeType == UsbdPipeTypeBulk || Pipe.PipeType == UsbdPipeTypeInterrupt;
}

// A bulk or interrupt pipe that could move no data per URB cannot be served:
// its segments would all be empty. The device's descriptor is at fault for a
// MaximumPacketSize of 0, the device's settings for a MaximumTransferSize of 0.
NTSTATUS UdvCheckSegmentedPipe(const USBD_PIPE_INFORMATION& Pipe)
{
    if (!UdvIsSegmentedPipe(Pipe)) {
        return STATUS_SUCCESS;
    }
    if (Pipe.MaximumPacketSize == 0) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    if (Pipe.MaximumTransferSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Keeps a copy of the first selected interface and builds its pipe table.
NTSTATUS UdvBuildPipeTable(PDEVICE_OBJECT DeviceObject, PUDV_CONFIGURATION Configuration,
                           PUSBD_INTERFACE_INFORMATION Selected)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    for (ULONG index = 0; index < Selected->NumberOfPipes; ++index) {
        const NTSTATUS status = UdvCheckSegmentedPipe(Selected->Pipes[index]);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPool, Selected->Length, UDV_POOL_TAG));
    const SIZE_T tableSize = Selected->NumberOfPipes * sizeof(UDV_PIPE_CONTEXT);
    auto* pipes = tableSize == 0 ? NULL
                                 : static_cast<PUDV_PIPE_CONTEXT>(
                                       ExAllocatePoolWithTag(NonPagedPool, tableSize, UDV_POOL_TAG));
    if (copy == NULL || (tableSize != 0 && pipes == NULL)) {
        if (pipes != NULL) {
            ExFreePoolWithTag(pipes, UDV_POOL_TAG);
        }
        if (copy != NULL) {
            ExFreePoolWithTag(copy, UDV_POOL_TAG);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(copy, Selected, Selected->Length);
    for (ULONG index = 0; index < copy->NumberOfPipes; ++index) {
        pipes[index].PipeInformation = &copy->Pipes[index];
        pipes[index].SegmentSize = UdvIsSegmentedPipe(copy->Pipes[index])
                                       ? UdvSegmentSize(extension->PhysicalDeviceObject, copy->Pipes[index])
                                       : 0;
    }
    Configuration->InterfaceInformation = copy;
    Configuration->PipeContexts = pipes;
    return STATUS_SUCCESS;
}

// Builds the request for the interfaces in List, submits it and builds the
// pipe table. The request is freed on every path.
NTSTATUS UdvSubmitSelection(PDEVICE_OBJECT DeviceObject, PUDV_CONFIGURATION Configuration,
                            PUSBD_INTERFACE_LIST_ENTRY List)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    // The library's request carries its own tag; it is freed with ExFreePool.
    PURB urb = USBD_CreateConfigurationRequestEx(Configuration->ConfigurationDescriptor, List);
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Only the first interface is exposed, so only its pipes get the
    // driver's transfer size; the others keep what the library set.
    PUSBD_INTERFACE_INFORMATION first = List[0].Interface;
    for (ULONG index = 0; index < first->NumberOfPipes; ++index) {
        first->Pipes[index].MaximumTransferSize = extension->MaximumTransferSize;
        first->Pipes[index].PipeFlags = 0;
    }
    NTSTATUS status = UdvSubmitUrbSync(DeviceObject, urb);
    if (NT_SUCCESS(status)) {
        Configuration->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        status = UdvBuildPipeTable(DeviceObject, Configuration, first);
    }
    ExFreePool(urb);
    return status;
}

}  // namespace

NTSTATUS UdvSelectConfiguration(PDEVICE_OBJECT DeviceObject, PUDV_CONFIGURATION Configuration)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    UDV_INTERFACE_TARGET target;
    UdvReadInterfaceTarget(extension->PhysicalDeviceObject, &target);

    const ULONG interfaces = Configuration->ConfigurationDescriptor->bNumInterfaces;
    if (interfaces == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // One entry per interface and the NULL entry that ends the list.
    const SIZE_T listSize = (interfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, listSize, UDV_POOL_TAG));
    if (list == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG found = UdvFindInterfaces(Configuration->ConfigurationDescriptor, target, list, interfaces);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (found != 0) {
        list[found].InterfaceDescriptor = NULL;
        list[found].Interface = NULL;
        status = UdvSubmitSelection(DeviceObject, Configuration, list);
    }
    ExFreePoolWithTag(list, UDV_POOL_TAG);
    return status;
}

ULONG UdvSegmentSize(PDEVICE_OBJECT PhysicalDeviceObject, const USBD_PIPE_INFORMATION& Pipe)
{
    const ULONGLONG packet = Pipe.MaximumPacketSize;
    const ULONG transfer = Pipe.MaximumTransferSize;
    if (packet == 0 || transfer == 0) {
        return 0;
    }
    // By default an IN pipe moves one packet per URB, an OUT pipe as much as
    // the stack takes.
    ULONG value = USB_ENDPOINT_DIRECTION_IN(Pipe.EndpointAddress) ? Pipe.MaximumPacketSize : transfer;
    WCHAR name[32];
    UdvSegmentSizeValueName(static_cast<UCHAR>(Pipe.EndpointAddress & ~USB_ENDPOINT_DIRECTION_MASK), name);
    UdvReadRegistryDword(PhysicalDeviceObject, name, &value);
    // Rounded up to whole packets in 64 bits: a value near 2^32 must not wrap to 0.
    ULONGLONG segment = value == 0 ? packet : (value + packet - 1) / packet * packet;
    if (segment > transfer) {
        segment = transfer;
    }
    return static_cast<ULONG>(segment);
}
