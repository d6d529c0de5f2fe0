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

// --- opening and closing the port (port_lock.cpp, open_close.cpp,
// cleanup_flush.cpp); PASSIVE_LEVEL unless said otherwise ---
// The per-port lock. Whoever starts or stops an engine at PASSIVE_LEVEL
// holds it for the whole of that step; it is not recursive.
void VcomLockPort(PDEVICE_OBJECT DeviceObject);
void VcomUnlockPort(PDEVICE_OBJECT DeviceObject);
// At or below DISPATCH_LEVEL: takes the lock only if it is free; TRUE when
// taken.
BOOLEAN VcomTryLockPort(PDEVICE_OBJECT DeviceObject);
// The read path's restart of a receive engine that has ended; nothing while
// a step holding the port lock is starting or stopping the engines, which
// then decides. At or below DISPATCH_LEVEL.
NTSTATUS VcomRestartReceiveIfIdle(PDEVICE_OBJECT DeviceObject);
// Dispatch routines of IRP_MJ_CREATE and IRP_MJ_CLOSE, IRP_MJ_CLEANUP and
// IRP_MJ_FLUSH_BUFFERS.
NTSTATUS VcomCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomFlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// With the port lock held: binds the pipes, sizes the buffers, enables the
// device's serial port and starts the receive engine and status polling;
// on failure everything it took is given back.
NTSTATUS VcomOpenPort(PDEVICE_OBJECT DeviceObject);
// With the port lock held: undoes VcomOpenPort; the status of the last pipe
// close.
NTSTATUS VcomClosePort(PDEVICE_OBJECT DeviceObject);
// With the port lock held, for an open port whose engines a Plug and Play or
// power step had stopped: stops whatever still runs, then starts the receive
// engine, status polling and the transmitter again.
void VcomRestartEngines(PDEVICE_OBJECT DeviceObject);
// Starts the transmitter again; in the buffered mode also moves on a write
// that the stop left part-way and sends what the ring holds.
void VcomResumeTransmit(PDEVICE_OBJECT DeviceObject);
// With the port lock held: stops the receive engine, status polling and the
// transmitter.
void VcomStopAllEngines(PDEVICE_OBJECT DeviceObject);

// --- the port's DOS name and SERIALCOMM value (port_names.cpp); PASSIVE_LEVEL ---
// Links "\DosDevices\" and the device's "PortName" to InterfaceName and
// enters the name in the SERIALCOMM device map; names of an earlier start
// are removed first. On failure the port has neither.
NTSTATUS VcomCreatePortNames(PDEVICE_OBJECT DeviceObject);
// Removes the link and the value this port made, if it made them.
void VcomDeletePortNames(PDEVICE_OBJECT DeviceObject);
// Reads ValueName (ValueNameSize bytes with its NUL) of Key into Data;
// STATUS_BUFFER_OVERFLOW, nothing copied, for data longer than DataSize.
// *DataLength, when given, receives the number of bytes copied.
NTSTATUS VcomQueryRegistryValue(HANDLE Key, PCWSTR ValueName, ULONG ValueNameSize, PVOID Data, ULONG DataSize,
                                PULONG DataLength);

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

// --- the device's port commands (port_commands.cpp); PASSIVE_LEVEL ---
// Parameters of the longest command: the command byte carries at most two.
constexpr ULONG VCOM_PORT_COMMAND_MAX_PARAMETERS = 2;
// One VCOM_REQ_PORT_COMMAND request: Command, then Parameters.
NTSTATUS VcomSendPortCommand(PDEVICE_OBJECT DeviceObject, UCHAR Command, const UCHAR* Parameters,
                             ULONG ParameterLength);
