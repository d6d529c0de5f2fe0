/*
 * Keeps endpoint faults in a map keyed by endpoint and control faults in a list. Each fault is
 * handed out one transaction at a time through Take, which counts the fault down and records a
 * counted Nak for TakeRetryDue.
 */
#include "testdevice/injected_faults.h"

namespace usbdevices {

using usbsim::Handshake;

void InjectedFaults::FailEndpoint(UCHAR endpoint, Handshake handshake, int times)
{
    // A second call for the same endpoint replaces its fault, remaining count included.
    endpoints_[endpoint] = Fault{handshake, times};
}

void InjectedFaults::FailControl(RequestMatcher matches, Handshake handshake, int times)
{
    controls_.push_back(ControlFault{std::move(matches), Fault{handshake, times}});
}

std::optional<Handshake> InjectedFaults::Take(Fault& fault, UCHAR endpoint)
{
    // A used-up counted fault stays in the map and answers nothing until replaced or cleared.
    if (fault.remaining == 0) {
        return std::nullopt;
    }
    // Negative counts are never decremented, so a for-ever Nak never marks a retry.
    if (fault.remaining > 0) {
        --fault.remaining;
        if (fault.handshake == Handshake::Nak) {
            retryDue_.insert(endpoint);
        }
    }
    return fault.handshake;
}

std::optional<Handshake> InjectedFaults::TakeEndpointFault(UCHAR endpoint)
{
    auto found = endpoints_.find(endpoint);
    if (found == endpoints_.end()) {
        return std::nullopt;
    }
    return Take(found->second, endpoint);
}

std::optional<Handshake> InjectedFaults::TakeControlFault(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                          std::span<const UCHAR> outData)
{
    // Faults are tried in the order added, so a used-up matching fault falls through to a later
    // one that also matches.
    for (ControlFault& fault : controls_) {
        if (fault.matches(setup, outData)) {
            // Endpoint 0 records the retry against the default pipe.
            if (std::optional<Handshake> handshake = Take(fault.fault, 0)) {
                return handshake;
            }
        }
    }
    return std::nullopt;
}

}  // namespace usbdevices
