// The routines of zevusbdv, by concern. Private to the driver.
#pragma once

#include "udv_extension.h"

// --- entry and dispatch table (driver_entry.cpp) ---
void UdvUnload(PDRIVER_OBJECT DriverObject);
// Entry wrappers: each takes a reference and hands the request to its handler.
NTSTATUS UdvDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvDispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvDispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvDispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvPnpEntry(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvPowerEntry(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Passes the request to the lower driver untouched; no reference, no admission test.
NTSTATUS UdvDispatchPassThrough(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// --- AddDevice (add_device.cpp) ---
NTSTATUS UdvAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
// Asks the PDO directly for the device's capabilities.
NTSTATUS UdvQueryCapabilities(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_CAPABILITIES Capabilities);

// The diagnostic level read from "DebugLevel" at AddDevice.
extern ULONG UdvDebugLevel;

// --- references and admission (io_count.cpp) ---
void UdvIoIncrement(PDEVICE_OBJECT DeviceObject);
LONG UdvIoDecrement(PDEVICE_OBJECT DeviceObject);
// The same with IoCountLock already held, for changes that must go together
// with other fields kept under that lock.
void UdvIoIncrementLocked(PUDV_DEVICE_EXTENSION Extension);
LONG UdvIoDecrementLocked(PUDV_DEVICE_EXTENSION Extension);
// Started, with no stop or removal pending and not removed.
BOOLEAN UdvCanAcceptRequests(PDEVICE_OBJECT DeviceObject);
// The requests a client needs to let go of its pipe (close, abort-pipe,
// reset-pipe) are admitted also while a stop or removal is being considered,
// so that a client can end a transfer the query is waiting for.
BOOLEAN UdvCanAcceptPipeRelease(PDEVICE_OBJECT DeviceObject);
// Writes one Plug and Play flag (or IoState) with StateLock held.
void UdvSetFlag(PUDV_DEVICE_EXTENSION Extension, BOOLEAN* Flag, BOOLEAN Value);
void UdvSetIoState(PUDV_DEVICE_EXTENSION Extension, ULONG IoState);

// --- registry (registry.cpp) ---
// Reads a 32-bit value of the device's hardware key into *Value, which is
// written only on success.
NTSTATUS UdvReadRegistryDword(PDEVICE_OBJECT PhysicalDeviceObject, PCWSTR ValueName, PULONG Value);

// --- synchronous forwarding (sync_forward.cpp) ---
NTSTATUS UdvSignalEventCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// Sends the request, already set up for the next driver, to LowerDeviceObject
// and waits for it; the request comes back to the caller.
NTSTATUS UdvSendAndWait(PDEVICE_OBJECT LowerDevice, PIRP Irp);
// Copies the current stack location to the next and sends it and waits.
NTSTATUS UdvForwardAndWait(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// --- URBs and pipe requests (urb_requests.cpp) ---
NTSTATUS UdvSubmitUrbSync(PDEVICE_OBJECT DeviceObject, PURB Urb);
// Sends an internal hub request without buffers, with Argument1 in its
// stack location, to TargetDevice and waits for it.
NTSTATUS UdvSendInternalRequest(PDEVICE_OBJECT TargetDevice, ULONG IoControlCode, PVOID Argument1);
NTSTATUS UdvResetPipe(PDEVICE_OBJECT DeviceObject, PUDV_PIPE_CONTEXT PipeContext);
NTSTATUS UdvAbortPipe(PDEVICE_OBJECT DeviceObject, PUDV_PIPE_CONTEXT PipeContext);
// Aborts every pipe whose open marker is set; the status of the last abort.
NTSTATUS UdvAbortOpenPipes(PDEVICE_OBJECT DeviceObject);
// Aborts every pipe of the exposed interface, open or not.
NTSTATUS UdvAbortAllPipes(PDEVICE_OBJECT DeviceObject);
// Sends Urb, a transfer URB from this driver's pool, down on Irp itself and
// returns STATUS_PENDING (urb_on_request.cpp). When the transfer ends, the
// request's Information is the bytes it moved, the URB is freed and a
// reference the caller holds for the request is released.
NTSTATUS UdvSendUrbOnRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, PURB Urb);

// --- start and configuration (start_device.cpp, select_configuration.cpp, deconfigure.cpp) ---
NTSTATUS UdvStartDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS UdvSelectConfiguration(PDEVICE_OBJECT DeviceObject, PUDV_CONFIGURATION Configuration);
// Bytes per URB of a bulk or interrupt pipe, 0 when the pipe cannot move data
// (a MaximumPacketSize or MaximumTransferSize of 0).
ULONG UdvSegmentSize(PDEVICE_OBJECT PhysicalDeviceObject, const USBD_PIPE_INFORMATION& Pipe);
NTSTATUS UdvDeconfigure(PDEVICE_OBJECT DeviceObject);
void UdvReleaseConfiguration(PDEVICE_OBJECT DeviceObject);

// --- pipe handles (pipe_handles.cpp) ---
NTSTATUS UdvDispatchCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Create);
NTSTATUS UdvCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Create);
// The pipe a file object is bound to under the current configuration, or
// NULL: no file object, a handle that names no pipe, or one opened under a
// configuration that has since been released.
PUDV_PIPE_CONTEXT UdvBoundPipe(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject);

// --- Plug and Play (pnp.cpp, pnp_removal.cpp, query_capabilities.cpp) ---
NTSTATUS UdvDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvPassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvFinish(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);
NTSTATUS UdvPnpQueryRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvPnpCancelRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvPnpSurpriseRemoval(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvPnpRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Waits until only `Remaining` references are left, aborting the pipes again
// while it waits, so that a transfer sent down after an abort cannot hold it.
void UdvDrainRequests(PDEVICE_OBJECT DeviceObject, LONG Remaining);
// Waits until no power-down worker is queued or running. PASSIVE_LEVEL; the
// caller must not hold a reference the worker's drain waits for.
void UdvWaitForPowerDown(PDEVICE_OBJECT DeviceObject);
NTSTATUS UdvHandleQueryCapabilities(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void UdvDisableInterface(PUDV_DEVICE_EXTENSION Extension);

// --- power (power.cpp, power_system.cpp, power_device.cpp, power_down.cpp,
// power_askers.cpp, wait_wake.cpp, power_request.cpp) ---
NTSTATUS UdvDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Each of these owns the request and the reference taken on entry.
void UdvQuerySystemPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void UdvSetSystemPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void UdvQueryDevicePower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void UdvSetDevicePower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The device state that system state `SystemState` takes the device to.
DEVICE_POWER_STATE UdvDeviceStateFor(PUDV_DEVICE_EXTENSION Extension, SYSTEM_POWER_STATE SystemState);
// Closes IoState and queues the drain that precedes a device power-down;
// STATUS_PENDING when the worker has the request.
NTSTATUS UdvBeginPowerDown(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvDevicePowerComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS UdvDispatchWaitWake(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvArmWaitWake(PUDV_DEVICE_EXTENSION Extension);
void UdvDisarmWaitWake(PUDV_DEVICE_EXTENSION Extension);
// Arms wake-up again if the configuration announces it and the device is
// started with no stop or removal pending.
void UdvRearmWaitWake(PUDV_DEVICE_EXTENSION Extension);
// Disarms wake-up and waits until no wait-wake request of this driver, nor
// anything its callback started, is left. PASSIVE_LEVEL.
void UdvEndWaitWake(PUDV_DEVICE_EXTENSION Extension);
// Asks for device power state `State` for the whole stack and waits for it.
NTSTATUS UdvRequestDevicePower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State);
// Counts a party that holds a reference while it waits for a device power
// request, from just before the request is asked for until it has finished
// (power_askers.cpp).
void UdvBeginDevicePowerWait(PDEVICE_OBJECT DeviceObject);
void UdvEndDevicePowerWait(PDEVICE_OBJECT DeviceObject);
// The power-down worker's drain: releases the device request's own
// reference and those of the waiting parties, and takes them back.
void UdvReleasePowerDownReferences(PDEVICE_OBJECT DeviceObject);
void UdvRetakePowerDownReferences(PDEVICE_OBJECT DeviceObject);

// --- device control (device_control.cpp) ---
NTSTATUS UdvDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// --- configuration and pipe queries (control_queries.cpp) ---
NTSTATUS UdvGetConfigDescriptor(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvGetPipeInfo(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvGetMaxPacketSize(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// --- class and vendor control transfers (control_transfer.cpp) ---
NTSTATUS UdvVendorWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvControlTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// One synchronous class or vendor request to TargetDevice. Data holds
// wLength bytes; after a request from the device all of them are defined:
// what the device sent, then zeros.
NTSTATUS UdvSendControlRequest(PDEVICE_OBJECT TargetDevice, UCHAR RequestType, UCHAR Request, USHORT Value,
                               USHORT Index, USHORT Length, PVOID Data);
// The URB function of a class or vendor request, by type and recipient in
// bmRequestType; 0 for a standard or reserved type or a recipient above 3.
USHORT UdvControlUrbFunction(UCHAR RequestType);

// --- hub port requests (port_requests.cpp) ---
NTSTATUS UdvResetDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvGetPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus);
NTSTATUS UdvEnablePort(PDEVICE_OBJECT DeviceObject);
NTSTATUS UdvResetPort(PDEVICE_OBJECT DeviceObject);
NTSTATUS UdvCyclePort(PDEVICE_OBJECT DeviceObject);

// --- reads and writes (read_write.cpp) ---
NTSTATUS UdvReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read);

// --- pipe transfers and direct control transfers of the control interface
// (pipe_transfer_ioctl.cpp, control_transfer_direct.cpp). Each completes the
// request itself, or passes it down and returns STATUS_PENDING. ---
NTSTATUS UdvPipeTransferBuffered(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvPipeTransferDirect(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS UdvControlTransferDirect(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Completes a request that was refused before any work, with Information 0.
NTSTATUS UdvCompleteRequest(PIRP Irp, NTSTATUS Status);
