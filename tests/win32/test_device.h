// A small device stack for the application API's tests: a PDO with an
// interface and the DOS name COM5, and a function device above it that
// records what reaches it and answers by simple rules.
//
//   reads        take the bytes in `available` at once, or pend (cancellable)
//                until DeliverAfter completes them from a timer
//   writes       append to `written` and succeed with every byte
//   controls     echo the input plus one per byte into the output for the four
//                method codes; kOverflowCode returns STATUS_BUFFER_OVERFLOW with
//                the output filled; kFailCode fails with the status in its input
//   cleanup      cancels pending reads when `cleanupCancelsReads`
//
// Every control request is also logged with its code and input. A test may
// put its own handler in front (`intercept`), as the serial port model does.
#pragma once

#include "sim_test.h"

#include "kernel/names.h"
#include "sim/device_instances.h"
#include "sim/iomanager.h"
#include "sim/object_names.h"
#include "win32/windows.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace w32test {

DEFINE_GUID(kTestInterface, 0x0a274201, 0xf52f, 0x11d4, 0x94, 0x42, 0x00, 0x60, 0x67, 0x72, 0x8d, 0x60);

inline constexpr char16_t kInstancePath[] = u"USB\\VID_0547&PID_1002\\5&2a3c&0&1";
inline constexpr char kInterfacePath[] =
    "\\\\?\\USB#VID_0547&PID_1002#5&2a3c&0&1#{0a274201-f52f-11d4-9442-006067728d60}";

inline constexpr ULONG kBufferedCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kInDirectCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
inline constexpr ULONG kOutDirectCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
inline constexpr ULONG kNeitherCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS);
inline constexpr ULONG kOverflowCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kFailCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kReadAccessCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_BUFFERED, FILE_READ_ACCESS);

// One device-control request as it reached the device.
struct ControlRequest {
    ULONG code = 0;
    std::vector<UCHAR> input;
    bool operator==(const ControlRequest&) const = default;
};

inline void PrintTo(const ControlRequest& request, std::ostream* out)
{
    *out << std::hex << "{0x" << request.code << ":";
    for (UCHAR byte : request.input) {
        *out << " " << static_cast<unsigned>(byte);
    }
    *out << "}" << std::dec;
}

// A record's bytes, as a request carries it.
template <class Record>
std::vector<UCHAR> BytesOf(const Record& record)
{
    const auto* bytes = reinterpret_cast<const UCHAR*>(&record);
    return std::vector<UCHAR>(bytes, bytes + sizeof(Record));
}

// What the function device saw of the latest request, and of all of them.
struct Seen {
    std::vector<UCHAR> majors;
    std::u16string fileName;
    std::string written;
    KPROCESSOR_MODE mode = KernelMode;
    PVOID thread = nullptr;
    PFILE_OBJECT file = nullptr;
    bool systemBuffer = false;
    bool mdl = false;
    PVOID userBuffer = nullptr;
    PVOID type3InputBuffer = nullptr;
    ULONG inputLength = 0;
    ULONG outputLength = 0;
    LONGLONG closeMs = -1;
    std::vector<ControlRequest> controls;  // every one, in arrival order
    int count(UCHAR major) const { return static_cast<int>(std::count(majors.begin(), majors.end(), major)); }
};

struct TestDevice;
inline TestDevice* current = nullptr;

struct TestDevice {
    NTSTATUS createStatus = STATUS_SUCCESS;
    NTSTATUS cleanupStatus = STATUS_SUCCESS;
    NTSTATUS closeStatus = STATUS_SUCCESS;
    bool cleanupCancelsReads = true;
    std::string available;  // bytes the next read takes at once
    // Sees every request first; returns true with the dispatch status when it
    // has dealt with the request, false to leave it to the rules above.
    std::function<bool(PIRP, NTSTATUS*)> intercept;

    Seen seen;
    std::deque<PIRP> pendingReads;  // guarded by the cancel spin lock
    std::string delivery;
    KTIMER timer;
    KDPC dpc;
    KEVENT closed;  // set when an IRP_MJ_CLOSE has been completed

    PDRIVER_OBJECT busDriver = nullptr;
    PDRIVER_OBJECT functionDriver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    std::u16string interfaceLink;

    explicit TestDevice(ULONG ioFlags = DO_BUFFERED_IO, bool exclusive = false);
    ~TestDevice();

    // Completes the oldest pending read with `data` after `ms` of virtual time.
    void DeliverAfter(LONGLONG ms, std::string data)
    {
        delivery = std::move(data);
        KeSetTimer(&timer, simtest::RelativeMs(ms), &dpc);
    }
};

inline void CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Where the request's data buffer is, whichever way it came.
inline PUCHAR DataBuffer(PIRP irp)
{
    if (irp->MdlAddress != nullptr) {
        return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    }
    if (irp->AssociatedIrp.SystemBuffer != nullptr) {
        return static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    }
    return static_cast<PUCHAR>(irp->UserBuffer);
}

