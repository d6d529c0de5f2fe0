// Power states and the power request parameters drivers see.
#pragma once

#include "kernel/basetypes.h"

enum SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
};
using PSYSTEM_POWER_STATE = SYSTEM_POWER_STATE*;

enum DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5
};
using PDEVICE_POWER_STATE = DEVICE_POWER_STATE*;

union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};
using PPOWER_STATE = POWER_STATE*;

enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };

enum POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject
};

struct IRP;
struct DEVICE_OBJECT;
struct IO_STATUS_BLOCK;

using PREQUEST_POWER_COMPLETE = void (*)(DEVICE_OBJECT* DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                         PVOID Context, IO_STATUS_BLOCK* IoStatus);

// Builds a power request for the top of DeviceObject's stack (DeviceObject is
// the PDO) and sends it; CompletionFunction runs with its final status, after
// which the request is freed. Returns STATUS_PENDING once it is on its way.
NTSTATUS PoRequestPowerIrp(DEVICE_OBJECT* DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, IRP** Irp);
// Passes a power request to the next driver. Set and query requests are
// serialised per device object: one system and one device request at a time,
// the next released by PoStartNextPowerIrp.
NTSTATUS PoCallDriver(DEVICE_OBJECT* DeviceObject, IRP* Irp);
void PoStartNextPowerIrp(IRP* Irp);
POWER_STATE PoSetPowerState(DEVICE_OBJECT* DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
