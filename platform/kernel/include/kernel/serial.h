// The serial port interface shared by serial drivers and the applications
// that open them: the IOCTL_SERIAL_* control codes, the records they carry,
// and the flag and mask values inside those records. Every record crosses to
// applications, so each keeps the platform's exact layout and size.
#pragma once

#include "kernel/basetypes.h"
#include "kernel/ioctl.h"

// Device interface class under which COM ports register themselves.
inline constexpr GUID GUID_DEVINTERFACE_COMPORT = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

constexpr ULONG SERIAL_IOCTL(ULONG function)
{
    return CTL_CODE(FILE_DEVICE_SERIAL_PORT, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

// ---------------------------------------------------------------------------
// Control codes. All are buffered: input and output share the system buffer.

constexpr ULONG IOCTL_SERIAL_SET_BAUD_RATE = SERIAL_IOCTL(1);      // in: SERIAL_BAUD_RATE
constexpr ULONG IOCTL_SERIAL_SET_QUEUE_SIZE = SERIAL_IOCTL(2);     // in: SERIAL_QUEUE_SIZE
constexpr ULONG IOCTL_SERIAL_SET_LINE_CONTROL = SERIAL_IOCTL(3);   // in: SERIAL_LINE_CONTROL
constexpr ULONG IOCTL_SERIAL_SET_BREAK_ON = SERIAL_IOCTL(4);
constexpr ULONG IOCTL_SERIAL_SET_BREAK_OFF = SERIAL_IOCTL(5);
constexpr ULONG IOCTL_SERIAL_IMMEDIATE_CHAR = SERIAL_IOCTL(6);     // in: UCHAR
constexpr ULONG IOCTL_SERIAL_SET_TIMEOUTS = SERIAL_IOCTL(7);       // in: SERIAL_TIMEOUTS
constexpr ULONG IOCTL_SERIAL_GET_TIMEOUTS = SERIAL_IOCTL(8);       // out: SERIAL_TIMEOUTS
constexpr ULONG IOCTL_SERIAL_SET_DTR = SERIAL_IOCTL(9);
constexpr ULONG IOCTL_SERIAL_CLR_DTR = SERIAL_IOCTL(10);
constexpr ULONG IOCTL_SERIAL_RESET_DEVICE = SERIAL_IOCTL(11);
constexpr ULONG IOCTL_SERIAL_SET_RTS = SERIAL_IOCTL(12);
constexpr ULONG IOCTL_SERIAL_CLR_RTS = SERIAL_IOCTL(13);
constexpr ULONG IOCTL_SERIAL_SET_XOFF = SERIAL_IOCTL(14);
constexpr ULONG IOCTL_SERIAL_SET_XON = SERIAL_IOCTL(15);
constexpr ULONG IOCTL_SERIAL_GET_WAIT_MASK = SERIAL_IOCTL(16);     // out: ULONG of SERIAL_EV_*
constexpr ULONG IOCTL_SERIAL_SET_WAIT_MASK = SERIAL_IOCTL(17);     // in: ULONG of SERIAL_EV_*
constexpr ULONG IOCTL_SERIAL_WAIT_ON_MASK = SERIAL_IOCTL(18);      // out: ULONG of SERIAL_EV_*
constexpr ULONG IOCTL_SERIAL_PURGE = SERIAL_IOCTL(19);             // in: ULONG of SERIAL_PURGE_*
constexpr ULONG IOCTL_SERIAL_GET_BAUD_RATE = SERIAL_IOCTL(20);     // out: SERIAL_BAUD_RATE
constexpr ULONG IOCTL_SERIAL_GET_LINE_CONTROL = SERIAL_IOCTL(21);  // out: SERIAL_LINE_CONTROL
constexpr ULONG IOCTL_SERIAL_GET_CHARS = SERIAL_IOCTL(22);         // out: SERIAL_CHARS
constexpr ULONG IOCTL_SERIAL_SET_CHARS = SERIAL_IOCTL(23);         // in: SERIAL_CHARS
constexpr ULONG IOCTL_SERIAL_GET_HANDFLOW = SERIAL_IOCTL(24);      // out: SERIAL_HANDFLOW
constexpr ULONG IOCTL_SERIAL_SET_HANDFLOW = SERIAL_IOCTL(25);      // in: SERIAL_HANDFLOW
constexpr ULONG IOCTL_SERIAL_GET_MODEMSTATUS = SERIAL_IOCTL(26);   // out: ULONG of SERIAL_MSR_*
constexpr ULONG IOCTL_SERIAL_GET_COMMSTATUS = SERIAL_IOCTL(27);    // out: SERIAL_STATUS
constexpr ULONG IOCTL_SERIAL_XOFF_COUNTER = SERIAL_IOCTL(28);
constexpr ULONG IOCTL_SERIAL_GET_PROPERTIES = SERIAL_IOCTL(29);    // out: SERIAL_COMMPROP
constexpr ULONG IOCTL_SERIAL_GET_DTRRTS = SERIAL_IOCTL(30);        // out: ULONG of SERIAL_*_STATE
constexpr ULONG IOCTL_SERIAL_LSRMST_INSERT = SERIAL_IOCTL(31);
constexpr ULONG IOCTL_SERIAL_CONFIG_SIZE = SERIAL_IOCTL(32);       // out: ULONG
constexpr ULONG IOCTL_SERIAL_GET_COMMCONFIG = SERIAL_IOCTL(33);
constexpr ULONG IOCTL_SERIAL_SET_COMMCONFIG = SERIAL_IOCTL(34);
constexpr ULONG IOCTL_SERIAL_GET_STATS = SERIAL_IOCTL(35);         // out: SERIALPERF_STATS
constexpr ULONG IOCTL_SERIAL_CLEAR_STATS = SERIAL_IOCTL(36);
constexpr ULONG IOCTL_SERIAL_GET_MODEM_CONTROL = SERIAL_IOCTL(37); // out: ULONG of SERIAL_MCR_*
constexpr ULONG IOCTL_SERIAL_SET_MODEM_CONTROL = SERIAL_IOCTL(38); // in: ULONG of SERIAL_MCR_*
constexpr ULONG IOCTL_SERIAL_SET_FIFO_CONTROL = SERIAL_IOCTL(39);  // in: ULONG

static_assert(IOCTL_SERIAL_SET_BAUD_RATE == 0x1B0004);
static_assert(IOCTL_SERIAL_SET_QUEUE_SIZE == 0x1B0008);
static_assert(IOCTL_SERIAL_SET_LINE_CONTROL == 0x1B000C);
static_assert(IOCTL_SERIAL_SET_BREAK_ON == 0x1B0010);
static_assert(IOCTL_SERIAL_SET_BREAK_OFF == 0x1B0014);
static_assert(IOCTL_SERIAL_IMMEDIATE_CHAR == 0x1B0018);
static_assert(IOCTL_SERIAL_SET_TIMEOUTS == 0x1B001C);
static_assert(IOCTL_SERIAL_GET_TIMEOUTS == 0x1B0020);
static_assert(IOCTL_SERIAL_SET_DTR == 0x1B0024);
static_assert(IOCTL_SERIAL_CLR_DTR == 0x1B0028);
static_assert(IOCTL_SERIAL_RESET_DEVICE == 0x1B002C);
static_assert(IOCTL_SERIAL_SET_RTS == 0x1B0030);
static_assert(IOCTL_SERIAL_CLR_RTS == 0x1B0034);
static_assert(IOCTL_SERIAL_SET_XOFF == 0x1B0038);
static_assert(IOCTL_SERIAL_SET_XON == 0x1B003C);
static_assert(IOCTL_SERIAL_GET_WAIT_MASK == 0x1B0040);
static_assert(IOCTL_SERIAL_SET_WAIT_MASK == 0x1B0044);
static_assert(IOCTL_SERIAL_WAIT_ON_MASK == 0x1B0048);
static_assert(IOCTL_SERIAL_PURGE == 0x1B004C);
static_assert(IOCTL_SERIAL_GET_BAUD_RATE == 0x1B0050);
static_assert(IOCTL_SERIAL_GET_LINE_CONTROL == 0x1B0054);
static_assert(IOCTL_SERIAL_GET_CHARS == 0x1B0058);
static_assert(IOCTL_SERIAL_SET_CHARS == 0x1B005C);
static_assert(IOCTL_SERIAL_GET_HANDFLOW == 0x1B0060);
static_assert(IOCTL_SERIAL_SET_HANDFLOW == 0x1B0064);
static_assert(IOCTL_SERIAL_GET_MODEMSTATUS == 0x1B0068);
static_assert(IOCTL_SERIAL_GET_COMMSTATUS == 0x1B006C);
static_assert(IOCTL_SERIAL_XOFF_COUNTER == 0x1B0070);
static_assert(IOCTL_SERIAL_GET_PROPERTIES == 0x1B0074);
static_assert(IOCTL_SERIAL_GET_DTRRTS == 0x1B0078);
static_assert(IOCTL_SERIAL_LSRMST_INSERT == 0x1B007C);
static_assert(IOCTL_SERIAL_CONFIG_SIZE == 0x1B0080);
static_assert(IOCTL_SERIAL_GET_COMMCONFIG == 0x1B0084);
static_assert(IOCTL_SERIAL_SET_COMMCONFIG == 0x1B0088);
static_assert(IOCTL_SERIAL_GET_STATS == 0x1B008C);
static_assert(IOCTL_SERIAL_CLEAR_STATS == 0x1B0090);
static_assert(IOCTL_SERIAL_GET_MODEM_CONTROL == 0x1B0094);
static_assert(IOCTL_SERIAL_SET_MODEM_CONTROL == 0x1B0098);
static_assert(IOCTL_SERIAL_SET_FIFO_CONTROL == 0x1B009C);

// ---------------------------------------------------------------------------
// Records.

struct SERIAL_BAUD_RATE {
    ULONG BaudRate; // bits per second
};
using PSERIAL_BAUD_RATE = SERIAL_BAUD_RATE*;
static_assert(sizeof(SERIAL_BAUD_RATE) == 4);

struct SERIAL_LINE_CONTROL {
    UCHAR StopBits;   // STOP_BIT_1, STOP_BITS_1_5, STOP_BITS_2
    UCHAR Parity;     // NO_PARITY ... SPACE_PARITY
    UCHAR WordLength; // data bits, 5 to 8
};
using PSERIAL_LINE_CONTROL = SERIAL_LINE_CONTROL*;
static_assert(sizeof(SERIAL_LINE_CONTROL) == 3);

struct SERIAL_CHARS {
    UCHAR EofChar;
    UCHAR ErrorChar;
    UCHAR BreakChar;
    UCHAR EventChar;
    UCHAR XonChar;
    UCHAR XoffChar;
};
using PSERIAL_CHARS = SERIAL_CHARS*;
static_assert(sizeof(SERIAL_CHARS) == 6);

// The limits are byte counts bounded by the receive buffer size. They are
// kept unsigned, so a negative count an application might pass reads as huge
// and fails the bound check instead of slipping under it.
struct SERIAL_HANDFLOW {
    ULONG ControlHandShake; // SERIAL_DTR_*, SERIAL_*_HANDSHAKE, SERIAL_ERROR_ABORT, ...
    ULONG FlowReplace;      // SERIAL_AUTO_*, SERIAL_RTS_*, SERIAL_ERROR_CHAR, ...
    ULONG XonLimit;         // input resumes once the receive buffer holds no more than this
    ULONG XoffLimit;        // input stops once no more than this many bytes are free
};
using PSERIAL_HANDFLOW = SERIAL_HANDFLOW*;
static_assert(sizeof(SERIAL_HANDFLOW) == 16);

// All in milliseconds; MAXULONG in ReadIntervalTimeout with both read totals 0
// means "return at once with what is buffered".
struct SERIAL_TIMEOUTS {
    ULONG ReadIntervalTimeout;
    ULONG ReadTotalTimeoutMultiplier;
    ULONG ReadTotalTimeoutConstant;
    ULONG WriteTotalTimeoutMultiplier;
    ULONG WriteTotalTimeoutConstant;
};
using PSERIAL_TIMEOUTS = SERIAL_TIMEOUTS*;
static_assert(sizeof(SERIAL_TIMEOUTS) == 20);

struct SERIAL_QUEUE_SIZE {
    ULONG InSize;
    ULONG OutSize;
};
using PSERIAL_QUEUE_SIZE = SERIAL_QUEUE_SIZE*;
static_assert(sizeof(SERIAL_QUEUE_SIZE) == 8);

struct SERIAL_STATUS {
    ULONG Errors;      // SERIAL_ERROR_*
    ULONG HoldReasons; // SERIAL_TX_WAITING_*, SERIAL_RX_WAITING_*
    ULONG AmountInInQueue;
    ULONG AmountInOutQueue;
    BOOLEAN EofReceived;
    BOOLEAN WaitForImmediate;
};
using PSERIAL_STATUS = SERIAL_STATUS*;
static_assert(sizeof(SERIAL_STATUS) == 20);

struct SERIALPERF_STATS {
    ULONG ReceivedCount;
    ULONG TransmittedCount;
    ULONG FrameErrorCount;
    ULONG SerialOverrunErrorCount;
    ULONG BufferOverrunErrorCount;
    ULONG ParityErrorCount;
};
using PSERIALPERF_STATS = SERIALPERF_STATS*;
static_assert(sizeof(SERIALPERF_STATS) == 24);

// The same six counters as the WMI performance data block presents them.
struct SERIAL_WMI_PERF_DATA {
    ULONG ReceivedCount;
    ULONG TransmittedCount;
    ULONG FrameErrorCount;
    ULONG SerialOverrunErrorCount;
    ULONG BufferOverrunErrorCount;
    ULONG ParityErrorCount;
};
using PSERIAL_WMI_PERF_DATA = SERIAL_WMI_PERF_DATA*;
static_assert(sizeof(SERIAL_WMI_PERF_DATA) == 24);

// The port's capabilities; applications read it as COMMPROP, which has the
// same layout. ProvChar is a variable tail of provider data, one element here.
struct SERIAL_COMMPROP {
    USHORT PacketLength;
    USHORT PacketVersion;
    ULONG ServiceMask; // SERIAL_SP_SERIALCOMM
    ULONG Reserved1;
    ULONG MaxTxQueue;  // 0: no maximum
    ULONG MaxRxQueue;
    ULONG MaxBaud;     // one SERIAL_BAUD_* bit
    ULONG ProvSubType; // SERIAL_SP_RS232, ...
    ULONG ProvCapabilities;   // SERIAL_PCF_*
    ULONG SettableParams;     // SERIAL_SP_PARITY ... SERIAL_SP_CARRIER_DETECT
    ULONG SettableBaud;       // SERIAL_BAUD_*
    USHORT SettableData;      // SERIAL_DATABITS_*
    USHORT SettableStopParity; // SERIAL_STOPBITS_*, SERIAL_PARITY_*
    ULONG CurrentTxQueue;
    ULONG CurrentRxQueue;
    ULONG ProvSpec1;
    ULONG ProvSpec2;
    WCHAR ProvChar[1];
};
using PSERIAL_COMMPROP = SERIAL_COMMPROP*;
static_assert(sizeof(SERIAL_COMMPROP) == 64);
static_assert(offsetof(SERIAL_COMMPROP, SettableData) == 40);
static_assert(offsetof(SERIAL_COMMPROP, CurrentTxQueue) == 44);
static_assert(offsetof(SERIAL_COMMPROP, ProvChar) == 60);

// ---------------------------------------------------------------------------
// SERIAL_LINE_CONTROL values.

constexpr UCHAR STOP_BIT_1 = 0;
constexpr UCHAR STOP_BITS_1_5 = 1;
constexpr UCHAR STOP_BITS_2 = 2;

constexpr UCHAR NO_PARITY = 0;
constexpr UCHAR ODD_PARITY = 1;
constexpr UCHAR EVEN_PARITY = 2;
constexpr UCHAR MARK_PARITY = 3;
constexpr UCHAR SPACE_PARITY = 4;

// ---------------------------------------------------------------------------
// SERIAL_HANDFLOW.ControlHandShake.

constexpr ULONG SERIAL_DTR_MASK = 0x03;
constexpr ULONG SERIAL_DTR_CONTROL = 0x01;   // DTR held on
constexpr ULONG SERIAL_DTR_HANDSHAKE = 0x02; // DTR follows the receive buffer
constexpr ULONG SERIAL_CTS_HANDSHAKE = 0x08;
constexpr ULONG SERIAL_DSR_HANDSHAKE = 0x10;
constexpr ULONG SERIAL_DCD_HANDSHAKE = 0x20;
constexpr ULONG SERIAL_OUT_HANDSHAKEMASK = 0x38;
constexpr ULONG SERIAL_DSR_SENSITIVITY = 0x40;
constexpr ULONG SERIAL_ERROR_ABORT = 0x80000000;
constexpr ULONG SERIAL_CONTROL_INVALID = 0x7FFFFF84;

// SERIAL_HANDFLOW.FlowReplace.

constexpr ULONG SERIAL_AUTO_TRANSMIT = 0x01; // obey XOFF/XON from the far end
constexpr ULONG SERIAL_AUTO_RECEIVE = 0x02;  // send XOFF/XON by the receive buffer
constexpr ULONG SERIAL_ERROR_CHAR = 0x04;    // replace bytes received in error by ErrorChar
constexpr ULONG SERIAL_NULL_STRIPPING = 0x08;
constexpr ULONG SERIAL_BREAK_CHAR = 0x10;
constexpr ULONG SERIAL_RTS_MASK = 0xC0;
constexpr ULONG SERIAL_RTS_CONTROL = 0x40;   // RTS held on
constexpr ULONG SERIAL_RTS_HANDSHAKE = 0x80; // RTS follows the receive buffer
constexpr ULONG SERIAL_TRANSMIT_TOGGLE = 0xC0;
constexpr ULONG SERIAL_XOFF_CONTINUE = 0x80000000;
constexpr ULONG SERIAL_FLOW_INVALID = 0x7FFFFF20;

// ---------------------------------------------------------------------------
// Wait-on-mask events.

constexpr ULONG SERIAL_EV_RXCHAR = 0x0001;
constexpr ULONG SERIAL_EV_RXFLAG = 0x0002;
constexpr ULONG SERIAL_EV_TXEMPTY = 0x0004;
constexpr ULONG SERIAL_EV_CTS = 0x0008;
constexpr ULONG SERIAL_EV_DSR = 0x0010;
constexpr ULONG SERIAL_EV_RLSD = 0x0020;
constexpr ULONG SERIAL_EV_BREAK = 0x0040;
constexpr ULONG SERIAL_EV_ERR = 0x0080;
constexpr ULONG SERIAL_EV_RING = 0x0100;
constexpr ULONG SERIAL_EV_PERR = 0x0200;
constexpr ULONG SERIAL_EV_RX80FULL = 0x0400;
constexpr ULONG SERIAL_EV_EVENT1 = 0x0800;
constexpr ULONG SERIAL_EV_EVENT2 = 0x1000;

// IOCTL_SERIAL_PURGE mask.

constexpr ULONG SERIAL_PURGE_TXABORT = 0x01;
constexpr ULONG SERIAL_PURGE_RXABORT = 0x02;
constexpr ULONG SERIAL_PURGE_TXCLEAR = 0x04;
constexpr ULONG SERIAL_PURGE_RXCLEAR = 0x08;

// ---------------------------------------------------------------------------
// Line states, in the layouts of the 16550's modem registers.

// Modem status register (IOCTL_SERIAL_GET_MODEMSTATUS): the D bits mark a change.
constexpr ULONG SERIAL_MSR_DCTS = 0x01;
constexpr ULONG SERIAL_MSR_DDSR = 0x02;
constexpr ULONG SERIAL_MSR_TERI = 0x04;
constexpr ULONG SERIAL_MSR_DDCD = 0x08;
constexpr ULONG SERIAL_MSR_CTS = 0x10;
constexpr ULONG SERIAL_MSR_DSR = 0x20;
constexpr ULONG SERIAL_MSR_RI = 0x40;
constexpr ULONG SERIAL_MSR_DCD = 0x80;

// Modem control register (IOCTL_SERIAL_GET/SET_MODEM_CONTROL).
constexpr ULONG SERIAL_MCR_DTR = 0x01;
constexpr ULONG SERIAL_MCR_RTS = 0x02;
constexpr ULONG SERIAL_MCR_OUT1 = 0x04;
constexpr ULONG SERIAL_MCR_OUT2 = 0x08;
constexpr ULONG SERIAL_MCR_LOOP = 0x10;

// IOCTL_SERIAL_GET_DTRRTS.
constexpr ULONG SERIAL_DTR_STATE = 0x01;
constexpr ULONG SERIAL_RTS_STATE = 0x02;
constexpr ULONG SERIAL_CTS_STATE = 0x10;
constexpr ULONG SERIAL_DSR_STATE = 0x20;
constexpr ULONG SERIAL_RI_STATE = 0x40;
constexpr ULONG SERIAL_DCD_STATE = 0x80;

// ---------------------------------------------------------------------------
// SERIAL_STATUS.Errors and HoldReasons.

constexpr ULONG SERIAL_ERROR_BREAK = 0x01;
constexpr ULONG SERIAL_ERROR_FRAMING = 0x02;
constexpr ULONG SERIAL_ERROR_OVERRUN = 0x04;
constexpr ULONG SERIAL_ERROR_QUEUEOVERRUN = 0x08;
constexpr ULONG SERIAL_ERROR_PARITY = 0x10;

constexpr ULONG SERIAL_TX_WAITING_FOR_CTS = 0x01;
constexpr ULONG SERIAL_TX_WAITING_FOR_DSR = 0x02;
constexpr ULONG SERIAL_TX_WAITING_FOR_DCD = 0x04;
constexpr ULONG SERIAL_TX_WAITING_FOR_XON = 0x08;
constexpr ULONG SERIAL_TX_WAITING_XOFF_SENT = 0x10;
constexpr ULONG SERIAL_TX_WAITING_ON_BREAK = 0x20;
constexpr ULONG SERIAL_RX_WAITING_FOR_DSR = 0x40;

// ---------------------------------------------------------------------------
// SERIAL_COMMPROP fields.

// ServiceMask and ProvSubType.
constexpr ULONG SERIAL_SP_SERIALCOMM = 0x00000001;
constexpr ULONG SERIAL_SP_UNSPECIFIED = 0x00000000;
constexpr ULONG SERIAL_SP_RS232 = 0x00000001;
constexpr ULONG SERIAL_SP_PARALLEL = 0x00000002;
constexpr ULONG SERIAL_SP_RS422 = 0x00000003;
constexpr ULONG SERIAL_SP_RS423 = 0x00000004;
constexpr ULONG SERIAL_SP_RS449 = 0x00000005;
constexpr ULONG SERIAL_SP_MODEM = 0x00000006;
constexpr ULONG SERIAL_SP_FAX = 0x00000021;
constexpr ULONG SERIAL_SP_SCANNER = 0x00000022;
constexpr ULONG SERIAL_SP_BRIDGE = 0x00000100;
constexpr ULONG SERIAL_SP_LAT = 0x00000101;
constexpr ULONG SERIAL_SP_TELNET = 0x00000102;
constexpr ULONG SERIAL_SP_X25 = 0x00000103;

// ProvCapabilities.
constexpr ULONG SERIAL_PCF_DTRDSR = 0x0001;
constexpr ULONG SERIAL_PCF_RTSCTS = 0x0002;
constexpr ULONG SERIAL_PCF_CD = 0x0004;
constexpr ULONG SERIAL_PCF_PARITY_CHECK = 0x0008;
constexpr ULONG SERIAL_PCF_XONXOFF = 0x0010;
constexpr ULONG SERIAL_PCF_SETXCHAR = 0x0020;
constexpr ULONG SERIAL_PCF_TOTALTIMEOUTS = 0x0040;
constexpr ULONG SERIAL_PCF_INTTIMEOUTS = 0x0080;
constexpr ULONG SERIAL_PCF_SPECIALCHARS = 0x0100;
constexpr ULONG SERIAL_PCF_16BITMODE = 0x0200;

// SettableParams.
constexpr ULONG SERIAL_SP_PARITY = 0x0001;
constexpr ULONG SERIAL_SP_BAUD = 0x0002;
constexpr ULONG SERIAL_SP_DATABITS = 0x0004;
constexpr ULONG SERIAL_SP_STOPBITS = 0x0008;
constexpr ULONG SERIAL_SP_HANDSHAKING = 0x0010;
constexpr ULONG SERIAL_SP_PARITY_CHECK = 0x0020;
constexpr ULONG SERIAL_SP_CARRIER_DETECT = 0x0040;

// MaxBaud and SettableBaud. The bits are not in rate order: 115200 and
// 57600 were added after 56K and 128K.
constexpr ULONG SERIAL_BAUD_075 = 0x00000001;
constexpr ULONG SERIAL_BAUD_110 = 0x00000002;
constexpr ULONG SERIAL_BAUD_134_5 = 0x00000004;
constexpr ULONG SERIAL_BAUD_150 = 0x00000008;
constexpr ULONG SERIAL_BAUD_300 = 0x00000010;
constexpr ULONG SERIAL_BAUD_600 = 0x00000020;
constexpr ULONG SERIAL_BAUD_1200 = 0x00000040;
constexpr ULONG SERIAL_BAUD_1800 = 0x00000080;
constexpr ULONG SERIAL_BAUD_2400 = 0x00000100;
constexpr ULONG SERIAL_BAUD_4800 = 0x00000200;
constexpr ULONG SERIAL_BAUD_7200 = 0x00000400;
constexpr ULONG SERIAL_BAUD_9600 = 0x00000800;
constexpr ULONG SERIAL_BAUD_14400 = 0x00001000;
constexpr ULONG SERIAL_BAUD_19200 = 0x00002000;
constexpr ULONG SERIAL_BAUD_38400 = 0x00004000;
constexpr ULONG SERIAL_BAUD_56K = 0x00008000;
constexpr ULONG SERIAL_BAUD_128K = 0x00010000;
constexpr ULONG SERIAL_BAUD_115200 = 0x00020000;
constexpr ULONG SERIAL_BAUD_57600 = 0x00040000;
constexpr ULONG SERIAL_BAUD_USER = 0x10000000;

// SettableData.
constexpr USHORT SERIAL_DATABITS_5 = 0x0001;
constexpr USHORT SERIAL_DATABITS_6 = 0x0002;
constexpr USHORT SERIAL_DATABITS_7 = 0x0004;
constexpr USHORT SERIAL_DATABITS_8 = 0x0008;
constexpr USHORT SERIAL_DATABITS_16 = 0x0010;
constexpr USHORT SERIAL_DATABITS_16X = 0x0020;

// SettableStopParity.
constexpr USHORT SERIAL_STOPBITS_10 = 0x0001;
constexpr USHORT SERIAL_STOPBITS_15 = 0x0002;
constexpr USHORT SERIAL_STOPBITS_20 = 0x0004;
constexpr USHORT SERIAL_PARITY_NONE = 0x0100;
constexpr USHORT SERIAL_PARITY_ODD = 0x0200;
constexpr USHORT SERIAL_PARITY_EVEN = 0x0400;
constexpr USHORT SERIAL_PARITY_MARK = 0x0800;
constexpr USHORT SERIAL_PARITY_SPACE = 0x1000;
