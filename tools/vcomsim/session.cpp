/*
 * Keeps the state of one run: its options, host controller, plugged devices, cables, JSON report
 * and bus capture. RunSession opens the capture and trace files before the machine boots. Inside
 * the machine's run it then creates the host controller, the optional trace and the session, and
 * calls PlugAll, the command's work, UnplugAll and FinishCapture in that order. The report lives
 * outside the machine's run, so a machine that stopped still prints what was found. With a
 * capture, the constructor writes the pcap header and adds a watcher that appends each bus record
 * as packets timed from the session's start.
 */
#include "session.h"

#include "exit_codes.h"
#include "pcap_clock.h"

#include "kernel/unicode.h"
#include "sim/pnp_manager.h"

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

namespace vcomsim {

Session::Session(const SessionOptions& options, usbsim::HostController& host, OutputFile* capture,
                 JsonValue& report)
    : options_(options), host_(host), capture_(capture), report_(report), started_(std::chrono::system_clock::now())
{
    // Without a capture no watcher is added; captureWriter_ stays 0 and the destructor has nothing
    // to remove.
    if (capture_ == nullptr) {
        return;
    }
    std::vector<UCHAR> header;
    usbsim::BusCapture::AppendPcapHeader(header);
    capture_->Write(header);
    captureWriter_ = host_.Capture().Watch([this](const usbsim::CaptureRecord& record) {
        std::vector<UCHAR> packets;
        usbsim::BusCapture::AppendPcapPackets(packets, record);
        StartPcapPacketsAt(packets, started_);
        capture_->Write(packets);
        ++capturedRecords_;
    });
}

Session::~Session()
{
    // FinishCapture removes the watcher and zeroes the id, so this acts only when the session ends
    // without it.
    if (captureWriter_ != 0) {
        host_.Capture().Unwatch(captureWriter_);
    }
}

JsonValue& Session::DeviceJson(const PluggedDevice& device)
{
    // The index comes from the device's position in devices_, so `device` must be an element of
    // it. PlugAll pushes one report entry per device in the same order, so the positions line up.
    return report_["devices"][static_cast<std::size_t>(&device - devices_.data())];
}

void Session::Report(const std::string& what) const
{
    if (!Text()) {
        return;
    }
    sim::Machine& machine = sim::Machine::Current();
    const double milliseconds =
        static_cast<double>(machine.Now() - machine.BootTime()) / static_cast<double>(sim::kMillisecond);
    std::printf("%10.3f ms  %s\n", milliseconds, what.c_str());
    std::fflush(stdout);
}

void Session::Fail(const std::string& why)
{
    Record(why, {{"message", why}});
}

void Session::Fail(const DeviceConfig& device, const std::string& why, const JsonValue& details)
{
    JsonValue failure{{"device", device.name}, {"message", why}};
    failure.update(details);
    Record(device.name + ": " + why, failure);
}

void Session::Record(const std::string& text, JsonValue failure)
{
    failed_ = true;
    report_["failures"].push_back(std::move(failure));
    // Standard output is flushed first so that, on a shared terminal, the story lines before the
    // failure appear before its message on standard error.
    std::fflush(stdout);
    std::fprintf(stderr, "vcomsim: %s\n", text.c_str());
}

void Session::PlugAll()
{
    // Records are kept only while plugging, for the enumeration and start reports; they are
    // switched off again at the end.
    host_.Capture().KeepRecords(true);
    for (const DeviceConfig& device : options_.config.devices) {
        Report("plugging " + DescribeDevice(device));
        std::shared_ptr<usbdevices::FarEnd> farEnd = CableEnd(device);
        std::shared_ptr<usbdevices::ByteStreamEnd> tcpLine;
        // A TCP far end replaces any cable end: a byte-stream end whose input lines start with
        // default values.
        if (device.model == DeviceModelKind::Converter && device.converter.farEnd == FarEndKind::Tcp) {
            // Its lines are off until a connection is up.
            tcpLine = usbdevices::ByteStreamEnd::Make(usbdevices::InputLines{});
            farEnd = tcpLine;
        }
        devices_.push_back(PlugDevice(host_, device, farEnd));
        // Set after PlugDevice; Serve starts a TcpFarEnd only for devices where this is non-null.
        devices_.back().tcpLine = tcpLine;
        const PluggedDevice& plugged = devices_.back();
        // The entry is pushed even for a device that did not start, keeping the report's devices
        // array in step with devices_.
        report_["devices"].push_back(PluggedDeviceJson(plugged));
        if (!plugged.started) {
            Fail(device, "the device did not start: " + plugged.startFailure.reason,
                 {{"request", TextOrNull(plugged.startFailure.request)},
                  {"status", TextOrNull(plugged.startFailure.status)}});
            continue;
        }
        Report(device.drivers.function + " started " + device.name);
        if (Text()) {
            for (const std::string& path : plugged.interfaces) {
                std::printf("              interface %s\n", path.c_str());
            }
        }
    }
    host_.Capture().KeepRecords(false);
}

// The first of the two converters to be plugged makes the cable and takes
// its first end; the second takes the other.
std::shared_ptr<usbdevices::FarEnd> Session::CableEnd(const DeviceConfig& device)
{
    // Worked order: converter "a" names peer "b". When "a" is plugged, no entry is kept under "a",
    // so a cable is made, stored under "b", and "a" takes end A. When "b" is plugged, the entry
    // under "b" is found and "b" takes end B.
    if (device.model != DeviceModelKind::Converter || device.converter.farEnd != FarEndKind::NullModem) {
        return nullptr;
    }
    const auto waiting = cables_.find(device.name);
    if (waiting != cables_.end()) {
        return waiting->second->EndB();
    }
    auto cable = usbdevices::NullModemCable::Make();
    cables_[device.converter.nullModemPeer] = cable;
    return cable->EndA();
}

void Session::UnplugAll()
{
    sim::Machine& machine = sim::Machine::Current();
    for (const PluggedDevice& device : devices_) {
        // A device without a PDO did not enumerate, so it has no stack to remove.
        if (device.pdo == nullptr) {
            continue;
        }
        Report("unplugging " + device.config->name);
        // Every port is unplugged first, and the waits below then run once for all of them.
        host_.Unplug(device.config->port);
    }
    host_.WaitForPortChanges();
    // The port changes are waited out first, then the PnP manager, so each stack's removal has run
    // before the check below.
    sim::PnpManager::Of(machine).WaitIdle();
    for (const PluggedDevice& device : devices_) {
        // A port that still has a PDO after those waits is reported as a stack that was not
        // removed.
        if (device.pdo != nullptr && host_.PortPdo(device.config->port) != nullptr) {
            Fail(*device.config, "its stack was not removed");
        }
    }
    Report("the stacks are removed");
}

void Session::FlushCapture()
{
    if (capture_ != nullptr) {
        capture_->Flush();
    }
}

void Session::FinishCapture()
{
    if (capture_ == nullptr) {
        return;
    }
    // The watcher is removed before the file closes, so no record is written after Close.
    host_.Capture().Unwatch(captureWriter_);
    captureWriter_ = 0;
    if (capture_->Close()) {
        report_["capture"] = {{"path", capture_->Path()}, {"records", capturedRecords_}};
        if (Text()) {
            std::printf("bus capture (%zu records) written to %s\n", capturedRecords_, capture_->Path().c_str());
        }
    } else {
        Fail("cannot write the capture to " + capture_->Path() + ": " + capture_->Error());
    }
}

std::string DescribeDevice(const DeviceConfig& device)
{
    char ids[64];
    // The formatted id is 21 characters for four-digit ids, well inside the 64-byte buffer;
    // snprintf truncates rather than overflows.
    std::snprintf(ids, sizeof(ids), "USB\\VID_%04X&PID_%04X", device.vendorId, device.productId);
    return std::string(ModelName(device.model)) + " device \"" + device.name + "\" into port " +
           std::to_string(device.port) + " (" + ids + ")";
}

namespace {

// The port of the device the trace is limited to, or 0 for all.
int TracedPort(const SessionOptions& options)
{
    const DeviceConfig* device = FindDevice(options.config, options.trace.device);
    // When no device is found the trace covers all ports (0).
    return device != nullptr ? device->port : 0;
}

}  // namespace

int RunSession(const SessionOptions& options, const std::function<void(Session&)>& work)
{
    std::optional<OutputFile> capture;
    // Both output files are opened before the machine boots, so a path that cannot be written ends
    // the command with kExitRunFailed before anything runs.
    if (!options.capturePath.empty()) {
        capture.emplace(options.capturePath);
        if (!capture->Error().empty()) {
            std::fprintf(stderr, "vcomsim: cannot write the capture to %s: %s\n", options.capturePath.c_str(),
                         capture->Error().c_str());
            return kExitRunFailed;
        }
    }
    std::ofstream traceFile;
    if (!options.trace.file.empty()) {
        traceFile.open(options.trace.file, std::ios::trunc);
        if (!traceFile.is_open()) {
            std::fprintf(stderr, "vcomsim: cannot write the trace to %s: %s\n", options.trace.file.c_str(),
                         std::strerror(errno));
            return kExitRunFailed;
        }
    }
    sim::Machine machine(options.machine);
    bool failed = false;
    JsonValue report{{"command", options.command},
                     {"seed", options.machine.seed},
                     {"devices", JsonValue::array()},
                     {"failures", JsonValue::array()},
                     {"capture", nullptr}};
    const sim::RunResult result = machine.Run([&] {
        usbsim::HostController& host = usbsim::HostController::Create(machine, HostOptions(options.config.host));
        std::optional<RequestTrace> trace;
        if (options.trace.enabled) {
            // The trace goes to the trace file when one was opened, or else to standard error.
            trace.emplace(options.trace, TracedPort(options), host, traceFile.is_open() ? traceFile : std::cerr);
        }
        Session session(options, host, capture ? &*capture : nullptr, report);
        session.PlugAll();
        work(session);
        session.UnplugAll();
        // The trace ends after UnplugAll so that the removal requests are traced, and while the
        // host controller it watches still exists.
        trace.reset();
        session.FinishCapture();
        failed = session.Failed();
    });
    std::cout.flush();
    if (traceFile.is_open()) {
        traceFile.close();
        // A trace file that fails on close fails the run even when the session itself passed.
        if (traceFile.fail()) {
            std::fprintf(stderr, "vcomsim: cannot write the trace to %s\n", options.trace.file.c_str());
            failed = true;
        }
    }
    if (options.json) {
        // One document even when the machine stopped: what was found until
        // then, and why it stopped.
        report["stopped"] = result.stopped ? JsonValue(result.report.message) : JsonValue();
        std::fputs((report.dump(2) + "\n").c_str(), stdout);
    }
    // A stopped machine takes precedence: kExitMachineStopped is returned whether or not failures
    // were recorded.
    if (result.stopped) {
        std::fprintf(stderr, "%s\n", result.report.message.c_str());
        return kExitMachineStopped;
    }
    return failed ? kExitRunFailed : kExitSuccess;
}

}  // namespace vcomsim
