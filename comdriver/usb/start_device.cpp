// Start: the device and configuration descriptors, then the selection.
#include "udv_routines.h"

#include <cstring>

namespace {

// The first read of the configuration descriptor set; a longer set is read
// again with a buffer of its wTotalLength.
constexpr ULONG UDV_FIRST_CONFIGURATION_READ = 521;

// Reads a descriptor of configuration or device index 0 into Buffer, which is
// zeroed first so that bytes the device does not send read as zero.
// *Returned receives the bytes the device sent.
NTSTATUS UdvGetDescriptor(PDEVICE_OBJECT DeviceObject, PURB Urb, UCHAR DescriptorType, PVOID Buffer, ULONG Length,
                          PULONG Returned)
{
    std::memset(Buffer, 0, Length);
    std::memset(Urb, 0, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(Urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), DescriptorType, 0, 0, Buffer, NULL,
                                 Length, NULL);
    const NTSTATUS status = UdvSubmitUrbSync(DeviceObject, Urb);
    *Returned = Urb->UrbControlDescriptorRequest.TransferBufferLength;
    return status;
}

// Reads the whole configuration descriptor set into the record. Any failure
// releases the record, so that Configuration is NULL again.
NTSTATUS UdvReadConfigurationDescriptor(PDEVICE_OBJECT DeviceObject, PURB Urb, PUDV_CONFIGURATION Configuration)
{
    ULONG size = UDV_FIRST_CONFIGURATION_READ;
    for (;;) {
        auto* buffer = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
            ExAllocatePoolWithTag(NonPagedPool, size, UDV_POOL_TAG));
        if (buffer == NULL) {
            UdvReleaseConfiguration(DeviceObject);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ULONG returned = 0;
        NTSTATUS status = UdvGetDescriptor(DeviceObject, Urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, buffer, size,
                                           &returned);
        if (NT_SUCCESS(status) && returned >= sizeof(USB_CONFIGURATION_DESCRIPTOR) && buffer->wTotalLength > size) {
            // Each read is larger than the last, and wTotalLength is 16 bits:
            // the reads end.
            size = buffer->wTotalLength;
            ExFreePoolWithTag(buffer, UDV_POOL_TAG);
            continue;
        }
        // The final read: nothing is parsed past what the device returned.
        if (NT_SUCCESS(status) &&
            (returned < sizeof(USB_CONFIGURATION_DESCRIPTOR) || returned < buffer->wTotalLength)) {
            status = STATUS_DEVICE_DATA_ERROR;
        }
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(buffer, UDV_POOL_TAG);
            UdvReleaseConfiguration(DeviceObject);
            return status;
        }
        Configuration->ConfigurationDescriptor = buffer;
        return STATUS_SUCCESS;
    }
}

// Makes the record and reads the device descriptor into it; on success the
// record is the extension's Configuration.
NTSTATUS UdvReadDeviceDescriptor(PDEVICE_OBJECT DeviceObject, PURB Urb, PUDV_CONFIGURATION* Configuration)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    auto* descriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_DEVICE_DESCRIPTOR), UDV_POOL_TAG));
    auto* configuration = static_cast<PUDV_CONFIGURATION>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(UDV_CONFIGURATION), UDV_POOL_TAG));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (descriptor != NULL && configuration != NULL) {
        ULONG returned = 0;
        status = UdvGetDescriptor(DeviceObject, Urb, USB_DEVICE_DESCRIPTOR_TYPE, descriptor,
                                  sizeof(USB_DEVICE_DESCRIPTOR), &returned);
    }
    if (!NT_SUCCESS(status)) {
        if (configuration != NULL) {
            ExFreePoolWithTag(configuration, UDV_POOL_TAG);
        }
        if (descriptor != NULL) {
            ExFreePoolWithTag(descriptor, UDV_POOL_TAG);
        }
        return status;
    }
    std::memset(configuration, 0, sizeof(UDV_CONFIGURATION));
    configuration->DeviceDescriptor = descriptor;
    configuration->Generation = ++extension->ConfigurationGeneration;
    extension->Configuration = configuration;
    *Configuration = configuration;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS UdvStartDevice(PDEVICE_OBJECT DeviceObject)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    auto* urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), UDV_POOL_TAG));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUDV_CONFIGURATION configuration = NULL;
    NTSTATUS status = UdvReadDeviceDescriptor(DeviceObject, urb, &configuration);
    if (NT_SUCCESS(status)) {
        status = UdvReadConfigurationDescriptor(DeviceObject, urb, configuration);
    }
    ExFreePoolWithTag(urb, UDV_POOL_TAG);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    extension->WaitWakeEnabled =
        (configuration->ConfigurationDescriptor->bmAttributes & USB_CONFIG_REMOTE_WAKEUP) != 0 ? 1 : 0;
    return UdvSelectConfiguration(DeviceObject, configuration);
}
