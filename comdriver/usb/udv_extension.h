// The records of zevusbdv: the device extension of its functional device
// object, the selected configuration with its pipe table, and the context of
// one segmented transfer.
#pragma once

#include "kernel/wdm.h"
#include "usb/usbdi.h"

// Every allocation of this driver carries this tag, except the
// select-configuration request that the USB library builds ("USBD").
constexpr ULONG UDV_POOL_TAG = PoolTag("ZEVU");

// What MaximumTransferSize holds unless the device's hardware key says otherwise.
constexpr ULONG UDV_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;

// Characters of InterfaceName, its terminating NUL included.
constexpr ULONG UDV_INTERFACE_NAME_CHARS = 256;

// IoState values.
constexpr ULONG UDV_IO_NOT_READY = 0;
constexpr ULONG UDV_IO_READY = 1;
constexpr ULONG UDV_IO_REMOVED = 2;

// Open marker in a pipe's PipeFlags.
constexpr ULONG UDV_PIPE_CLOSED = 0;
constexpr ULONG UDV_PIPE_OPEN = 1;

// One pipe of the exposed interface. The pipe number of "\PIPExx" is the
// record's index in UDV_CONFIGURATION.PipeContexts.
struct UDV_PIPE_CONTEXT {
    // The pipe's entry inside the configuration's InterfaceInformation; its
    // PipeFlags is the open marker, changed only by interlocked operations.
    PUSBD_PIPE_INFORMATION PipeInformation;
    // Bytes per URB of a bulk or interrupt pipe; never 0 for those types,
    // not set for the others.
    ULONG SegmentSize;
};
using PUDV_PIPE_CONTEXT = UDV_PIPE_CONTEXT*;

// The configuration selected at start, owned by the device extension. Each
// pointer is an allocation of its own, owned by the record. It is built and
// released only on the Plug and Play thread, and released only once no
// request that could reach it is in flight.
struct UDV_CONFIGURATION {
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // wTotalLength bytes
    // Copy of the first interface of the selection, with its pipe array.
    PUSBD_INTERFACE_INFORMATION InterfaceInformation;
    PUDV_PIPE_CONTEXT PipeContexts;  // InterfaceInformation->NumberOfPipes records
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // Names this record among all the records the device has had; a handle
    // keeps it beside its pipe, so a handle opened under a released record is
    // recognised as stale without looking at the released memory.
    ULONG Generation;
};
using PUDV_CONFIGURATION = UDV_CONFIGURATION*;

// The device extension of the FDO, zero-filled at creation.
struct UDV_DEVICE_EXTENSION {
    PDEVICE_OBJECT LowerDeviceObject;  // every request passed down or built goes here
    PDEVICE_OBJECT FunctionalDeviceObject;
    PDEVICE_OBJECT PhysicalDeviceObject;  // registry opens, power requests, the AddDevice query
    DEVICE_CAPABILITIES DeviceCapabilities;
    ULONG MaximumTransferSize;

    // References: 1 when idle (the base reference taken at AddDevice).
    // Changed by interlocked operations with IoCountLock held, together with
    // the event operation the change calls for.
    LONG OutstandingIo;
    KEVENT RemoveEvent;  // signalled when OutstandingIo reaches 0
    KEVENT StopEvent;    // signalled while at most one reference is left

    // The Plug and Play state. Written with StateLock held; read without it
    // by the admission test.
    BOOLEAN DeviceStarted;
    BOOLEAN Removed;
    BOOLEAN SurpriseRemoved;
    BOOLEAN QueryRemovePending;
    BOOLEAN QueryStopPending;

    // The device interface's symbolic link name, NUL-terminated.
    WCHAR InterfaceName[UDV_INTERFACE_NAME_CHARS];
    // NULL until a start has read the device descriptor, and again after
    // stop or removal. Changed only on the Plug and Play thread.
    PUDV_CONFIGURATION Configuration;

    KSPIN_LOCK IoCountLock;
    KSPIN_LOCK StateLock;

    SYSTEM_POWER_STATE SystemPowerState;
    DEVICE_POWER_STATE DevicePowerState;
    // UDV_IO_*; written with StateLock held, except when it closes for a
    // power-down.
    ULONG IoState;

    // Wait-wake, each exchanged atomically.
    PIRP WaitWakeIrp;
    LONG WaitWakeCompletionGate;
    LONG WaitWakeOutstanding;
    ULONG WaitWakeEnabled;  // bit 5 of the configuration's bmAttributes
    LONG WaitWakeDisarmed;

    // The Generation of the last configuration record made. Plug and Play thread only.
    ULONG ConfigurationGeneration;

    // Wait-wake requests of this driver, and the power-up requests their
    // callbacks make, from the moment they are asked for until their
    // callbacks have returned. They hold no reference (a wait-wake request
    // stays below for as long as the device sleeps, and a power-down drains
    // references), so a start and a removal wait for WaitWakeIdle instead.
    // Changed with IoCountLock held, together with the event.
    LONG WaitWakeActivity;
    KEVENT WaitWakeIdle;  // signalled while WaitWakeActivity is 0

    // Parties waiting for a device power request this driver asked for (a
    // system request, or a client's power request), each holding one
    // reference while it waits. While a power-down drains
    // (PowerDownDraining), the worker holds these references in their
    // stead: the parties wait behind it and must not hold its drain. Both
    // changed with IoCountLock held, together with OutstandingIo.
    LONG DevicePowerAskers;
    BOOLEAN PowerDownDraining;
    // Signalled while no power-down worker is queued or running. While one
    // drains, the count does not hold its references, so "one reference
    // left" no longer means "only the base reference": a stop must not
    // release the pipe records the worker aborts, nor a removal give up the
    // base reference, until the worker has taken its references back.
    KEVENT PowerDownIdle;
};
using PUDV_DEVICE_EXTENSION = UDV_DEVICE_EXTENSION*;

// One bulk or interrupt request in flight, owned by the transfer until its
// last segment has completed.
struct UDV_TRANSFER_CONTEXT {
    PURB Urb;  // reused for every segment
    PDEVICE_OBJECT DeviceObject;
    PMDL PartialMdl;  // rebuilt for each segment; NULL for buffered and empty transfers
    ULONG RemainingLength;
    ULONG TransferredLength;
    PUCHAR NextBuffer;
    ULONG SegmentSize;
    PUDV_PIPE_CONTEXT PipeContext;
};
using PUDV_TRANSFER_CONTEXT = UDV_TRANSFER_CONTEXT*;

inline PUDV_DEVICE_EXTENSION UdvExtension(PDEVICE_OBJECT DeviceObject)
{
    return static_cast<PUDV_DEVICE_EXTENSION>(DeviceObject->DeviceExtension);
}
