// Faults a test injects into a device model: handshakes that chosen
// endpoints or chosen control requests answer instead of the model's own,
// for a number of transactions or until cleared. Models that offer faults
// keep one of these and ask it before answering.
#pragma once

#include "usbsim/device_model.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace usbdevices {

class InjectedFaults {
public:
    // Selects control requests by their setup packet and host-to-device data.
    using RequestMatcher =
        std::function<bool(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR> outData)>;

    // The endpoint answers `handshake` to its next `times` transactions, or
    // to all of them until ClearEndpoint when `times` is negative.
    void FailEndpoint(UCHAR endpoint, usbsim::Handshake handshake, int times);
    // True when the endpoint had a fault to clear.
    bool ClearEndpoint(UCHAR endpoint)
    {
        retryDue_.erase(endpoint);
        return endpoints_.erase(endpoint) != 0;
    }
    void FailControl(RequestMatcher matches, usbsim::Handshake handshake, int times);

    // What the endpoint answers instead of the model, if anything; it uses
    // up one transaction of the fault.
    std::optional<usbsim::Handshake> TakeEndpointFault(UCHAR endpoint);
    std::optional<usbsim::Handshake> TakeControlFault(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                      std::span<const UCHAR> outData);
    // True once after a Nak of a counted fault on `endpoint` (0: the default
    // pipe) was taken. The host asks a Nak'd endpoint again only once the
    // model announces it ready; a counted Nak must be followed by that
    // announcement, or the transfer would wait for ever after the count.
    bool TakeRetryDue(UCHAR endpoint) { return retryDue_.erase(endpoint) != 0; }

private:
    struct Fault {
        usbsim::Handshake handshake;
        int remaining;  // negative: for ever
    };
    struct ControlFault {
        RequestMatcher matches;
        Fault fault;
    };

    std::optional<usbsim::Handshake> Take(Fault& fault, UCHAR endpoint);

    std::map<UCHAR, Fault> endpoints_;
    std::vector<ControlFault> controls_;
    std::set<UCHAR> retryDue_;
};

}  // namespace usbdevices