// ModemControl as it stands.
NTSTATUS VcomSendModemControl(PDEVICE_OBJECT DeviceObject);
// Chars.XonChar and Chars.XoffChar.
NTSTATUS VcomSendFlowChars(PDEVICE_OBJECT DeviceObject);
NTSTATUS VcomSendPortEnable(PDEVICE_OBJECT DeviceObject, BOOLEAN Enable);
// Whether SERIAL_ERROR_CHAR replaces bytes received in error, and by what.
NTSTATUS VcomSendErrorChar(PDEVICE_OBJECT DeviceObject);
// Sends BaudRate, LineControl and HandFlow in the form EndPointCaps selects:
// nothing for 0, the line byte for 1 and 2 (2 also raises RTS under RTS/CTS
// handshaking), the baud code and flags and then the error character for 3.
// STATUS_INVALID_PARAMETER, nothing sent, for settings the line byte cannot
// express; STATUS_NOT_SUPPORTED, nothing sent, for an EndPointCaps above 3.
NTSTATUS VcomApplyLineSettings(PDEVICE_OBJECT DeviceObject);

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
// Reads the device's "PortName" value into Buffer, zeroed first
// (BufferChars wide characters, "mwmi" pool); a value larger than the buffer
// fails with STATUS_BUFFER_OVERFLOW. PASSIVE_LEVEL.
NTSTATUS VcomReadPortName(PVCOM_DEVICE_EXTENSION Extension, PWCHAR Buffer, ULONG BufferChars);

// --- the receive engine (receive_engine.cpp, receive_buffers.cpp, pipe_read.cpp) ---
// The receive ring at RxBufferSize, gate open; STATUS_INVALID_PARAMETER when
// RxBufferSize or TxQueueSize is 0.
NTSTATUS VcomAllocateRxRing(PDEVICE_OBJECT DeviceObject);
// Empties the receive ring; the gate opens. Bytes held in the transfer
// buffer stay held and enter next.
void VcomClearRxRing(PDEVICE_OBJECT DeviceObject);
void VcomFreeRxRing(PDEVICE_OBJECT DeviceObject);
// The transfer buffer every bulk-in read fills: RxReqSize bytes ("crea"),
// with no held bytes. Made at open and freed at close, after the engines
// have stopped.
NTSTATUS VcomAllocateRxTransferBuffer(PDEVICE_OBJECT DeviceObject);
void VcomFreeRxTransferBuffer(PDEVICE_OBJECT DeviceObject);
// Starts the chain if it is stopped; STATUS_SUCCESS when it runs (or has
// ended after a device error), else why it cannot start.
NTSTATUS VcomStartReceive(PDEVICE_OBJECT DeviceObject);
// Stops the chain and waits until it has ended; PASSIVE_LEVEL.
NTSTATUS VcomStopReceive(PDEVICE_OBJECT DeviceObject);
// Stops the receive engine and the status poller; PASSIVE_LEVEL.
NTSTATUS VcomStopEngines(PDEVICE_OBJECT DeviceObject);
// One asynchronous read of Length bytes into Buffer on Pipe, completing to
// CompletionRoutine with the port's device object as context. When it
// cannot be sent, StoppedEvent is signalled: the submitting chain has ended.
NTSTATUS VcomSubmitPipeRead(PDEVICE_OBJECT DeviceObject, PUCHAR Buffer, ULONG Length, PVCOM_PIPE Pipe,
                            PIO_COMPLETION_ROUTINE CompletionRoutine, PKEVENT StoppedEvent);
// Frees a request VcomSubmitPipeRead built, with its MDL; from its
// completion routine.
void VcomFreePipeRead(PIRP Irp);
// The receive gate's two rules, each applied under RxRing.Lock to the
// latest Count: the gate closes when no more than XoffLimit bytes are free,
// and opens when no more than XonLimit bytes are held.
void VcomCloseReceiveGateIfFull(PVCOM_DEVICE_EXTENSION Extension);
void VcomOpenReceiveGateIfDrained(PVCOM_DEVICE_EXTENSION Extension);

