// IoWMIRegistrationControl: the system's WMI component's record of providers.
#include "kernel/wmi.h"

#include "kernel/irql.h"
#include "kernel/status.h"
#include "sim/verifier.h"

NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    sim::RequireIrqlAtMost("IoWMIRegistrationControl", PASSIVE_LEVEL);
    if (Action != WMIREG_ACTION_REGISTER && Action != WMIREG_ACTION_DEREGISTER) {
        sim::NotImplemented("IoWMIRegistrationControl");
        return STATUS_NOT_IMPLEMENTED;
    }
    return STATUS_SUCCESS;
}
