// Teardown of the configuration: the device back to its unconfigured state,
// and the record with everything it owns freed.
#include "udv_routines.h"

#include <cstring>

NTSTATUS UdvDeconfigure(PDEVICE_OBJECT DeviceObject)
{
    NTSTATUS status = STATUS_SUCCESS;
    auto* urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_SELECT_CONFIGURATION), UDV_POOL_TAG));
    if (urb != NULL) {
        std::memset(urb, 0, sizeof(_URB_SELECT_CONFIGURATION));
        // No configuration descriptor: the unconfigured state.
        UsbBuildSelectConfigurationRequest(urb, sizeof(_URB_SELECT_CONFIGURATION), NULL);
        status = UdvSubmitUrbSync(DeviceObject, urb);
        ExFreePoolWithTag(urb, UDV_POOL_TAG);
    }
    UdvReleaseConfiguration(DeviceObject);
    return status;
}

void UdvReleaseConfiguration(PDEVICE_OBJECT DeviceObject)
{
    PUDV_DEVICE_EXTENSION extension = UdvExtension(DeviceObject);
    PUDV_CONFIGURATION configuration = extension->Configuration;
    if (configuration == NULL) {
        return;
    }
    // Every handle bound under this record is stale from now on: its
    // Generation is gone with it.
    extension->Configuration = NULL;
    if (configuration->DeviceDescriptor != NULL) {
        ExFreePoolWithTag(configuration->DeviceDescriptor, UDV_POOL_TAG);
    }
    if (configuration->ConfigurationDescriptor != NULL) {
        ExFreePoolWithTag(configuration->ConfigurationDescriptor, UDV_POOL_TAG);
    }
    if (configuration->InterfaceInformation != NULL) {
        ExFreePoolWithTag(configuration->InterfaceInformation, UDV_POOL_TAG);
    }
    if (configuration->PipeContexts != NULL) {
        ExFreePoolWithTag(configuration->PipeContexts, UDV_POOL_TAG);
    }
    ExFreePoolWithTag(configuration, UDV_POOL_TAG);
}