// --- read requests (read_requests.cpp, read_timeouts.cpp, read_cancel.cpp) ---
NTSTATUS VcomReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Moves ring bytes into the current read and completes it when its mode's
// rule is met, then does the same for each read that becomes current behind
// it; STATUS_CANCELLED when no read was current.
NTSTATUS VcomFillCurrentRead(PDEVICE_OBJECT DeviceObject);
// Completes the current and every queued read with STATUS_CANCELLED; the
// ring keeps its bytes.
void VcomPurgeReads(PDEVICE_OBJECT DeviceObject);
// The rest run with the cancel spin lock held.
// Makes the next queued read current, or leaves the queue idle; TRUE when a
// read became current.
BOOLEAN VcomStartNextRead(PVCOM_DEVICE_EXTENSION Extension);
// Makes Irp the current read: the previous read's timers are cancelled and
// the total timer is armed for this one.
void VcomMakeReadCurrent(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp);
void VcomStartReadTotalTimer(PVCOM_DEVICE_EXTENSION Extension);
void VcomStartReadIntervalTimer(PVCOM_DEVICE_EXTENSION Extension);
void VcomCancelReadTotalTimer(PVCOM_DEVICE_EXTENSION Extension);
void VcomCancelReadIntervalTimer(PVCOM_DEVICE_EXTENSION Extension);
void VcomReadCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// A relative due time for a wait of Milliseconds, in 100-ns units; a wait
// too long to express is clamped to the longest one there is.
LARGE_INTEGER VcomRelativeDueTime(ULONGLONG Milliseconds);
// Arms Timer Milliseconds ahead, clamped the same way, and returns when it
// is due, in interrupt time.
ULONGLONG VcomArmTimer(PKTIMER Timer, PKDPC Dpc, ULONGLONG Milliseconds);

