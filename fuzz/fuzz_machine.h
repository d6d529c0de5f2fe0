// What the fuzz targets share: one fresh simulated machine per input, whose
// verifier stop or failed shutdown check (a leak of pool, requests, MDLs,
// names or registrations) ends the process the way a sanitizer report does,
// so that libFuzzer keeps the input as a crash.
#pragma once

#include "sim/machine.h"
#include "sim/pnp_manager.h"
#include "usbsim/host_controller.h"
#include "zevusbdv.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

namespace zevfuzz {

// The input picks the seed and whether the scheduler preempts, so a race
// the input reaches replays with it; time skips stay off, so a time-out in
// the drivers does not fire merely because the scheduler let it.
inline sim::MachineOptions ConsumeSchedule(FuzzedDataProvider& input)
{
    sim::MachineOptions options;
    options.seed = input.ConsumeIntegral<std::uint8_t>();
    options.preemptionRate = input.ConsumeBool() ? 0.3 : 0.0;
    return options;
}

// Runs `body` as the main thread of a new machine and aborts on a stop.
inline void RunMachine(const sim::MachineOptions& options, std::function<void()> body)
{
    sim::Machine machine(options);
    const sim::RunResult result = machine.Run(std::move(body));
    if (result.stopped) {
        std::fprintf(stderr, "machine stopped: %s: %s\n", result.report.rule.c_str(),
                     result.report.message.c_str());
        std::abort();
    }
}

// zevusbdv alone as the function driver of a device.
inline sim::InstallDescription UsbDriverOnly(std::vector<sim::InstallValue> values = {})
{
    return sim::InstallDescription{sim::DriverImage{u"\\Driver\\zevusbdv", UdvDriverEntry}, {}, std::move(values)};
}

// Unplugs the device on `port`, so that its stack is removed before the
// machine's shutdown checks look for what the drivers left behind. A port
// cycle an input asked for is let happen first: the hub's work item would
// otherwise still be queued at shutdown.
inline void Unplug(usbsim::HostController& host, int port = 1)
{
    host.WaitForPortChanges();
    host.Unplug(port);
    sim::PnpManager::Of(sim::Machine::Current()).WaitIdle();
}

}  // namespace zevfuzz
