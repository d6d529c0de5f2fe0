// A serial port for the serial API's tests, on the test device: it keeps what
// the serial setters send and answers the queries from it, so a test sees
// both the requests a call makes (the test device's log) and their effect.
//
//   setters      store their record; codes in `refused` fail with
//                STATUS_INVALID_PARAMETER and store nothing, as a driver
//                refuses a setting it cannot make
//   queries      answer from the stored records; a short output buffer is
//                STATUS_INVALID_PARAMETER
//   wait on mask parks (cancellable) until SignalEvents matches the mask, a
//                new mask is set (ends with 0), or the handle is cleaned up
//   line moves   DTR, RTS and break are remembered as booleans
#pragma once

#include "test_device.h"

#include "kernel/serial.h"

#include <cstring>
#include <optional>
#include <set>

namespace w32test {

struct SerialPortModel;
inline SerialPortModel* currentPort = nullptr;

struct SerialPortModel {
    SERIAL_BAUD_RATE baud{9600};
    SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
    SERIAL_CHARS chars{};
    SERIAL_HANDFLOW flow{};
    SERIAL_TIMEOUTS timeouts{};
    SERIAL_QUEUE_SIZE queueSize{};
    SERIAL_STATUS status{};
    SERIAL_COMMPROP properties{};
    ULONG waitMask = 0;
    ULONG modemStatus = 0;
    ULONG purged = 0;         // the latest purge mask
    UCHAR immediateChar = 0;  // the latest immediate character
    bool dtr = false;
    bool rts = false;
    bool breakOn = false;
    std::set<ULONG> refused;
    PIRP parkedWait = nullptr;  // guarded by the cancel spin lock

    explicit SerialPortModel(TestDevice& device);
    ~SerialPortModel() { currentPort = nullptr; }

    // Completes the parked wait with the events of its mask, if any match.
    void SignalEvents(ULONG events);

    // The codes of the control requests the device has seen, in order.
    std::vector<ULONG> Codes() const;

    TestDevice& device;
};

namespace serial_detail {

inline ULONG InputLength(PIRP irp)
{
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength;
}

inline ULONG OutputLength(PIRP irp)
{
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

inline NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    CompleteRequest(irp, status, information);
    return status;
}

template <class Record>
NTSTATUS Store(PIRP irp, Record* into)
{
    if (InputLength(irp) < sizeof(Record)) {
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    }
    std::memcpy(into, irp->AssociatedIrp.SystemBuffer, sizeof(Record));
    return Finish(irp, STATUS_SUCCESS, 0);
}

template <class Record>
NTSTATUS Answer(PIRP irp, const Record& value)
{
    if (OutputLength(irp) < sizeof(Record)) {
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    }
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &value, sizeof(Record));
    return Finish(irp, STATUS_SUCCESS, sizeof(Record));
}

inline NTSTATUS Move(PIRP irp, bool* line, bool on)
{
    *line = on;
    return Finish(irp, STATUS_SUCCESS, 0);
}

// Takes the parked wait out, with its cancel routine cleared; NULL if none.
inline PIRP TakeParkedWait()
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP wait = currentPort->parkedWait;
    currentPort->parkedWait = nullptr;
    if (wait != nullptr) {
        IoSetCancelRoutine(wait, nullptr);
    }
    IoReleaseCancelSpinLock(irql);
    return wait;
}

inline void EndWait(PIRP wait, ULONG events)
{
    std::memcpy(wait->AssociatedIrp.SystemBuffer, &events, sizeof(events));
    CompleteRequest(wait, STATUS_SUCCESS, sizeof(events));
}

inline void CancelWait(PDEVICE_OBJECT, PIRP irp)
{
    if (currentPort->parkedWait == irp) {
        currentPort->parkedWait = nullptr;
    }
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CompleteRequest(irp, STATUS_CANCELLED, 0);
}

inline NTSTATUS ParkWait(PIRP irp)
{
    if (OutputLength(irp) < sizeof(ULONG) || currentPort->waitMask == 0 || currentPort->parkedWait != nullptr) {
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    }
    return ParkCancellable(irp, CancelWait, [](PIRP wait) { currentPort->parkedWait = wait; });
}

// A new mask ends the parked wait with no events.
inline NTSTATUS SetWaitMask(PIRP irp)
{
    const NTSTATUS status = Store(irp, &currentPort->waitMask);
    if (PIRP wait = NT_SUCCESS(status) ? TakeParkedWait() : nullptr) {
        EndWait(wait, 0);
    }
    return status;
}

// Reading the status clears its errors.
inline NTSTATUS AnswerCommStatus(PIRP irp)
{
    const NTSTATUS status = Answer(irp, currentPort->status);
    if (NT_SUCCESS(status)) {
        currentPort->status.Errors = 0;
    }
    return status;
}

