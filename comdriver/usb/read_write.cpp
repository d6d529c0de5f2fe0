// Reads and writes on pipes. Transfers are not served yet: a request that
// passes the admission test is refused.
#include "udv_routines.h"

NTSTATUS UdvReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read)
{
    UNREFERENCED_PARAMETER(Read);
    const NTSTATUS status =
        UdvCanAcceptRequests(DeviceObject) ? STATUS_INVALID_DEVICE_REQUEST : STATUS_DELETE_PENDING;
    UdvCompleteRequest(Irp, status);
    UdvIoDecrement(DeviceObject);
    return status;
}
