// The records of zevvcom: the port's device extension with its field groups,
// and the pipe record through which the port addresses one pipe of the USB
// device driver below it.
#pragma once

#include "kernel/serial.h"
#include "kernel/wdm.h"
#include "kernel/wmilib.h"
#include "vcom_ioctl.h"
#include "vcom_ring.h"

// Pool tags. "filt": the registry-path copy, the registry query buffers and
// the control-request buffers; "init": the port's names; "crea": the receive
// transfer buffer; "mwmi": the WMI port-name query buffer; "circ": ring
// storage (vcom_ring.h). The remove lock carries "KOTL".
constexpr ULONG VCOM_TAG_DRIVER = PoolTag("filt");
constexpr ULONG VCOM_TAG_NAMES = PoolTag("init");
constexpr ULONG VCOM_TAG_OPEN = PoolTag("crea");
constexpr ULONG VCOM_TAG_WMI = PoolTag("mwmi");
constexpr ULONG VCOM_TAG_REMOVE_LOCK = PoolTag("KOTL");

// The Plug and Play state; it steers only the Plug and Play dispatch. Every
// change first copies PnpState into PreviousPnpState.
enum VCOM_PNP_STATE {
    NotStarted = 0,
    Started,
    Stopped,
    RemovePending,
    SurpriseRemovePending,
    Deleted,
};

enum VCOM_POWER_STATE {
    VcomPowerInitial = 0,  // from AddDevice until the first successful start
    VcomPowerWorking = 1,  // after a successful start and after every device D0
    VcomPowerDown = 2,     // after a query or set of device state D1, D2 or D3
};

// Read modes, classified from the read time-outs when they are set.
constexpr LONG VCOM_READ_UNTIMED = -1;
constexpr LONG VCOM_READ_TIMED = 0;
constexpr LONG VCOM_READ_IMMEDIATE = 1;
constexpr LONG VCOM_READ_ANY_BYTE = 2;

// CurrentWriteState values.
constexpr LONG VCOM_WRITE_READY = 0;
constexpr LONG VCOM_WRITE_SENT = 1;
constexpr LONG VCOM_WRITE_DONE = 2;
constexpr LONG VCOM_WRITE_CLAIMED = 3;
constexpr LONG VCOM_WRITE_CANCEL_ISSUED = 4;

// The output lines, both as port state (ModemControl) and as the data byte of
// the device's modem-control command.
constexpr UCHAR VCOM_MCR_RTS = 0x01;
constexpr UCHAR VCOM_MCR_DTR = 0x02;
constexpr UCHAR VCOM_MCR_BREAK = 0x04;

// The device's vendor request and the command bytes its data stage starts with.
constexpr UCHAR VCOM_REQ_PORT_COMMAND = 0x0B;
constexpr UCHAR VCOM_CMD_LINE_SETTINGS = 0x00;
constexpr UCHAR VCOM_CMD_MODEM_CONTROL = 0x01;
constexpr UCHAR VCOM_CMD_FLOW_CHARS = 0x02;
constexpr UCHAR VCOM_CMD_PORT_ENABLE = 0x03;
constexpr UCHAR VCOM_CMD_ERROR_CHAR = 0x04;

// Receive-ring and transmit-ring size at creation and at every open, and the
// largest transfer of the buffered transmit mode.
constexpr ULONG VCOM_DEFAULT_QUEUE_SIZE = 4096;
constexpr ULONG VCOM_TX_STAGING_SIZE = 4096;
constexpr ULONG VCOM_DEFAULT_BAUD_RATE = 115200;
// The buffered transmit mode's wait for small writes to gather: 10 ms, as a
// relative due time in 100-ns units.
constexpr LONGLONG VCOM_TX_KICK_DELAY = -100000;

// One pipe of the device below, as the port addresses it: the pipe's name
// and a file object of the port's own that zevusbdv binds to that pipe at
// IRP_MJ_CREATE and unbinds at IRP_MJ_CLOSE. The file object is zero except
// DeviceObject (the port's device) and FileName, which describes Name.
constexpr ULONG VCOM_PIPE_NAME_CHARS = 12;
struct VCOM_PIPE {
    WCHAR Name[VCOM_PIPE_NAME_CHARS];
    FILE_OBJECT FileObject;
};
using PVCOM_PIPE = VCOM_PIPE*;

