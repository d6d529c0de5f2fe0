// One run of vcomsim on a simulated machine: the host controller and the
// configured devices, plugged in order and unplugged at the end, with the
// trace and the capture the command line asked for. The commands put their
// own work in between.
#pragma once

#include "device_setup.h"
#include "machine_config.h"
#include "output_file.h"
#include "report_json.h"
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
    std::string command;       // the command's name, for the JSON report
    bool json = false;         // the report as one JSON document instead of text
};

class Session {
public:
    // With `capture`, the bus capture is written to it as the run goes.
    // `report` gathers the run's facts for --json; it outlives the session
    // so that a machine that stopped still leaves what was found before.
    Session(const SessionOptions& options, usbsim::HostController& host, OutputFile* capture, JsonValue& report);
    ~Session();

    const SessionOptions& Options() const { return options_; }
    usbsim::HostController& Host() { return host_; }
    std::vector<PluggedDevice>& Devices() { return devices_; }

    // Whether the report is text (or else one JSON document at the end).
    bool Text() const { return !options_.json; }
    // The JSON report's entry for one of Devices().
    JsonValue& DeviceJson(const PluggedDevice& device);

    // A line of the run's story, with the time.
    void Report(const std::string& what) const;
    // The run will end with kExitRunFailed; `why` goes to standard error,
    // after the device's name when there is one, and into the JSON report's
    // failures with `details` (the request that failed and its status).
    void Fail(const std::string& why);
    void Fail(const DeviceConfig& device, const std::string& why, const JsonValue& details = JsonValue::object());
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
    void Record(const std::string& text, JsonValue failure);

    const SessionOptions& options_;
    usbsim::HostController& host_;
    OutputFile* capture_;  // null without --capture
    JsonValue& report_;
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
