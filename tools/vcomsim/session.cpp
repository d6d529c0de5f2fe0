#include "session.h"

#include "exit_codes.h"
#include "irp_trace_filter.h"

#include "kernel/unicode.h"
#include "sim/pnp_manager.h"

#include <cstdio>
#include <iostream>
#include <optional>

namespace vcomsim {

void Session::Report(const std::string& what)
{
    sim::Machine& machine = sim::Machine::Current();
    const double milliseconds =
        static_cast<double>(machine.Now() - machine.BootTime()) / static_cast<double>(sim::kMillisecond);
    std::printf("%10.3f ms  %s\n", milliseconds, what.c_str());
    std::fflush(stdout);
}

void Session::Fail(const std::string& why)
{
    failed_ = true;
    std::fflush(stdout);
    std::fprintf(stderr, "vcomsim: %s\n", why.c_str());
}

void Session::PlugAll()
{
    for (const DeviceConfig& device : options_.config.devices) {
        Report("plugging " + DescribeDevice(device));
        devices_.push_back(PlugDevice(host_, device, options_.trace));
        const PluggedDevice& plugged = devices_.back();
        if (!plugged.started) {
            Fail(device.name + ": the device did not start: " + plugged.startFailure);
            continue;
        }
        Report(device.drivers.function + " started " + device.name);
        for (const std::string& path : plugged.interfaces) {
            std::printf("              interface %s\n", path.c_str());
        }
    }
}

void Session::UnplugAll()
{
    sim::Machine& machine = sim::Machine::Current();
    for (const PluggedDevice& device : devices_) {
        if (device.pdo == nullptr) {
            continue;
        }
        Report("unplugging " + device.config->name);
        host_.Unplug(device.config->port);
    }
    host_.WaitForPortChanges();
    sim::PnpManager::Of(machine).WaitIdle();
    for (const PluggedDevice& device : devices_) {
        if (device.pdo != nullptr && host_.PortPdo(device.config->port) != nullptr) {
            Fail(device.config->name + ": its stack was not removed");
        }
    }
    Report("the stacks are removed");
}

void Session::WriteCapture()
{
    if (capture_ == nullptr) {
        return;
    }
    if (capture_->WriteAndClose(host_.Capture().PcapBytes())) {
        std::printf("bus capture (%zu records) written to %s\n", host_.Capture().Records().size(),
                    capture_->Path().c_str());
    } else {
        Fail("cannot write the capture to " + capture_->Path() + ": " + capture_->Error());
    }
}

std::string DescribeDevice(const DeviceConfig& device)
{
    char ids[64];
    std::snprintf(ids, sizeof(ids), "USB\\VID_%04X&PID_%04X", device.vendorId, device.productId);
    return std::string(ModelName(device.model)) + " device \"" + device.name + "\" into port " +
           std::to_string(device.port) + " (" + ids + ")";
}

int RunSession(const SessionOptions& options, const std::function<void(Session&)>& work)
{
    std::optional<OutputFile> capture;
    if (!options.capturePath.empty()) {
        capture.emplace(options.capturePath);
        if (!capture->Error().empty()) {
            std::fprintf(stderr, "vcomsim: cannot write the capture to %s: %s\n", options.capturePath.c_str(),
                         capture->Error().c_str());
            return kExitRunFailed;
        }
    }
    sim::Machine machine(options.machine);
    bool failed = false;
    const sim::RunResult result = machine.Run([&] {
        usbsim::HostController& host = usbsim::HostController::Create(machine, HostOptions(options.config.host));
        if (options.trace) {
            host.Capture().TraceTo(&std::cout);
            SetIrpTraceStream(&std::cout);
        }
        Session session(options, host, capture ? &*capture : nullptr);
        session.PlugAll();
        work(session);
        session.UnplugAll();
        SetIrpTraceStream(nullptr);
        host.Capture().TraceTo(nullptr);
        session.WriteCapture();
        failed = session.Failed();
    });
    SetIrpTraceStream(nullptr);
    std::cout.flush();
    if (result.stopped) {
        std::fprintf(stderr, "%s\n", result.report.message.c_str());
        return kExitMachineStopped;
    }
    return failed ? kExitRunFailed : kExitSuccess;
}

}  // namespace vcomsim