inline ULONG_PTR FillRead(PIRP irp, const std::string& data)
{
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    const ULONG count = std::min<ULONG>(length, static_cast<ULONG>(data.size()));
    if (count != 0) {
        std::memcpy(DataBuffer(irp), data.data(), count);
    }
    return count;
}

inline void CancelRead(PDEVICE_OBJECT, PIRP irp)
{
    auto& queue = current->pendingReads;
    queue.erase(std::remove(queue.begin(), queue.end(), irp), queue.end());
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CompleteRequest(irp, STATUS_CANCELLED, 0);
}

inline void DeliverFromDpc(PKDPC, PVOID, PVOID, PVOID)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (current->pendingReads.empty()) {
        IoReleaseCancelSpinLock(irql);
        return;
    }
    PIRP irp = current->pendingReads.front();
    current->pendingReads.pop_front();
    IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(irql);
    CompleteRequest(irp, STATUS_SUCCESS, FillRead(irp, current->delivery));
}

// Marks the request pending and, unless it is cancelled already, sets its
// cancel routine and hands it to `keep`, all under the cancel spin lock.
template <class Keep>
NTSTATUS ParkCancellable(PIRP irp, PDRIVER_CANCEL cancel, Keep keep)
{
    IoMarkIrpPending(irp);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (irp->Cancel) {
        IoReleaseCancelSpinLock(irql);
        CompleteRequest(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    IoSetCancelRoutine(irp, cancel);
    keep(irp);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

inline NTSTATUS DispatchRead(PIRP irp)
{
    if (!current->available.empty()) {
        const ULONG_PTR count = FillRead(irp, current->available);
        current->available.erase(0, count);
        CompleteRequest(irp, STATUS_SUCCESS, count);
        return STATUS_SUCCESS;
    }
    return ParkCancellable(irp, CancelRead, [](PIRP read) { current->pendingReads.push_back(read); });
}

inline NTSTATUS DispatchWrite(PIRP irp)
{
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    if (length != 0) {
        current->seen.written.append(reinterpret_cast<const char*>(DataBuffer(irp)), length);
    }
    CompleteRequest(irp, STATUS_SUCCESS, length);
    return STATUS_SUCCESS;
}

// Input and output of a control request, where its method puts them.
inline NTSTATUS DispatchControl(PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const auto& parameters = location->Parameters.DeviceIoControl;
    const ULONG code = parameters.IoControlCode;
    const ULONG method = METHOD_FROM_CTL_CODE(code);
    const auto* input = static_cast<const UCHAR*>(method == METHOD_NEITHER ? parameters.Type3InputBuffer
                                                                           : irp->AssociatedIrp.SystemBuffer);
    PUCHAR output = method == METHOD_BUFFERED  ? static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer)
                    : method == METHOD_NEITHER ? static_cast<PUCHAR>(irp->UserBuffer)
                    : irp->MdlAddress != nullptr
                        ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                        : nullptr;
    if (code == kFailCode) {
        NTSTATUS status;
        std::memcpy(&status, input, sizeof(status));
        CompleteRequest(irp, status, 0);
        return status;
    }
    // The output holds input[i] + 1, as much of it as both buffers allow.
    std::vector<UCHAR> reply(parameters.OutputBufferLength, 0);
    for (ULONG index = 0; index < reply.size() && index < parameters.InputBufferLength; ++index) {
        reply[index] = static_cast<UCHAR>(input[index] + 1);
    }
    if (!reply.empty()) {
        std::memcpy(output, reply.data(), reply.size());
    }
    const NTSTATUS status = code == kOverflowCode ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    CompleteRequest(irp, status, reply.size());
    return status;
}

inline NTSTATUS DispatchCleanup(PIRP irp)
{
    if (current->cleanupCancelsReads) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        std::deque<PIRP> reads;
        reads.swap(current->pendingReads);
        for (PIRP read : reads) {
            IoSetCancelRoutine(read, nullptr);
        }
        IoReleaseCancelSpinLock(irql);
        for (PIRP read : reads) {
            CompleteRequest(read, STATUS_CANCELLED, 0);
        }
    }
    CompleteRequest(irp, current->cleanupStatus, 0);
    return current->cleanupStatus;
}

inline void Record(PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    Seen& seen = current->seen;
    seen.majors.push_back(location->MajorFunction);
    seen.mode = irp->RequestorMode;
    seen.thread = irp->Tail.Overlay.Thread;
    seen.file = location->FileObject;
    seen.systemBuffer = irp->AssociatedIrp.SystemBuffer != nullptr;
    seen.mdl = irp->MdlAddress != nullptr;
    seen.userBuffer = irp->UserBuffer;
    if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        seen.type3InputBuffer = location->Parameters.DeviceIoControl.Type3InputBuffer;
        seen.inputLength = location->Parameters.DeviceIoControl.InputBufferLength;
        seen.outputLength = location->Parameters.DeviceIoControl.OutputBufferLength;
        const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
        const auto* input = static_cast<const UCHAR*>(METHOD_FROM_CTL_CODE(code) == METHOD_NEITHER
                                                          ? seen.type3InputBuffer
                                                          : irp->AssociatedIrp.SystemBuffer);
        ControlRequest request{code, {}};
        if (input != nullptr) {
            request.input.assign(input, input + seen.inputLength);
        }
        seen.controls.push_back(std::move(request));
    }
}

