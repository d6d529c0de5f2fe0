/*
 * Runs the `serve` command. RunServe adds the serve defaults to each served device, refuses a
 * configuration that serves none, puts the machine in real time, installs the stop-signal handlers
 * and runs a session whose work is Serve. Serve starts a PortService for each started, served
 * device and a TcpFarEnd for each started device with a TCP line. It then wakes every 200 ms to
 * redraw the status line and flush the capture, until a signal sets the shared stop flag. Services
 * and lines are stopped before the session goes on to unplug the devices.
 */
#include "serve_command.h"

#include "exit_codes.h"
#include "port_service.h"
#include "serve_defaults.h"
#include "status_line.h"
#include "tcp_far_end.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>

namespace vcomsim {
namespace {

// Written only by the signal handler and read by the Serve loop; being atomic, the handler's store
// is seen by the loop.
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
        // Cleared here so that a signal from an earlier run does not end this one at once.
        stopRequested = false;
        struct sigaction action{};
        action.sa_handler = OnStopSignal;
        // An empty mask blocks no other signal while the handler runs; sa_flags stays zero from
        // the value-initialization.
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

// RunServe and Serve both decide with this test, so the defaults go to the same devices that get a
// PortService: a COM port plus either the RFC 2217 switch or a non-empty pty link.
bool Served(const DeviceConfig& device)
{
    return HasComPort(device) && (device.serve.rfc2217 || !device.serve.ptyLink.empty());
}


// How far the simulation falls behind the wall clock. In real time the
// machine's clock follows the wall clock, so a simulation that cannot keep
// up shows as timers that fire late: the status loop's own timed wake-ups,
// the latest of the last second's.
class Lag {
public:
    void Woke(sim::Time due)
    {
        // Clamped at zero, so a wake-up that comes early counts as on time.
        const sim::Time late = std::max<sim::Time>(sim::Machine::Current().Now() - due, 0);
        // A ring of five entries, the oldest overwritten; with 200 ms waits the five cover about
        // the last second. For example, due at 1000 ms and woken at 1012 ms stores 12 ms.
        recent_[next_++ % recent_.size()] = late;
    }
    double Milliseconds() const
    {
        // The worst of the five, not their mean; before five wake-ups the zero-initialized slots
        // count as 0.
        return static_cast<double>(*std::max_element(recent_.begin(), recent_.end())) /
               static_cast<double>(sim::kMillisecond);
    }

private:
    std::array<sim::Time, 5> recent_{};
    std::size_t next_ = 0;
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
        // A port that fails to start is recorded as a failure, but the others are still served.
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
    // The lines already started are stopped here because the loop and the stop steps below are
    // skipped; the session still unplugs the devices afterwards.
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
    Lag lag;
    // Manual-reset and created unsignalled, and nothing sets it, so each wait below always times
    // out: a 200 ms sleep on the machine's clock.
    HANDLE idle = win32::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    while (!stopRequested) {
        // Taken before the wait, so that Lag measures how far past this time the wait returned.
        const sim::Time due = sim::Machine::Current().Now() + kStatusPollMilliseconds * sim::kMillisecond;
        win32::WaitForSingleObject(idle, kStatusPollMilliseconds);
        lag.Woke(due);
        std::vector<std::string> text;
        for (auto& service : services) {
            text.push_back(service->StatusLine());
        }
        for (auto& line : lines) {
            text.push_back(line->StatusLine());
        }
        status.Update(text, lag.Milliseconds());
        // Flushed every round because a serve run has no set end, so the capture file stays
        // readable while it goes on.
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

// `options` is taken by value, so the defaults and the real-time switch change only this run's
// copy.
int RunServe(SessionOptions options, const ServeSettings& settings)
{
    bool any = false;
    for (DeviceConfig& device : options.config.devices) {
        if (Served(device)) {
            AddServeDefaults(device);
            any = true;
        }
    }
    if (!any) {
        std::fprintf(stderr,
                     "vcomsim: the configuration serves no COM port: give a device with the upper filter "
                     "\"zevvcom\" a \"serve\" key (`vcomsim config --help`)\n");
        return kExitBadConfiguration;
    }
    // Real time makes the machine's clock follow the wall clock, which the outside clients of the
    // ports need.
    options.machine.realTime = true;
    // Lives for the whole RunSession call, so the earlier handlers come back only after the
    // devices are unplugged.
    const StopSignals signals;
    return RunSession(options, [&](Session& session) { Serve(session, settings); });
}

}  // namespace vcomsim
