/*
 * Records each control request with its virtual time, data stage and handshake, in arrival order.
 * A request repeated after a Nak updates the last record rather than adding one. PortCommands and
 * HaltClears rebuild their views from that record on every call.
 */
#include "converter/converter_log.h"

#include "converter/converter_protocol.h"

#include <algorithm>

namespace usbdevices {

namespace {

// Repeats match only when all five setup fields and the data bytes are equal; the four-iterator
// std::equal also requires equal lengths.
bool SameRequest(const ControlRecord& record, const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR> data)
{
    const USB_DEFAULT_PIPE_SETUP_PACKET& logged = record.setup;
    return logged.bmRequestType == setup.bmRequestType && logged.bRequest == setup.bRequest &&
           logged.wValue == setup.wValue && logged.wIndex == setup.wIndex && logged.wLength == setup.wLength &&
           std::equal(record.data.begin(), record.data.end(), data.begin(), data.end());
}

// With no current machine the time is 0.
sim::Time VirtualNow()
{
    sim::Machine* machine = sim::Machine::CurrentOrNull();
    return machine != nullptr ? machine->Now() : 0;
}

}  // namespace

bool IsPortCommand(const USB_DEFAULT_PIPE_SETUP_PACKET& setup)
{
    return setup.bmRequestType == VCOM_REQUEST_TYPE && setup.bRequest == VCOM_REQ_PORT_COMMAND;
}

bool IsClearEndpointHalt(const USB_DEFAULT_PIPE_SETUP_PACKET& setup)
{
    return setup.bmRequestType == (BMREQUEST_TO_ENDPOINT) && setup.bRequest == USB_REQUEST_CLEAR_FEATURE &&
           setup.wValue == USB_FEATURE_ENDPOINT_STALL;
}

void ControlRequestLog::Record(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR> data,
                        usbsim::Handshake answer)
{
    // Only a Nak on the last record merges; a repeat after Ack or Stall, or after another request,
    // gets its own record. Example: Nak, Nak, Ack gives one record with naks 2 and answer Ack.
    if (!records_.empty() && records_.back().answer == usbsim::Handshake::Nak &&
        SameRequest(records_.back(), setup, data)) {
        ControlRecord& repeated = records_.back();
        ++repeated.naks;
        repeated.answer = answer;
        return;
    }
    records_.push_back(ControlRecord{VirtualNow(), setup, std::vector<UCHAR>(data.begin(), data.end()), answer, 0});
}

std::vector<PortCommandRecord> ControlRequestLog::PortCommands() const
{
    std::vector<PortCommandRecord> commands;
    for (const ControlRecord& record : records_) {
        if (IsPortCommand(record.setup)) {
            // An empty data stage keeps command 0xFF and no parameters.
            PortCommandRecord command{record.time, 0xFF, {}, record.answer};
            if (!record.data.empty()) {
                command.command = record.data[0];
                command.parameters.assign(record.data.begin() + 1, record.data.end());
            }
            commands.push_back(std::move(command));
        }
    }
    return commands;
}

std::vector<HaltClearRecord> ControlRequestLog::HaltClears() const
{
    std::vector<HaltClearRecord> clears;
    for (const ControlRecord& record : records_) {
        if (IsClearEndpointHalt(record.setup)) {
            // The endpoint address is wIndex's low byte, e.g. 0x83 for the status endpoint.
            clears.push_back(HaltClearRecord{record.time, static_cast<UCHAR>(record.setup.wIndex & 0xFF), record.answer});
        }
    }
    return clears;
}

}  // namespace usbdevices
