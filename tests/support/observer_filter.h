// The observer filter: a driver that a test installs as an upper filter
// between two drivers of a device stack (or above the top one). It passes
// every request down unchanged and records it: what arrived (codes, lengths,
// input bytes, the file object's name) and how it came back (status,
// Information, output bytes), each with its virtual time. A test can also
// select requests to hold on arrival until released, to answer itself
// instead of passing them down, or to have the status that comes back from
// below replaced. So a test sees what the driver below receives, even when
// that driver refuses it.
#pragma once

#include "kernel/wdm.h"
#include "sim/machine.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace simtest {

// Selects requests by major function, minor function and control code; a
// field left unset matches anything.
struct RequestSelector {
    std::optional<UCHAR> major;
    std::optional<UCHAR> minor;
    std::optional<ULONG> code;

    static RequestSelector Major(UCHAR major) { return {major, std::nullopt, std::nullopt}; }
    static RequestSelector Pnp(UCHAR minor) { return {IRP_MJ_PNP, minor, std::nullopt}; }
    static RequestSelector Control(ULONG code) { return {IRP_MJ_DEVICE_CONTROL, std::nullopt, code}; }

    bool Matches(UCHAR requestMajor, UCHAR requestMinor, ULONG requestCode) const
    {
        return (!major || *major == requestMajor) && (!minor || *minor == requestMinor) &&
               (!code || *code == requestCode);
    }
};

// One request as the filter saw it.
struct ObservedRequest {
    PDEVICE_OBJECT below = nullptr;  // the device it was meant for
    PIRP irp = nullptr;
    UCHAR major = 0;
    UCHAR minor = 0;
    ULONG code = 0;  // control code of a device-control request, else 0
    // Device-control buffer lengths; a write's length is its input length,
    // a read's its output length.
    ULONG inputLength = 0;
    ULONG outputLength = 0;
    std::vector<UCHAR> input;
    PFILE_OBJECT file = nullptr;
    std::u16string fileName;
    sim::Time arrivedAt = 0;  // virtual time since boot
    bool held = false;        // waited in the filter before it went down
    bool answeredHere = false;  // completed by the filter, never sent down
    bool completed = false;
    NTSTATUS statusFromBelow = 0;  // before a replacement
    NTSTATUS status = 0;           // as it went on up
    ULONG_PTR information = 0;
    std::vector<UCHAR> output;  // Information bytes of the output buffer, at most its length
    sim::Time completedAt = 0;
};

// Requests held on arrival by one selection until Release.
class RequestHold {
public:
    explicit RequestHold(RequestSelector selector) : selector_(selector)
    {
        KeInitializeEvent(&arrived_, NotificationEvent, FALSE);
    }

    // Waits until a selected request is being held.
    void WaitArrival() { KeWaitForSingleObject(&arrived_, Executive, KernelMode, FALSE, nullptr); }
    bool Arrived() { return KeReadStateEvent(&arrived_) != 0; }
    // Sends every held request down, and lets later ones pass. PASSIVE_LEVEL.
    void Release();

    // For the filter: whether this hold takes the request, and taking it.
    bool Takes(const ObservedRequest& request) const
    {
        return !released_ && selector_.Matches(request.major, request.minor, request.code);
    }
    void Keep(PDEVICE_OBJECT filter, PIRP irp, std::size_t index)
    {
        held_.push_back({filter, irp, index});
        KeSetEvent(&arrived_, 0, FALSE);
    }

private:
    struct Held {
        PDEVICE_OBJECT filter;
        PIRP irp;
        std::size_t index;  // in the log's requests
    };
    RequestSelector selector_;
    KEVENT arrived_;
    bool released_ = false;
    std::vector<Held> held_;
};

// What the filter saw, and what it is told to do; one per test, reached
// through `currentObserverLog` by every filter device of the test.
class ObserverLog {
public:
    // Holds selected requests on arrival; the hold lives as long as the log.
    RequestHold& Hold(RequestSelector selector) { return holds_.emplace_back(selector); }
    // Completes selected requests in the filter with these values; output
    // bytes go to the request's output buffer, cut to its length.
    void Answer(RequestSelector selector, NTSTATUS status, ULONG_PTR information = 0,
                std::vector<UCHAR> output = {})
    {
        answers_.push_back({selector, status, information, std::move(output)});
    }
    // Selected requests come back up with this status instead of the one
    // from below.
    void ReplaceStatus(RequestSelector selector, NTSTATUS status)
    {
        replacements_.push_back({selector, status, 0, {}});
    }

