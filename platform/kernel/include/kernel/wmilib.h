// The WMI library: a driver describes its data blocks in a WMILIB_CONTEXT and
// hands every IRP_MJ_SYSTEM_CONTROL request to WmiSystemControl, which decodes
// the request's WNODE and calls the context's routine for it.
#pragma once

#include "kernel/basetypes.h"
#include "kernel/irp.h"
#include "kernel/objects.h"
#include "kernel/unicode.h"
#include "kernel/wmi.h"

// One data block a provider answers for: its GUID and how many instances.
struct WMIGUIDREGINFO {
    LPCGUID Guid;
    ULONG InstanceCount;
    ULONG Flags;  // WMIREG_FLAG_*
};
using PWMIGUIDREGINFO = WMIGUIDREGINFO*;

enum WMIENABLEDISABLECONTROL { WmiEventControl, WmiDataBlockControl };

// Fills the provider's registration: flags, instance name or PDO, registry
// path and MOF resource name. Called for IRP_MN_REGINFO.
using PWMI_QUERY_REGINFO = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PULONG RegFlags, PUNICODE_STRING InstanceName,
                                        PUNICODE_STRING* RegistryPath, PUNICODE_STRING MofResourceName,
                                        PDEVICE_OBJECT* Pdo);
// The data routines end with WmiCompleteRequest and return its result.
using PWMI_QUERY_DATABLOCK = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex,
                                          ULONG InstanceIndex, ULONG InstanceCount, PULONG InstanceLengthArray,
                                          ULONG BufferAvail, PUCHAR Buffer);
using PWMI_SET_DATABLOCK = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                                        ULONG BufferSize, PUCHAR Buffer);
using PWMI_SET_DATAITEM = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                                       ULONG DataItemId, ULONG BufferSize, PUCHAR Buffer);
using PWMI_EXECUTE_METHOD = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex,
                                         ULONG InstanceIndex, ULONG MethodId, ULONG InBufferSize,
                                         ULONG OutBufferSize, PUCHAR Buffer);
using PWMI_FUNCTION_CONTROL = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex,
                                           WMIENABLEDISABLECONTROL Function, BOOLEAN Enable);

struct WMILIB_CONTEXT {
    ULONG GuidCount;
    PWMIGUIDREGINFO GuidList;
    PWMI_QUERY_REGINFO QueryWmiRegInfo;
    PWMI_QUERY_DATABLOCK QueryWmiDataBlock;
    PWMI_SET_DATABLOCK SetWmiDataBlock;  // optional
    PWMI_SET_DATAITEM SetWmiDataItem;    // optional
    PWMI_EXECUTE_METHOD ExecuteWmiMethod;        // optional
    PWMI_FUNCTION_CONTROL WmiFunctionControl;    // optional
};
using PWMILIB_CONTEXT = WMILIB_CONTEXT*;

// What WmiSystemControl did with a request, and so what its caller must do:
// IrpProcessed, nothing (the request is completed or will be); IrpNotCompleted,
// complete it; IrpNotWmi and IrpForward, pass it to the next lower driver.
enum SYSCTL_IRP_DISPOSITION { IrpProcessed, IrpNotCompleted, IrpNotWmi, IrpForward };
using PSYSCTL_IRP_DISPOSITION = SYSCTL_IRP_DISPOSITION*;

NTSTATUS WmiSystemControl(PWMILIB_CONTEXT WmiLibInfo, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                          PSYSCTL_IRP_DISPOSITION IrpDisposition);

// Finishes a request a data routine was called for: writes the WNODE reply for
// Status and BufferUsed (the bytes used, or needed with
// STATUS_BUFFER_TOO_SMALL) and completes the request with PriorityBoost.
// Returns the request's final status.
NTSTATUS WmiCompleteRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status, ULONG BufferUsed,
                            CCHAR PriorityBoost);
