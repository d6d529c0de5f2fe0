// What the converter records of its default pipe for tests: every control
// request with its virtual time and the answer it got, and views of that
// record by port command and by cleared endpoint halt.
#pragma once

#include "sim/machine.h"
#include "usbsim/device_model.h"

#include <vector>

namespace usbdevices {

struct ControlRecord {
    sim::Time time = 0;  // when the request first reached the device
    USB_DEFAULT_PIPE_SETUP_PACKET setup{};
    std::vector<UCHAR> data;  // the host-to-device data stage
    usbsim::Handshake answer = usbsim::Handshake::Ack;
    // The host repeats a request answered Nak until it gets another answer;
    // the repeats share one record: `naks` counts the Naks before `answer`.
    int naks = 0;
};

// A VCOM_REQ_PORT_COMMAND request, decoded or not.
struct PortCommandRecord {
    sim::Time time = 0;
    UCHAR command = 0xFF;           // the data stage's first byte; 0xFF when it was empty
    std::vector<UCHAR> parameters;  // the bytes after the command byte
    usbsim::Handshake answer = usbsim::Handshake::Ack;
};

// A CLEAR_FEATURE(ENDPOINT_HALT) request.
struct HaltClearRecord {
    sim::Time time = 0;
    UCHAR endpoint = 0;
    usbsim::Handshake answer = usbsim::Handshake::Ack;
};

class ControlRequestLog {
public:
    void Record(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR> data, usbsim::Handshake answer);
    const std::vector<ControlRecord>& Records() const { return records_; }
    std::vector<PortCommandRecord> PortCommands() const;
    std::vector<HaltClearRecord> HaltClears() const;

private:
    std::vector<ControlRecord> records_;
};

bool IsPortCommand(const USB_DEFAULT_PIPE_SETUP_PACKET& setup);
bool IsClearEndpointHalt(const USB_DEFAULT_PIPE_SETUP_PACKET& setup);

}  // namespace usbdevices