    std::vector<const ObservedRequest*> Select(RequestSelector selector) const
    {
        std::vector<const ObservedRequest*> selected;
        for (const ObservedRequest& request : requests) {
            if (selector.Matches(request.major, request.minor, request.code)) {
                selected.push_back(&request);
            }
        }
        return selected;
    }
    // The status the last completed Plug and Play request of `minor` came
    // back with; STATUS_NOT_FOUND when none has come back.
    NTSTATUS Last(UCHAR minor) const
    {
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            if (it->major == IRP_MJ_PNP && it->minor == minor && it->completed) {
                return it->status;
            }
        }
        return STATUS_NOT_FOUND;
    }

    std::deque<ObservedRequest> requests;  // in order of arrival; addresses stay put
    PDEVICE_OBJECT functionDevice = nullptr;  // the device below the last filter added

    // For the filter: the first rule that selects a request.
    struct Rule {
        RequestSelector selector;
        NTSTATUS status;
        ULONG_PTR information;
        std::vector<UCHAR> output;
    };
    static const Rule* Find(const std::vector<Rule>& rules, const ObservedRequest& request)
    {
        for (const Rule& rule : rules) {
            if (rule.selector.Matches(request.major, request.minor, request.code)) {
                return &rule;
            }
        }
        return nullptr;
    }
    const Rule* AnswerFor(const ObservedRequest& request) const { return Find(answers_, request); }
    const Rule* ReplacementFor(const ObservedRequest& request) const { return Find(replacements_, request); }
    RequestHold* HoldFor(const ObservedRequest& request)
    {
        for (RequestHold& hold : holds_) {
            if (hold.Takes(request)) {
                return &hold;
            }
        }
        return nullptr;
    }

private:
    std::list<RequestHold> holds_;  // addresses stay put
    std::vector<Rule> answers_;
    std::vector<Rule> replacements_;
};
inline ObserverLog* currentObserverLog = nullptr;

// --- the filter driver ----------------------------------------------------------

struct ObserverExtension {
    PDEVICE_OBJECT lower;
    ObserverLog* log;
};

inline ObserverExtension* ObserverOf(PDEVICE_OBJECT device)
{
    return static_cast<ObserverExtension*>(device->DeviceExtension);
}

inline sim::Time ObserverNow()
{
    sim::Machine& machine = sim::Machine::Current();
    return machine.Now() - machine.BootTime();
}

inline std::vector<UCHAR> ObserverCopy(const void* buffer, ULONG length)
{
    if (buffer == nullptr || length == 0) {
        return {};
    }
    const auto* bytes = static_cast<const UCHAR*>(buffer);
    return std::vector<UCHAR>(bytes, bytes + length);
}

inline PVOID ObserverMdlAddress(PIRP irp)
{
    return irp->MdlAddress != nullptr ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : nullptr;
}

inline bool ObserverIsControl(UCHAR major)
{
    return major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_INTERNAL_DEVICE_CONTROL;
}

// The buffer the request's input lies in, as its driver would find it.
inline PVOID ObserverInputBuffer(PIRP irp, const IO_STACK_LOCATION& location)
{
    if (location.MajorFunction == IRP_MJ_WRITE) {
        return irp->MdlAddress != nullptr ? ObserverMdlAddress(irp) : irp->AssociatedIrp.SystemBuffer;
    }
    if (METHOD_FROM_CTL_CODE(location.Parameters.DeviceIoControl.IoControlCode) == METHOD_NEITHER) {
        return location.Parameters.DeviceIoControl.Type3InputBuffer;
    }
    return irp->AssociatedIrp.SystemBuffer;
}

// The buffer the request's output goes to, as its driver would fill it.
inline PVOID ObserverOutputBuffer(PIRP irp, const IO_STACK_LOCATION& location)
{
    if (location.MajorFunction == IRP_MJ_READ) {
        return irp->MdlAddress != nullptr ? ObserverMdlAddress(irp) : irp->AssociatedIrp.SystemBuffer;
    }
    switch (METHOD_FROM_CTL_CODE(location.Parameters.DeviceIoControl.IoControlCode)) {
    case METHOD_BUFFERED: return irp->AssociatedIrp.SystemBuffer;
    case METHOD_NEITHER: return irp->UserBuffer;
    default: return ObserverMdlAddress(irp);
    }
}

inline ObservedRequest ObserverDescribe(PDEVICE_OBJECT lower, PIRP irp, const IO_STACK_LOCATION& location)
{
    ObservedRequest request;
    request.below = lower;
    request.irp = irp;
    request.major = location.MajorFunction;
    request.minor = location.MinorFunction;
    request.file = location.FileObject;
    if (location.FileObject != nullptr) {
        request.fileName = sim::ToU16String(location.FileObject->FileName);
    }
    if (ObserverIsControl(location.MajorFunction)) {
        request.code = location.Parameters.DeviceIoControl.IoControlCode;
        request.inputLength = location.Parameters.DeviceIoControl.InputBufferLength;
        request.outputLength = location.Parameters.DeviceIoControl.OutputBufferLength;
    } else if (location.MajorFunction == IRP_MJ_WRITE) {
        request.inputLength = location.Parameters.Write.Length;
    } else if (location.MajorFunction == IRP_MJ_READ) {
        request.outputLength = location.Parameters.Read.Length;
    }
    if (request.inputLength != 0 && (ObserverIsControl(request.major) || request.major == IRP_MJ_WRITE)) {
        request.input = ObserverCopy(ObserverInputBuffer(irp, location), request.inputLength);
    }
    request.arrivedAt = ObserverNow();
    return request;
}