// The device extension of a port, zero-filled when it is created. The
// Plug and Play and power dispatch and the open and close paths run one at a
// time on passive threads; fields written there and read elsewhere say how
// they are read.
struct VCOM_DEVICE_EXTENSION {
    // --- identity and Plug and Play ---
    PDEVICE_OBJECT Self;
    VCOM_PNP_STATE PnpState;  // Plug and Play dispatch only
    VCOM_PNP_STATE PreviousPnpState;
    // Set once by the Plug and Play dispatch and never cleared; every data
    // and control path reads them without a lock.
    BOOLEAN Removed;
    BOOLEAN SurpriseRemoved;
    // Acquired once by AddDevice (no tag) and once per open handle (tagged
    // with the device object); removal waits for it to drain.
    IO_REMOVE_LOCK RemoveLock;
    PDEVICE_OBJECT PhysicalDeviceObject;
    // The COM port interface's link name, NUL-terminated, non-paged ("init").
    UNICODE_STRING InterfaceName;
    // "\DosDevices\" and the port name; its buffer exists exactly while this
    // port's DOS link and SERIALCOMM value exist.
    UNICODE_STRING DosName;
    LONG OpenCount;  // open handles, 0 or 1; interlocked operations only
    // The port's passive lock, a synchronization event signalled while
    // free: opening, closing, cleanup, the power steps, the queue-size
    // change and the transmit purge each hold it while they start or stop
    // engines, so that none of them interleaves with another
    // (VcomLockPort, VcomUnlockPort).
    KEVENT PortLock;
    // TRUE while a pending query-remove holds the open port's engines
    // stopped; written by the Plug and Play dispatch under PortLock, read
    // under it by whoever would start an engine.
    BOOLEAN EnginesHeldForQuery;
    ULONG EndPointCaps;

    // --- receive engine ---
    ULONG RxReqSize;
    VCOM_PIPE RxPipe;  // "\PIPE01"
    ULONG RxMaxPacketSize;
    // RxReqSize bytes ("crea") while the port is open. It and the two
    // transfer counts are touched only by the running link of the receive
    // chain, of which at most one exists.
    PUCHAR RxTransferBuffer;
    ULONG RxTransferLength;
    ULONG RxTransferRemaining;
    // Set by whoever stops the chain before it aborts the pipe; the chain's
    // links read it without a lock and end themselves.
    BOOLEAN RxStopped;
    KEVENT RxStoppedEvent;  // signalled when the chain has ended
    ULONG RxPollPeriod;
    VCOM_RING_BUFFER RxRing;  // guarded by RxRing.Lock, taken after the cancel spin lock
    // The receive gate: TRUE while bytes may enter RxRing; written under
    // RxRing.Lock.
    BOOLEAN RxAccepting;
    KTIMER RxPollTimer;
    KDPC RxPollDpc;

    // --- read requests ---
    KDEVICE_QUEUE ReadQueue;  // waiting reads; busy exactly while CurrentRead exists
    PIRP CurrentRead;         // guarded by the cancel spin lock
    KTIMER ReadTotalTimer;
    KDPC ReadTotalDpc;
    KTIMER ReadIntervalTimer;
    KDPC ReadIntervalDpc;
    // When each read timer is due, in interrupt time (100-ns units since
    // boot), or 0 while it is not armed for the current read. Guarded by the
    // cancel spin lock, under which the timers are armed and cancelled.
    // Cancelling a timer does not withdraw a DPC it has already queued, so a
    // DPC acts only while its timer is armed and due: a DPC left over from
    // an earlier read, or from an arming that has since been renewed, finds
    // 0 or a later time and leaves the current read alone.
    ULONGLONG ReadTotalDue;
    ULONGLONG ReadIntervalDue;

    // --- status pipe ---
    VCOM_PIPE StatusPipe;  // "\PIPE02" when EndPointCaps is not 0, else no name
    BOOLEAN StatusStopped;  // as RxStopped, for the status chain
    KEVENT StatusStoppedEvent;
    LONG CtlPollPeriod;  // negative: no status pipe
    UCHAR StatusByte;    // buffer of the one-byte status read in flight
    KTIMER StatusPollTimer;
    KDPC StatusPollDpc;

