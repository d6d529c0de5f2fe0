// One run of vcomsim on a simulated machine: the host controller and the
// configured devices, plugged in order and unplugged at the end, with the
// trace and the capture the command line asked for. The commands put their
// own work in between.
#pragma once

#include "device_setup.h"
#include "machine_config.h"
#include "output_file.h"
#include "request_trace.h"

#include "sim/machine.h"
#include "usbsim/host_controller.h"

#include "converter/null_modem_cable.h"

#include <chrono>
#include <map>
#include <memory>
#include <functional>
#include <string>
#include <vector>

namespace vcomsim {

struct SessionOptions {
    MachineConfig config;
    sim::MachineOptions machine;
    TraceSettings trace;       // every IRP through the I/O manager and every URB on the bus
    std::string capturePath;   // the bus capture as a pcap file
};

class Session {
public:
    // With `capture`, the bus capture is written to it as the run goes.
    Session(const SessionOptions& options, usbsim::HostController& host, OutputFile* capture);
    ~Session();

    const SessionOptions& Options() const { return options_; }
    usbsim::HostController& Host() { return host_; }
    std::vector<PluggedDevice>& Devices() { return devices_; }

    // A line of the run's story, with the time.
    static void Report(const std::string& what);
    // The run will end with kExitRunFailed; `why` goes to standard error.
    void Fail(const std::string& why);
    bool Failed() const { return failed_; }

    // The bus records of the plugging are kept, for reports on how each
    // device enumerated and started; those of the work after it are not.
    void PlugAll();
    // The cable end for a converter with a null-modem far end, or null.
    std::shared_ptr<usbdevices::FarEnd> CableEnd(const DeviceConfig& device);
    void UnplugAll();
    // Writes through what the capture file still buffers.
    void FlushCapture();
    // Closes the capture file and says how many records it holds.
    void FinishCapture();

private:
    const SessionOptions& options_;
    usbsim::HostController& host_;
    OutputFile* capture_;  // null without --capture
    // The wall-clock time the run began, where the capture's timestamps start.
    std::chrono::system_clock::time_point started_;
    usbsim::BusCapture::WatchId captureWriter_ = 0;
    std::size_t capturedRecords_ = 0;
    std::vector<PluggedDevice> devices_;
    // The null-modem cables between configured converters, by the name of
    // the device that takes the cable's second end.
    std::map<std::string, std::shared_ptr<usbdevices::NullModemCable>> cables_;
    bool failed_ = false;
};

// Boots the machine, plugs the devices, runs `work`, unplugs them, closes
// the capture; the exit status.
int RunSession(const SessionOptions& options, const std::function<void(Session&)>& work);

// "loopback \"loop\" on port 1 (USB\VID_0547&PID_1002)"
std::string DescribeDevice(const DeviceConfig& device);

}  // namespace vcomsim
