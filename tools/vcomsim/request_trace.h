// The trace of a run, taken from the I/O manager and the bus rather than from
// anything put into the device stacks, so that a traced run is the run
// untraced. Each request is numbered in the order it first appears, without
// gaps, the same number on its IRP lines and on the bus lines of its URBs;
// the hub's own requests (enumeration) get numbers of their own.
//
// An IRP line says where the request is (driver and port), what happened
// (dispatch, the dispatch routine's return, the completion by the driver that
// completes it and as it reaches each driver above, cancel), what the
// stack location asks or the status, and the processor, IRQL and thread it
// happened on. A bus line is the bus capture's record of a URB or hub
// request. With JSON, each line is one object with the same fields.
#pragma once

#include "machine_config.h"

#include "sim/iomanager.h"
#include "usbsim/bus_capture.h"
#include "usbsim/host_controller.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace vcomsim {

struct TraceSettings {
    bool enabled = false;
    std::string file;       // empty: standard error
    std::string device;     // a configured device's name; empty: every device
    bool irps = true;       // requests through the I/O manager
    bool bus = true;        // URBs and hub requests on the bus
    bool json = false;      // one JSON object a line, for tools
};

class RequestTrace {
public:
    // Starts tracing into `out`; `port` (0: all) limits it to one device.
    RequestTrace(const TraceSettings& settings, int port, usbsim::HostController& host, std::ostream& out);
    ~RequestTrace();

    RequestTrace(const RequestTrace&) = delete;
    RequestTrace& operator=(const RequestTrace&) = delete;

private:
    struct Where {
        std::string driver;  // "zevusbdv"
        int port = 0;        // of the device at the bottom of the stack; 0 for the host's own
    };

    void OnIrp(const sim::IrpObservation& observation);
    void OnBus(const usbsim::CaptureRecord& record);
    Where Locate(PDEVICE_OBJECT device);
    std::uint64_t NumberOf(std::uint64_t serial);
    std::uint64_t NumberOfBusRecord(const usbsim::CaptureRecord& record);
    void ForgetFreedRequest(PIRP irp, std::uint64_t serial);
    void Write(const std::string& line);

    TraceSettings settings_;
    int port_;
    usbsim::HostController& host_;
    std::ostream& out_;
    std::map<std::uint64_t, std::uint64_t> numbers_;  // by the request's serial
    std::map<PIRP, std::uint64_t> serialOfIrp_;        // the last serial seen at each IRP address
    std::map<int, std::uint64_t> hubRequests_;         // the hub's own, open, by port
    // The port of each stack's bottom device, kept once seen: when a device
    // is unplugged its port is empty before its stack's removal runs.
    std::map<PDEVICE_OBJECT, int> ports_;
    std::uint64_t lastNumber_ = 0;
};

}  // namespace vcomsim