    // --- transmit side ---
    VCOM_PIPE TxPipe;  // "\PIPE00"
    ULONG TxMaxPacketSize;
    ULONG TxKickThreshold;
    BOOLEAN TxStopped;  // writes are refused while set
    KEVENT TxIdleEvent;  // notification; signalled while nothing is in flight
    ULONG TxAsync;
    ULONG TxAllowNullPacket;
    LIST_ENTRY WriteQueue;    // guarded by WriteQueueLock
    KSPIN_LOCK WriteQueueLock;  // taken before TxRing.Lock
    PIRP CurrentWrite;        // guarded by WriteQueueLock
    // Bytes the lower driver reported for the current write; reset under
    // WriteQueueLock when a write becomes current, then added to by its
    // completion routine only and read by whoever completes the write.
    ULONG CurrentWriteDone;
    LONG CurrentWriteState;   // VCOM_WRITE_*; interlocked operations only
    LONG CurrentWriteClaim;   // 0 or VCOM_WRITE_CLAIMED; interlocked operations only
    KTIMER WriteTotalTimer;
    KDPC WriteTotalDpc;
    // When WriteTotalTimer is due, in interrupt time, or 0 while it is not
    // armed for the current write; guarded by WriteQueueLock, as
    // ReadTotalDue is for reads.
    ULONGLONG WriteTotalDue;
    // Direct mode, guarded by WriteQueueLock: TRUE while one context passes
    // queued writes down; a context that finds it busy sets
    // WriteStartPending for that one to look again.
    BOOLEAN WriteStarter;
    BOOLEAN WriteStartPending;
    VCOM_RING_BUFFER TxRing;  // guarded by TxRing.Lock; storage from AddDevice to removal
    // The data of the buffered mode's transfer in flight; owned by that
    // transfer while TxTransferBusy is 1.
    UCHAR TxStagingBuffer[VCOM_TX_STAGING_SIZE];
    LONG TxTransferBusy;        // interlocked operations only
    PUCHAR CurrentWriteNext;    // guarded by WriteQueueLock
    ULONG CurrentWriteCopied;   // guarded by WriteQueueLock
    KTIMER TxKickTimer;
    KDPC TxKickDpc;
    LARGE_INTEGER TxKickDelay;  // relative due time of TxKickTimer

    VCOM_POWER_STATE PowerState;  // power and Plug and Play dispatch; read without a lock
    PDEVICE_OBJECT LowerDeviceObject;  // target of every request the port sends down
    ULONG NoBaudCheck;

    // --- serial state ---
    KSPIN_LOCK EventLock;  // taken before the cancel spin lock
    PIRP WaitOnMaskIrp;    // guarded by EventLock
    ULONG WaitMask;        // guarded by EventLock
    ULONG PendingEvents;   // guarded by EventLock
    UCHAR ModemControl;    // VCOM_MCR_*; written without a lock, the last writer wins
    ULONG ModemStatus;     // written by the status chain only
    // ReceivedCount is counted by the receive chain only, TransmittedCount
    // with interlocked operations; the other counters stay 0.
    SERIALPERF_STATS PerfStats;
    SERIAL_WMI_PERF_DATA WmiPerfData;
    ULONG RxBufferSize;
    ULONG TxQueueSize;
    // The settings below are written without a lock by the serial handlers,
    // the open path and the power path; the last writer wins.
    ULONG BaudRate;
    SERIAL_TIMEOUTS Timeouts;
    LONG ReadTimeoutMode;  // VCOM_READ_*
    SERIAL_LINE_CONTROL LineControl;
    SERIAL_CHARS Chars;
    SERIAL_HANDFLOW HandFlow;
    // WaitForImmediate and every copy of the record are guarded by
    // StatusLock; AmountInOutQueue changes by interlocked operations only.
    SERIAL_STATUS CommStatus;
    KSPIN_LOCK StatusLock;

    WMILIB_CONTEXT WmiLibContext;
};
using PVCOM_DEVICE_EXTENSION = VCOM_DEVICE_EXTENSION*;

inline PVCOM_DEVICE_EXTENSION VcomExtension(PDEVICE_OBJECT DeviceObject)
{
    return static_cast<PVCOM_DEVICE_EXTENSION>(DeviceObject->DeviceExtension);
}
