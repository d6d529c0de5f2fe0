#include "request_trace.h"

#include "request_names.h"

#include "kernel/irql.h"
#include "kernel/status.h"
#include "kernel/unicode.h"
#include "sim/machine.h"
#include "usb/usbd_status.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace vcomsim {
namespace {

constexpr int kMaximumPorts = 16;

const char* StepName(sim::IrpStep step)
{
    switch (step) {
    case sim::IrpStep::Dispatch:
        return "dispatch";
    case sim::IrpStep::DispatchReturned:
        return "returns";
    case sim::IrpStep::Complete:
        return "complete";
    case sim::IrpStep::Completed:
        return "completed";
    case sim::IrpStep::Cancel:
        return "cancel";
    }
    return "?";
}

const char* IrqlName(KIRQL irql)
{
    switch (irql) {
    case PASSIVE_LEVEL:
        return "PASSIVE_LEVEL";
    case APC_LEVEL:
        return "APC_LEVEL";
    case DISPATCH_LEVEL:
        return "DISPATCH_LEVEL";
    default:
        return "DIRQL";
    }
}

// The request's function, and its minor function where it has one that says
// more than the major.
std::string FunctionOf(const IO_STACK_LOCATION& location)
{
    std::string text = MajorName(location.MajorFunction);
    if (location.MajorFunction == IRP_MJ_PNP) {
        text += std::string(" ") + PnpMinorName(location.MinorFunction);
    } else if (location.MajorFunction == IRP_MJ_POWER) {
        text += std::string(" ") + PowerMinorName(location.MinorFunction);
    }
    return text;
}

// IoStatus.Information is a byte count for these; for Plug and Play and
// power requests it is a pointer or nothing, of no use in a trace.
bool CarriesByteCount(const IO_STACK_LOCATION& location)
{
    return location.MajorFunction != IRP_MJ_PNP && location.MajorFunction != IRP_MJ_POWER;
}

bool OpensTheDeviceItself(const IO_STACK_LOCATION& location)
{
    return location.FileObject == nullptr || location.FileObject->FileName.Length == 0;
}

// Outcomes the drivers give by design that read like failures: zevusbdv
// leaves cleanup to the default answer, and a handle to the device itself
// (no pipe) has nothing to unbind when it closes.
const char* ExpectedOutcome(const IO_STACK_LOCATION& location, NTSTATUS status)
{
    if (location.MajorFunction == IRP_MJ_CLEANUP && status == STATUS_INVALID_DEVICE_REQUEST) {
        return "expected: the driver does not take cleanup requests";
    }
    if (location.MajorFunction == IRP_MJ_CLOSE && status == STATUS_INVALID_HANDLE && OpensTheDeviceItself(location)) {
        return "expected: a handle to the device itself has no pipe to release";
    }
    return nullptr;
}

std::string ShortDriverName(PDEVICE_OBJECT device)
{
    if (device == nullptr || device->DriverObject == nullptr) {
        return "?";
    }
    const std::string name = sim::ToUtf8(device->DriverObject->DriverName);
    const std::size_t slash = name.rfind('\\');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Each packet of a completed isochronous transfer: its length and outcome,
// as usbmon lists them.
std::string PacketsText(const usbsim::CaptureRecord& record)
{
    std::string text;
    for (const USBD_ISO_PACKET_DESCRIPTOR& packet : record.packets) {
        text += (text.empty() ? " per packet: " : "; ") + std::to_string(packet.Length) + " " +
                UsbdStatusName(packet.Status);
    }
    return text;
}

double Milliseconds(sim::Time time)
{
    return static_cast<double>(time) / static_cast<double>(sim::kMillisecond);
}

}  // namespace

RequestTrace::RequestTrace(const TraceSettings& settings, int port, usbsim::HostController& host, std::ostream& out)
    : settings_(settings), port_(port), host_(host), out_(out)
{
    sim::Machine& machine = sim::Machine::Current();
    // Requests are watched even when only the bus is printed: the addresses
    // of their IRPs tell when a number can be forgotten.
    sim::IoManager::Of(machine).ObserveIrps([this](const sim::IrpObservation& observation) { OnIrp(observation); });
    // Bus records are numbered even when not printed, so the numbers do not
    // depend on the kinds chosen.
    host_.Capture().Watch([this](const usbsim::CaptureRecord& record) { OnBus(record); });
}

RequestTrace::~RequestTrace()
{
    sim::IoManager::Of(sim::Machine::Current()).ObserveIrps(nullptr);
    host_.Capture().Watch(nullptr);
    out_.flush();
}

RequestTrace::Where RequestTrace::Locate(PDEVICE_OBJECT device)
{
    Where where{ShortDriverName(device), 0};
    PDEVICE_OBJECT bottom = device;
    while (bottom != nullptr && sim::IoManager::State(bottom).attachedTo != nullptr) {
        bottom = sim::IoManager::State(bottom).attachedTo;
    }
    for (int port = 1; port <= kMaximumPorts && bottom != nullptr; ++port) {
        if (host_.PortPdo(port) == bottom) {
            ports_[bottom] = port;
        }
    }
    const auto known = ports_.find(bottom);
    where.port = known != ports_.end() ? known->second : 0;
    return where;
}

std::uint64_t RequestTrace::NumberOf(std::uint64_t serial)
{
    auto [entry, added] = numbers_.try_emplace(serial, lastNumber_ + 1);
    if (added) {
        ++lastNumber_;
    }
    return entry->second;
}

// A hub request of its own carries no IRP: it is numbered when submitted,
// and its completion, which follows on the same port, takes that number.
std::uint64_t RequestTrace::NumberOfBusRecord(const usbsim::CaptureRecord& record)
{
    if (record.requestId != 0) {
        return NumberOf(record.requestId);
    }
    if (record.event == usbsim::CaptureEvent::Submit) {
        hubRequests_[record.port] = ++lastNumber_;
        return lastNumber_;
    }
    auto open = hubRequests_.find(record.port);
    return open != hubRequests_.end() ? open->second : ++lastNumber_;
}

// An IRP's address that comes back with another serial belongs to a new
// request: the one before it is freed, and its number is not needed again.
// So the numbers kept are bounded by the IRPs alive and recently freed, and
// a long run's trace keeps a flat footprint.
void RequestTrace::ForgetFreedRequest(PIRP irp, std::uint64_t serial)
{
    auto [entry, added] = serialOfIrp_.try_emplace(irp, serial);
    if (!added && entry->second != serial) {
        numbers_.erase(entry->second);
        entry->second = serial;
    }
}

void RequestTrace::OnIrp(const sim::IrpObservation& observation)
{
    if (observation.step != sim::IrpStep::DispatchReturned) {  // its IRP may be gone by then
        ForgetFreedRequest(observation.irp, observation.serial);
    }
    if (!settings_.irps) {
        return;
    }
    const Where where = Locate(observation.device);
    if (port_ != 0 && where.port != port_) {
        return;
    }
    sim::Machine& machine = sim::Machine::Current();
    const std::uint64_t number = NumberOf(observation.serial);
    const sim::Activity* activity = machine.CurrentActivity();
    const std::string thread = activity != nullptr ? activity->Name() : "interrupt";
    const KIRQL irql = KeGetCurrentIrql();
    const ULONG processor = KeGetCurrentProcessorNumber();
    const double time = Milliseconds(machine.Now() - machine.BootTime());
    const IO_STACK_LOCATION& location = observation.location;
    const bool completes =
        observation.step == sim::IrpStep::Complete || observation.step == sim::IrpStep::Completed;
    const bool hasStatus = completes || observation.step == sim::IrpStep::DispatchReturned;
    const char* expected = hasStatus ? ExpectedOutcome(location, observation.status) : nullptr;

    if (settings_.json) {
        nlohmann::ordered_json line{{"time_ms", time},          {"kind", "irp"},
                                    {"request", number},        {"event", StepName(observation.step)},
                                    {"driver", where.driver},   {"port", where.port},
                                    {"function", FunctionOf(location)},
                                    {"processor", processor},   {"irql", IrqlName(irql)},
                                    {"thread", thread}};
        if (observation.step == sim::IrpStep::Dispatch) {
            line["request_text"] = Describe(location);
        }
        if (hasStatus) {
            line["status"] = NtStatusName(observation.status);
        }
        if (completes && CarriesByteCount(location)) {
            line["information"] = observation.information;
        }
        if (expected != nullptr) {
            line["expected"] = true;
        }
        Write(line.dump());
        return;
    }
    std::string what = observation.step == sim::IrpStep::Dispatch ? Describe(location) : FunctionOf(location);
    if (hasStatus) {
        what += std::string(" ") + NtStatusName(observation.status);
    }
    if (completes && CarriesByteCount(location)) {
        what += " information " + std::to_string(observation.information);
    }
    if (expected != nullptr) {
        what += std::string(" (") + expected + ")";
    }
    char head[160];
    std::snprintf(head, sizeof(head), "%10.3f ms irp %s port %d #%llu %-8s ", time, where.driver.c_str(), where.port,
                  static_cast<unsigned long long>(number), StepName(observation.step));
    char context[96];
    std::snprintf(context, sizeof(context), "  [cpu %lu, %s, %s]", static_cast<unsigned long>(processor),
                  IrqlName(irql), thread.c_str());
    Write(head + what + context);
}

void RequestTrace::OnBus(const usbsim::CaptureRecord& record)
{
    usbsim::CaptureRecord numbered = record;
    numbered.requestId = NumberOfBusRecord(record);
    if (!settings_.bus || (port_ != 0 && record.port != port_)) {
        return;
    }
    const bool isochronousDone =
        record.transfer == usbsim::CaptureTransfer::Isochronous && record.event == usbsim::CaptureEvent::Complete;
    if (!settings_.json) {
        Write(usbsim::BusCapture::Format(numbered) + (isochronousDone ? PacketsText(record) : ""));
        return;
    }
    nlohmann::ordered_json line{
        {"time_ms", Milliseconds(record.time)},
        {"kind", "bus"},
        {"request", numbered.requestId},
        {"event", record.event == usbsim::CaptureEvent::Submit ? "submit" : "complete"},
        {"bus", record.bus},
        {"device", record.device},
        {"port", record.port},
        {"function", usbsim::UrbFunctionName(record.function)},
        {"endpoint", record.endpoint},
        {"length", record.length},
        {"text", usbsim::BusCapture::Format(numbered)},
    };
    if (record.event == usbsim::CaptureEvent::Complete) {
        line["usbd_status"] = UsbdStatusName(record.usbdStatus);
        line["status"] = NtStatusName(record.status);
    }
    if (record.transfer == usbsim::CaptureTransfer::Isochronous) {
        line["start_frame"] = record.startFrame;
        nlohmann::ordered_json packets = nlohmann::ordered_json::array();
        for (const USBD_ISO_PACKET_DESCRIPTOR& packet : record.packets) {
            packets.push_back({{"offset", packet.Offset}, {"length", packet.Length},
                               {"status", UsbdStatusName(packet.Status)}});
        }
        line["packets"] = packets;
    }
    Write(line.dump());
}

// Each line reaches the file as it is written, so that a run stopped by a
// crash or a signal loses none of it.
void RequestTrace::Write(const std::string& line)
{
    out_ << line << '\n';
    out_.flush();
}

}  // namespace vcomsim