inline NTSTATUS FunctionDispatch(PDEVICE_OBJECT, PIRP irp)
{
    Record(irp);
    NTSTATUS intercepted = STATUS_SUCCESS;
    if (current->intercept && current->intercept(irp, &intercepted)) {
        return intercepted;
    }
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    switch (location->MajorFunction) {
    case IRP_MJ_CREATE:
        current->seen.fileName = sim::ToU16String(location->FileObject->FileName);
        CompleteRequest(irp, current->createStatus, 0);
        return current->createStatus;
    case IRP_MJ_READ:
        return DispatchRead(irp);
    case IRP_MJ_WRITE:
        return DispatchWrite(irp);
    case IRP_MJ_DEVICE_CONTROL:
        return DispatchControl(irp);
    case IRP_MJ_CLEANUP:
        return DispatchCleanup(irp);
    case IRP_MJ_CLOSE: {
        current->seen.closeMs = simtest::NowMs();
        const NTSTATUS status = current->closeStatus;
        CompleteRequest(irp, status, 0);
        // After the completion, so a test woken here finds the close over.
        KeSetEvent(&current->closed, 0, FALSE);
        return status;
    }
    case IRP_MJ_FLUSH_BUFFERS:
        CompleteRequest(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    default:
        CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

inline NTSTATUS FunctionEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto& slot : driver->MajorFunction) {
        slot = FunctionDispatch;
    }
    return STATUS_SUCCESS;
}

inline NTSTATUS BusEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
    return STATUS_SUCCESS;
}

inline TestDevice::TestDevice(ULONG ioFlags, bool exclusive)
{
    current = this;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, DeliverFromDpc, nullptr);
    KeInitializeEvent(&closed, NotificationEvent, FALSE);
    sim::Machine& machine = sim::Machine::Current();
    sim::IoManager& io = sim::IoManager::Of(machine);
    busDriver = io.LoadDriver(u"\\Driver\\TestBus", BusEntry);
    functionDriver = io.LoadDriver(u"\\Driver\\TestFunction", FunctionEntry);
    EXPECT_EQ(IoCreateDevice(busDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo),
              STATUS_SUCCESS);
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    machine.Service<sim::DeviceInstances>().Bind(pdo, kInstancePath);
    EXPECT_EQ(IoCreateDevice(functionDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, exclusive ? TRUE : FALSE, &fdo),
              STATUS_SUCCESS);
    IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= ioFlags;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;

    UNICODE_STRING link{};
    EXPECT_EQ(IoRegisterDeviceInterface(pdo, &kTestInterface, nullptr, &link), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    UNICODE_STRING dosName = RTL_CONSTANT_STRING(u"\\DosDevices\\COM5");
    EXPECT_EQ(IoCreateSymbolicLink(&dosName, &link), STATUS_SUCCESS);
    interfaceLink = sim::ToU16String(link);
    RtlFreeUnicodeString(&link);
}

inline TestDevice::~TestDevice()
{
    sim::Machine& machine = sim::Machine::Current();
    if (machine.Halted()) {
        return;
    }
    KeCancelTimer(&timer);
    UNICODE_STRING dosName = RTL_CONSTANT_STRING(u"\\DosDevices\\COM5");
    IoDeleteSymbolicLink(&dosName);
    UNICODE_STRING link = sim::UnicodeStringOver(interfaceLink);
    IoSetDeviceInterfaceState(&link, FALSE);
    sim::ObjectNames::Of(machine).RemoveInterfacesOf(pdo);
    machine.Service<sim::DeviceInstances>().Unbind(pdo);
    IoDetachDevice(pdo);
    IoDeleteDevice(fdo);
    IoDeleteDevice(pdo);
    sim::IoManager& io = sim::IoManager::Of(machine);
    io.UnloadDriver(functionDriver);
    io.UnloadDriver(busDriver);
    current = nullptr;
}

inline HANDLE OpenPort(bool overlapped = false, win32::DWORD access = win32::GENERIC_READ | win32::GENERIC_WRITE)
{
    return win32::CreateFile("\\\\.\\COM5", access, 0, nullptr, win32::OPEN_EXISTING,
                             overlapped ? win32::FILE_FLAG_OVERLAPPED : 0, nullptr);
}

}  // namespace w32test