// --- serial control (device_control.cpp, wait_on_mask.cpp) ---
NTSTATUS VcomDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Completes Irp with Status and no output.
NTSTATUS VcomCompleteControl(PIRP Irp, NTSTATUS Status);
// Completes Irp with Status, Information bytes of output and Boost.
NTSTATUS VcomFinishControl(PIRP Irp, NTSTATUS Status, ULONG_PTR Information, CCHAR Boost);
// Copies Size bytes of the request's input into Value; FALSE, nothing
// copied, when the input is shorter or there is no buffer.
BOOLEAN VcomTakeInput(PIRP Irp, PVOID Value, ULONG Size);
// Whether the request has room for Size bytes of output.
BOOLEAN VcomOutputFits(PIRP Irp, ULONG Size);
// Completes a query with Size bytes of Value as its output, or refuses a
// short output buffer with STATUS_INVALID_PARAMETER; either with Boost.
NTSTATUS VcomCompleteQuery(PIRP Irp, const VOID* Value, ULONG Size, CCHAR Boost);
NTSTATUS VcomSetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomGetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomWaitOnMask(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// ORs SERIAL_EV_* bits into PendingEvents; at or below DISPATCH_LEVEL.
NTSTATUS VcomReportEvents(PDEVICE_OBJECT DeviceObject, ULONG Events);
// Completes the parked wait when the mask and the pending events meet.
void VcomSignalWaitEvents(PDEVICE_OBJECT DeviceObject);
// Releases a parked wait with success and no output (cleanup, teardown).
void VcomCompletePendingWait(PDEVICE_OBJECT DeviceObject);
void VcomWaitOnMaskCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// --- the transmit side's entries (write_direct.cpp, transmit_async.cpp) ---
NTSTATUS VcomWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomWriteAsync(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// --- what both transmit modes share (write_queue.cpp) ---
// Sets TxStopped: writes arriving from now on complete at once, unsent.
NTSTATUS VcomStopTransmit(PDEVICE_OBJECT DeviceObject);  // waits until idle; PASSIVE_LEVEL
void VcomStartTransmit(PDEVICE_OBJECT DeviceObject);
// Completes every queued write with STATUS_CANCELLED and takes the current
// one back; the transmit ring keeps its bytes.
void VcomPurgeWrites(PDEVICE_OBJECT DeviceObject);
void VcomClearTxRing(PDEVICE_OBJECT DeviceObject);
// Frees TxRing's storage; in the buffered mode AmountInOutQueue becomes 0.
void VcomFreeTxRing(PDEVICE_OBJECT DeviceObject);
ULONG VcomWriteLength(PIRP Irp);
// The entry checks of a write: TRUE when it is accepted and counted in
// AmountInOutQueue; otherwise it has been completed with *Status.
BOOLEAN VcomAcceptWrite(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp, NTSTATUS* Status);
// Takes an accepted write out of AmountInOutQueue and completes it.
void VcomCompleteWrite(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp, NTSTATUS Status, ULONG_PTR Information,
                       CCHAR Boost);
// Adds Bytes to both transmitted-byte counters.
void VcomCountTransmitted(PVCOM_DEVICE_EXTENSION Extension, ULONG_PTR Bytes);
// With WriteQueueLock held: arm and cancel the write time-out for Irp, and
// whether a DPC of the write timer speaks for the arming in force (armed
// and due); TRUE also disarms it.
void VcomStartWriteTotalTimer(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp);
void VcomCancelWriteTotalTimer(PVCOM_DEVICE_EXTENSION Extension);
BOOLEAN VcomTakeWriteTimeout(PVCOM_DEVICE_EXTENSION Extension);

// --- the direct mode (write_direct.cpp, write_claim.cpp) ---
// Completes the current write, then passes the next queued one down or, if
// none is left, signals TxIdleEvent and reports SERIAL_EV_TXEMPTY.
void VcomFinishCurrentWrite(PVCOM_DEVICE_EXTENSION Extension, PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
void VcomWriteCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Takes the current write back from below and completes it with
// STATUS_CANCELLED, unless its completion is already under way.
void VcomPurgeCurrentWrite(PVCOM_DEVICE_EXTENSION Extension);

// --- the buffered mode (transmit_async.cpp, transmit_engine.cpp) ---
// Sends the next transfer from TxRing unless one is in flight.
NTSTATUS VcomKickTransmit(PVCOM_DEVICE_EXTENSION Extension);
// Moves queued writes into TxRing as far as it has room, completing those
// that fit whole; reports SERIAL_EV_TXEMPTY when no write is left waiting.
void VcomFillTxRing(PVCOM_DEVICE_EXTENSION Extension);
// From a transfer's completion: moves more of the current write into the
// ring and completes it once all of it is in.
void VcomFeedCurrentWrite(PVCOM_DEVICE_EXTENSION Extension);
void VcomWriteCancelAsync(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Completes the current write with STATUS_CANCELLED as its cancel routine
// would, unless its cancel routine already has it.
void VcomPurgeCurrentWriteAsync(PVCOM_DEVICE_EXTENSION Extension);

// --- control-line status polling (status_polling.cpp) ---
ULONG VcomStatusToModemStatus(UCHAR StatusByte);
// Sets ModemStatus from one status read; PASSIVE_LEVEL.
NTSTATUS VcomReadInitialStatus(PDEVICE_OBJECT DeviceObject);
NTSTATUS VcomStartStatusPolling(PDEVICE_OBJECT DeviceObject);
// Stops the chain and waits until it has ended; PASSIVE_LEVEL.
NTSTATUS VcomStopStatusPolling(PDEVICE_OBJECT DeviceObject);

// --- the serial control handlers. Each completes or passes on its request
// and returns the status it completed it with, or STATUS_PENDING. The
// dispatcher has refused a departing port's gated codes before any runs;
// those that send a command to the device run at PASSIVE_LEVEL. ---
// line_settings.cpp
NTSTATUS VcomSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomGetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomGetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomSetHandFlow(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomGetHandFlow(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomSetChars(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomGetChars(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// modem_control.cpp: the set and the clear of one line share a handler.
NTSTATUS VcomSetClearDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomSetClearRts(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomSetClearBreak(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomSetModemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomGetModemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomGetDtrRts(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// comm_status.cpp
NTSTATUS VcomGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomGetCommStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomGetStats(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomClearStats(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomGetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomGetConfigSize(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// queue_size.cpp
NTSTATUS VcomSetQueueSize(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// serial_timeouts.cpp
// The read mode of three read time-outs (VCOM_READ_*).
LONG VcomClassifyReadTimeouts(const SERIAL_TIMEOUTS* Timeouts);
NTSTATUS VcomSetTimeouts(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VcomGetTimeouts(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// purge.cpp
NTSTATUS VcomPurge(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// immediate_char.cpp
NTSTATUS VcomImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// pipe_reset.cpp: IOCTL_VCOM_RESET_RX_PIPE and IOCTL_VCOM_RESET_TX_PIPE.
NTSTATUS VcomPassPipeReset(PDEVICE_OBJECT DeviceObject, PIRP Irp);