inline bool ObserverHasOutput(const ObservedRequest& request)
{
    return request.major == IRP_MJ_READ || ObserverIsControl(request.major);
}

inline void ObserverRecordCompletion(ObservedRequest& request, PIRP irp, const IO_STACK_LOCATION& location)
{
    request.completed = true;
    request.status = irp->IoStatus.Status;
    request.information = irp->IoStatus.Information;
    if (ObserverHasOutput(request)) {
        const ULONG_PTR length = std::min<ULONG_PTR>(request.information, request.outputLength);
        request.output = ObserverCopy(ObserverOutputBuffer(irp, location), static_cast<ULONG>(length));
    }
    request.completedAt = ObserverNow();
}

inline NTSTATUS ObserverCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    ObserverLog& log = *ObserverOf(device)->log;
    ObservedRequest& request = log.requests[reinterpret_cast<std::size_t>(context)];
    request.statusFromBelow = irp->IoStatus.Status;
    if (const ObserverLog::Rule* rule = log.ReplacementFor(request)) {
        irp->IoStatus.Status = rule->status;
    }
    ObserverRecordCompletion(request, irp, *IoGetCurrentIrpStackLocation(irp));
    return STATUS_SUCCESS;
}

// Sends the request on, with the filter's completion routine recording how
// it comes back.
inline NTSTATUS ObserverSendDown(PDEVICE_OBJECT device, PIRP irp, std::size_t index)
{
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, ObserverCompletion, reinterpret_cast<PVOID>(index), TRUE, TRUE, TRUE);
    PDEVICE_OBJECT lower = ObserverOf(device)->lower;
    return major == IRP_MJ_POWER ? PoCallDriver(lower, irp) : IoCallDriver(lower, irp);
}

inline NTSTATUS ObserverAnswer(ObservedRequest& request, PIRP irp, const ObserverLog::Rule& rule)
{
    const IO_STACK_LOCATION& location = *IoGetCurrentIrpStackLocation(irp);
    PVOID buffer = ObserverHasOutput(request) ? ObserverOutputBuffer(irp, location) : nullptr;
    const std::size_t length = std::min<std::size_t>(rule.output.size(), request.outputLength);
    if (buffer != nullptr && length != 0) {
        std::memcpy(buffer, rule.output.data(), length);
    }
    request.answeredHere = true;
    irp->IoStatus.Status = rule.status;
    irp->IoStatus.Information = rule.information;
    ObserverRecordCompletion(request, irp, location);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return rule.status;
}

inline NTSTATUS ObserverDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    ObserverExtension& filter = *ObserverOf(device);
    ObserverLog& log = *filter.log;
    const IO_STACK_LOCATION& location = *IoGetCurrentIrpStackLocation(irp);
    const std::size_t index = log.requests.size();
    log.requests.push_back(ObserverDescribe(filter.lower, irp, location));
    ObservedRequest& request = log.requests.back();
    if (request.major == IRP_MJ_POWER) {
        PoStartNextPowerIrp(irp);
    }
    if (const ObserverLog::Rule* rule = log.AnswerFor(request)) {
        return ObserverAnswer(request, irp, *rule);
    }
    // A removal is never held: the filter's device goes with it.
    const bool removal = request.major == IRP_MJ_PNP && request.minor == IRP_MN_REMOVE_DEVICE;
    if (RequestHold* hold = removal ? nullptr : log.HoldFor(request)) {
        request.held = true;
        IoMarkIrpPending(irp);
        hold->Keep(device, irp, index);
        return STATUS_PENDING;
    }
    PDEVICE_OBJECT lower = filter.lower;
    const NTSTATUS status = ObserverSendDown(device, irp, index);
    if (removal) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

inline void RequestHold::Release()
{
    released_ = true;
    std::vector<Held> held;
    held.swap(held_);
    for (const Held& request : held) {
        ObserverSendDown(request.filter, request.irp, request.index);
    }
}

inline NTSTATUS ObserverAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    const NTSTATUS status =
        IoCreateDevice(driver, sizeof(ObserverExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(device, pdo);
    ObserverExtension& filter = *ObserverOf(device);
    filter.lower = lower;
    filter.log = currentObserverLog;
    filter.log->functionDevice = lower;
    // Invisible to the driver above: it sees the flags of the device below.
    device->Flags |= lower->Flags & (DO_POWER_PAGABLE | DO_BUFFERED_IO | DO_DIRECT_IO);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

inline NTSTATUS ObserverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        driver->MajorFunction[major] = ObserverDispatch;
    }
    driver->DriverExtension->AddDevice = ObserverAddDevice;
    return STATUS_SUCCESS;
}

}  // namespace simtest
