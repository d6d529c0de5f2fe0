// The routines of zevvcom, by concern. Private to the driver and its tests.
#pragma once

#include "vcom_extension.h"

// --- entry, dispatch table and pass-through (driver_entry.cpp) ---
// The copy of the registry path given to DriverEntry (paged, "filt"), handed
// to WMI as the driver's registry path; empty after VcomUnload.
extern UNICODE_STRING VcomRegistryPath;
// One diagnostic level for the whole driver: every AddDevice overwrites it
// from the device's "DebugLevel" value when that exists. Read and written
// without a lock.
extern ULONG VcomDebugLevel;
void VcomUnload(PDRIVER_OBJECT DriverObject);
// Hands the request to LowerDeviceObject untouched: no remove lock, no state.
NTSTATUS VcomPassThrough(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// --- AddDevice (add_device.cpp, port_device.cpp, settings.cpp) ---
NTSTATUS VcomAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
// Creates the port's device object, registers and enables its COM port
// interface and attaches it to the stack; on failure nothing is left.
NTSTATUS VcomCreatePortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                              PDEVICE_OBJECT* DeviceObject);
// Reads one 32-bit value of the device's hardware key into *Value, written
// only on success. A value of fewer than four data bytes reads as those bytes
// followed by zeros.
NTSTATUS VcomGetRegistryDword(PDEVICE_OBJECT PhysicalDeviceObject, PCWSTR ValueName, PULONG Value);
// Reads the port's settings with their defaults and adjustments.
void VcomReadSettings(PVCOM_DEVICE_EXTENSION Extension);
// What a "TxKickThreshold" value present in the registry is stored as.
ULONG VcomAdjustKickThreshold(ULONG Value);
// A transfer size or threshold fitted to a pipe's packet size (not 0): the
// packet size when the value is not larger, else the value rounded up to a
// whole number of packets.
ULONG VcomFitToPacketSize(ULONG Value, ULONG PacketSize);

// --- Plug and Play and power (pnp.cpp, power.cpp) ---
NTSTATUS VcomPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Takes the port's own resources down before the removal is passed on.
NTSTATUS VcomShutdownPort(PDEVICE_OBJECT DeviceObject);
// Disables the interface, detaches, frees the interface name and deletes the
// device object; the status of disabling the interface.
NTSTATUS VcomDeletePortDevice(PDEVICE_OBJECT DeviceObject);

// --- the channel to the device below (pipe_requests.cpp, control_request.cpp) ---
// Each sends one request to LowerDeviceObject and waits for it; PASSIVE_LEVEL.
NTSTATUS VcomOpenClosePipe(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject, BOOLEAN Open);
NTSTATUS VcomResetPipe(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject);
NTSTATUS VcomAbortPipe(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject);
NTSTATUS VcomGetMaxPacketSize(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject, PULONG MaxPacketSize);
// A class or vendor control request on the device's default pipe; Data holds
// wLength bytes to send (bit 7 of bmRequestType clear) or to receive (set).
NTSTATUS VcomControlRequest(PDEVICE_OBJECT LowerDeviceObject, UCHAR bmRequestType, UCHAR bRequest, USHORT wValue,
                            USHORT wIndex, USHORT wLength, PVOID Data);
// Completion routine of every request the port waits for: sets the event
// given as context and keeps the request for its sender.
NTSTATUS VcomSignalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// Sends a request built with IoBuildDeviceIoControlRequest with Event and
// IoStatus and waits for it; the request's final status.
NTSTATUS VcomCallAndWait(PDEVICE_OBJECT LowerDeviceObject, PIRP Irp, PKEVENT Event, PIO_STATUS_BLOCK IoStatus);

// --- timers of the data path. Each DPC gets the port's device object as its
// context, except the transmit kick's and the write time-out's, which get
// the port record. ---
// receive_engine.cpp
void VcomReceiveDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
// read_requests.cpp
void VcomReadTotalTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
void VcomReadIntervalTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
// status_polling.cpp
void VcomStatusPollDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
// write_queue.cpp: the write queue, its lock and the write time-out's timer,
// for the direct and the buffered transmit mode.
void VcomInitializeTransmit(PVCOM_DEVICE_EXTENSION Extension);
void VcomInitializeTransmitAsync(PVCOM_DEVICE_EXTENSION Extension);
// write_direct.cpp
void VcomWriteTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
// transmit_async.cpp
void VcomWriteTimeoutDpcAsync(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
void VcomTxKickDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);

// --- WMI (wmi_provider.cpp) ---
NTSTATUS VcomWmiRegister(PVCOM_DEVICE_EXTENSION Extension);
NTSTATUS VcomWmiDeregister(PVCOM_DEVICE_EXTENSION Extension);
// Dispatch routine of IRP_MJ_SYSTEM_CONTROL: refused once the device is
// departing, else handed to the WMI library.
NTSTATUS VcomSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