// The requests that set or read one stored record; nothing for other codes.
inline std::optional<NTSTATUS> AnswerSetting(PIRP irp, ULONG code)
{
    SerialPortModel& port = *currentPort;
    switch (code) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
        return Store(irp, &port.baud);
    case IOCTL_SERIAL_GET_BAUD_RATE:
        return Answer(irp, port.baud);
    case IOCTL_SERIAL_SET_LINE_CONTROL:
        return Store(irp, &port.line);
    case IOCTL_SERIAL_GET_LINE_CONTROL:
        return Answer(irp, port.line);
    case IOCTL_SERIAL_SET_CHARS:
        return Store(irp, &port.chars);
    case IOCTL_SERIAL_GET_CHARS:
        return Answer(irp, port.chars);
    case IOCTL_SERIAL_SET_HANDFLOW:
        return Store(irp, &port.flow);
    case IOCTL_SERIAL_GET_HANDFLOW:
        return Answer(irp, port.flow);
    case IOCTL_SERIAL_SET_TIMEOUTS:
        return Store(irp, &port.timeouts);
    case IOCTL_SERIAL_GET_TIMEOUTS:
        return Answer(irp, port.timeouts);
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
        return Store(irp, &port.queueSize);
    default:
        return std::nullopt;
    }
}

inline NTSTATUS AnswerLinesAndEvents(PIRP irp, ULONG code)
{
    SerialPortModel& port = *currentPort;
    switch (code) {
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
        return Move(irp, &port.dtr, code == IOCTL_SERIAL_SET_DTR);
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
        return Move(irp, &port.rts, code == IOCTL_SERIAL_SET_RTS);
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
        return Move(irp, &port.breakOn, code == IOCTL_SERIAL_SET_BREAK_ON);
    case IOCTL_SERIAL_SET_WAIT_MASK:
        return SetWaitMask(irp);
    case IOCTL_SERIAL_GET_WAIT_MASK:
        return Answer(irp, port.waitMask);
    case IOCTL_SERIAL_WAIT_ON_MASK:
        return ParkWait(irp);
    case IOCTL_SERIAL_GET_MODEMSTATUS:
        return Answer(irp, port.modemStatus);
    case IOCTL_SERIAL_GET_COMMSTATUS:
        return AnswerCommStatus(irp);
    case IOCTL_SERIAL_GET_PROPERTIES:
        return Answer(irp, port.properties);
    case IOCTL_SERIAL_PURGE:
        return Store(irp, &port.purged);
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
        return Store(irp, &port.immediateChar);
    case IOCTL_SERIAL_SET_XON:
    case IOCTL_SERIAL_SET_XOFF:
    case IOCTL_SERIAL_RESET_DEVICE:
        return Finish(irp, STATUS_SUCCESS, 0);
    default:
        return Finish(irp, STATUS_NOT_SUPPORTED, 0);
    }
}

inline NTSTATUS AnswerControl(PIRP irp)
{
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    if (currentPort->refused.count(code) != 0) {
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    }
    const std::optional<NTSTATUS> status = AnswerSetting(irp, code);
    return status.has_value() ? *status : AnswerLinesAndEvents(irp, code);
}

// Serial control requests are the port's; at cleanup it lets go of the parked
// wait (with no events) before the test device's own cleanup runs.
inline bool Intercept(PIRP irp, NTSTATUS* status)
{
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_CLEANUP) {
        if (PIRP wait = TakeParkedWait()) {
            CompleteRequest(wait, STATUS_SUCCESS, 0);
        }
        return false;
    }
    if (major != IRP_MJ_DEVICE_CONTROL) {
        return false;
    }
    *status = AnswerControl(irp);
    return true;
}

}  // namespace serial_detail

inline SerialPortModel::SerialPortModel(TestDevice& testDevice) : device(testDevice)
{
    currentPort = this;
    device.intercept = serial_detail::Intercept;
}

inline void SerialPortModel::SignalEvents(ULONG events)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const bool matches = parkedWait != nullptr && (waitMask & events) != 0;
    IoReleaseCancelSpinLock(irql);
    if (!matches) {
        return;
    }
    if (PIRP wait = serial_detail::TakeParkedWait()) {
        serial_detail::EndWait(wait, waitMask & events);
    }
}

inline std::vector<ULONG> SerialPortModel::Codes() const
{
    std::vector<ULONG> codes;
    for (const auto& request : device.seen.controls) {
        codes.push_back(request.code);
    }
    return codes;
}

// Runs `body` on a fresh machine with a handle open on a serial port model,
// and closes the handle after it (cleanup ends a wait left parked).
inline void RunOnSerialPort(const std::function<void(SerialPortModel&, HANDLE)>& body, bool overlapped = false)
{
    simtest::RunOnMachine([&] {
        TestDevice device;
        SerialPortModel port(device);
        HANDLE handle = OpenPort(overlapped);
        ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE);
        body(port, handle);
        EXPECT_TRUE(win32::CloseHandle(handle));
    });
}

}  // namespace w32test
