// `vcomsim probe`: the devices plugged as configured; for each one the
// configuration descriptor set and the pipe table as an application reads
// them from the driver, and for each loopback device a transfer through its
// bulk pipes, timed on the simulation's clock.
#include "probe_command.h"

#include "device_listing.h"

#include <cstdio>

namespace vcomsim {
namespace {

void ProbeDevice(Session& session, const PluggedDevice& device, const TransferSettings& transfer)
{
    const DeviceConfig& config = *device.config;
    if (!device.started) {
        return;
    }
    if (device.interfaces.empty()) {
        session.Fail(config.name + ": no " + config.drivers.function + " interface to open");
        return;
    }
    const std::string& path = device.interfaces.front();
    std::printf("\n%s on port %d, %s:\n", config.name.c_str(), config.port, path.c_str());
    const DeviceView view = QueryDevice(path);
    std::fputs(FormatDeviceView(view, config).c_str(), stdout);
    if (!view.errors.empty()) {
        session.Fail(config.name + ": " + view.errors.front());
    }
    if (config.model != DeviceModelKind::Loopback) {
        std::printf("  (no loopback transfer: a %s device does not echo)\n", ModelName(config.model));
        return;
    }
    const TransferResult result =
        RunLoopbackTransfer(path, view, config.port, transfer, session.Host().Capture());
    std::fputs(FormatTransfer(result, session.Options().machine.realTime).c_str(), stdout);
    if (!result.ok) {
        session.Fail(config.name + ": loopback transfer: " + result.error);
    }
}

}  // namespace

int RunProbe(const SessionOptions& options, const TransferSettings& transfer)
{
    return RunSession(options, [&](Session& session) {
        for (const PluggedDevice& device : session.Devices()) {
            ProbeDevice(session, device, transfer);
        }
    });
}

}  // namespace vcomsim
