// USBD_CreateConfigurationRequestEx: the select-configuration request a driver
// submits to configure the interfaces it chose.
#include "usb/usbd_library.h"

#include "kernel/irql.h"
#include "sim/verifier.h"
#include "usb/urb_builders.h"

#include <cstring>
#include <limits>

namespace {

// Interface and pipe totals that GET_SELECT_CONFIGURATION_REQUEST_SIZE needs to size the request.
struct RequestShape {
    std::size_t interfaces = 0;
    std::size_t pipes = 0;
};

// Walks the list up to the first entry whose InterfaceDescriptor is null, counting entries and
// summing bNumEndpoints. Interfaces with 2 and 3 endpoints give 2 interfaces and 5 pipes. A list
// that starts with the null entry gives 0 and 0.
RequestShape MeasureInterfaceList(const USBD_INTERFACE_LIST_ENTRY* list)
{
    RequestShape shape;
    for (const USBD_INTERFACE_LIST_ENTRY* entry = list; entry->InterfaceDescriptor != nullptr; ++entry) {
        ++shape.interfaces;
        shape.pipes += entry->InterfaceDescriptor->bNumEndpoints;
    }
    return shape;
}

// The driver may raise MaximumTransferSize before it submits the request; the
// stack fills in everything else about each pipe when it selects.
void FillInterfaceRecord(USBD_INTERFACE_INFORMATION* record, const USB_INTERFACE_DESCRIPTOR& descriptor)
{
    // Length covers the record and its pipe array, and NextInterfaceRecord steps by it, so it must
    // match the space the size computation reserved for this interface.
    record->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(descriptor.bNumEndpoints));
    record->InterfaceNumber = descriptor.bInterfaceNumber;
    record->AlternateSetting = descriptor.bAlternateSetting;
    record->Class = descriptor.bInterfaceClass;
    record->SubClass = descriptor.bInterfaceSubClass;
    record->Protocol = descriptor.bInterfaceProtocol;
    record->NumberOfPipes = descriptor.bNumEndpoints;
    for (ULONG index = 0; index < record->NumberOfPipes; ++index) {
        record->Pipes[index].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        record->Pipes[index].PipeFlags = 0;
    }
}

USBD_INTERFACE_INFORMATION* NextInterfaceRecord(USBD_INTERFACE_INFORMATION* record)
{
    // Records have different sizes and lie back to back, so the step is counted in bytes from this
    // record's start.
    return reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<UCHAR*>(record) + record->Length);
}

}  // namespace

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    sim::RequireIrqlAtMost("USBD_CreateConfigurationRequestEx", PASSIVE_LEVEL);
    // The same null-terminated walk sizes the request here and fills it below, so the number of
    // records written equals the number reserved.
    const RequestShape shape = MeasureInterfaceList(InterfaceList);
    const std::size_t size = GET_SELECT_CONFIGURATION_REQUEST_SIZE(shape.interfaces, shape.pipes);
    // Hdr.Length could not describe a larger request; truncating it would make
    // the stack read the interface records short.
    if (size > std::numeric_limits<USHORT>::max()) {
        return nullptr;
    }
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, USBD_POOL_TAG));
    if (urb == nullptr) {
        return nullptr;
    }
    // Every field that neither the builder nor FillInterfaceRecord sets stays zero.
    std::memset(urb, 0, size);
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), ConfigurationDescriptor);

    USBD_INTERFACE_INFORMATION* record = &urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        FillInterfaceRecord(record, *entry->InterfaceDescriptor);
        // Points the caller's entry at its record inside the URB, so that pointer is usable only
        // as long as the URB is.
        entry->Interface = record;
        record = NextInterfaceRecord(record);
    }
    return urb;
}

void USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation)
{
    sim::RequireIrqlAtMost("USBD_GetUSBDIVersion", PASSIVE_LEVEL);
    // A null pointer is ignored without an error.
    if (VersionInformation != nullptr) {
        VersionInformation->USBDI_Version = USBD_USBDI_VERSION;
        VersionInformation->Supported_USB_Version = USBD_SUPPORTED_USB_VERSION;
    }
}
