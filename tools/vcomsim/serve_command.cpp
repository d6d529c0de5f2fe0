#include "serve_command.h"

#include "exit_codes.h"
#include "port_service.h"
#include "status_line.h"
#include "tcp_far_end.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>

namespace vcomsim {
namespace {

std::atomic<bool> stopRequested{false};

void OnStopSignal(int)
{
    stopRequested = true;
}

// SIGINT and SIGTERM end the run in good order; the previous handlers come
// back when it is over.
class StopSignals {
public:
    StopSignals()
    {
        stopRequested = false;
        struct sigaction action{};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previousInt_);
        sigaction(SIGTERM, &action, &previousTerm_);
    }
    ~StopSignals()
    {
        sigaction(SIGINT, &previousInt_, nullptr);
        sigaction(SIGTERM, &previousTerm_, nullptr);
    }

private:
    struct sigaction previousInt_{};
    struct sigaction previousTerm_{};
};

bool Served(const DeviceConfig& device)
{
    return HasComPort(device) && (device.serve.rfc2217 || !device.serve.ptyLink.empty());
}


// How far the simulation's clock is behind the wall clock since `since`.
class Lag {
public:
    Lag() : wall_(std::chrono::steady_clock::now()), simulated_(sim::Machine::Current().Now()) {}
    double Milliseconds() const
    {
        const double wall =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_).count();
        const double simulated = static_cast<double>(sim::Machine::Current().Now() - simulated_) /
                                 static_cast<double>(sim::kMillisecond);
        return wall - simulated;
    }

private:
    std::chrono::steady_clock::time_point wall_;
    sim::Time simulated_;
};

constexpr win32::DWORD kStatusPollMilliseconds = 200;

void Serve(Session& session, const ServeSettings& settings)
{
    std::vector<std::unique_ptr<PortService>> services;
    for (const PluggedDevice& device : session.Devices()) {
        if (!device.started || !Served(*device.config)) {
            continue;
        }
        auto service = std::make_unique<PortService>(device);
        std::string error;
        if (!service->Start(error)) {
            session.Fail(*device.config, error);
            continue;
        }
        for (const std::string& address : service->Addresses()) {
            session.Report("serving " + service->PortName() + " at " + address);
        }
        services.push_back(std::move(service));
    }
    std::vector<std::unique_ptr<TcpFarEnd>> lines;
    for (const PluggedDevice& device : session.Devices()) {
        if (!device.started || device.tcpLine == nullptr) {
            continue;
        }
        auto line = std::make_unique<TcpFarEnd>(device);
        std::string error;
        if (!line->Start(error)) {
            session.Fail(*device.config, "its line: " + error);
            continue;
        }
        session.Report("serving the " + line->Address());
        lines.push_back(std::move(line));
    }
    if (services.empty()) {
        session.Fail("no COM port to serve");
        for (auto& line : lines) {
            line->Stop();
        }
        return;
    }
    std::printf("              Ctrl-C (SIGINT) or SIGTERM stops\n");
    std::fflush(stdout);
    StatusLine status(stderr, settings.quiet);
    const Lag lag;
    HANDLE idle = win32::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    while (!stopRequested) {
        win32::WaitForSingleObject(idle, kStatusPollMilliseconds);
        std::vector<std::string> text;
        for (auto& service : services) {
            text.push_back(service->StatusLine());
        }
        for (auto& line : lines) {
            text.push_back(line->StatusLine());
        }
        status.Update(text, lag.Milliseconds());
        session.FlushCapture();
    }
    win32::CloseHandle(idle);
    status.Erase();
    session.Report("stopping");
    for (auto& service : services) {
        service->Stop();
    }
    for (auto& line : lines) {
        line->Stop();
    }
}

}  // namespace

int RunServe(SessionOptions options, const ServeSettings& settings)
{
    bool any = false;
    for (const DeviceConfig& device : options.config.devices) {
        any = any || Served(device);
    }
    if (!any) {
        std::fprintf(stderr,
                     "vcomsim: the configuration serves no COM port: give a device with the upper filter "
                     "\"zevvcom\" a \"serve\" key (`vcomsim config --help`)\n");
        return kExitBadConfiguration;
    }
    options.machine.realTime = true;
    const StopSignals signals;
    return RunSession(options, [&](Session& session) { Serve(session, settings); });
}

}  // namespace vcomsim
