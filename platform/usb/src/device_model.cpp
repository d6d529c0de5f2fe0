// Defaults of the device model interface and the helpers models use to reach
// the host.
#include "usbsim/device_model.h"

namespace usbsim {

// A name for logs; a value outside the enumeration gives "?".
const char* HandshakeName(Handshake handshake)
{
    switch (handshake) {
    case Handshake::Ack:
        return "ACK";
    case Handshake::Nak:
        return "NAK";
    case Handshake::Stall:
        return "STALL";
    case Handshake::NoResponse:
        return "no response";
    case Handshake::TransactionError:
        return "transaction error";
    }
    return "?";
}

const char* DeviceStateName(DeviceState state)
{
    switch (state) {
    case DeviceState::Attached:
        return "attached";
    case DeviceState::Powered:
        return "powered";
    case DeviceState::Default:
        return "default";
    case DeviceState::Address:
        return "address";
    case DeviceState::Configured:
        return "configured";
    }
    return "?";
}

// A device answers only in the Default, Address or Configured state, and then only at its own
// address.
bool DeviceModel::Answers(UCHAR address) const
{
    const DeviceState state = State();
    return state != DeviceState::Attached && state != DeviceState::Powered && address == Address();
}

PowerCapabilities PowerCapabilities::ForRemoteWakeup(bool supported)
{
    PowerCapabilities capabilities;
    capabilities.remoteWakeup = supported;
    // Without wake-up support, the default-constructed capabilities are returned unchanged.
    if (supported) {
        capabilities.systemWake = PowerSystemSleeping3;
        capabilities.deviceWake = PowerDeviceD2;
    }
    return capabilities;
}

std::optional<std::vector<UCHAR>> DeviceModel::StringDescriptor(UCHAR, USHORT) const
{
    return std::nullopt;
}

PowerCapabilities DeviceModel::Capabilities() const
{
    return PowerCapabilities{};
}

// By default Out and In answer STALL, so a model overrides them for the endpoints it serves.
Handshake DeviceModel::Out(UCHAR, std::span<const UCHAR>)
{
    return Handshake::Stall;
}

InReply DeviceModel::In(UCHAR, USHORT)
{
    return InReply::Stall();
}

void DeviceModel::IsochronousOut(UCHAR, ULONG, std::span<const UCHAR>) {}

std::vector<UCHAR> DeviceModel::IsochronousIn(UCHAR, ULONG, USHORT)
{
    return {};
}

void DeviceModel::NotifyEndpointReady(UCHAR endpointAddress)
{
    // Nothing happens while no host is linked.
    if (host_ != nullptr) {
        host_->EndpointReady(endpointAddress);
    }
}

bool DeviceModel::RequestRemoteWakeup()
{
    // False while no host is linked.
    return host_ != nullptr && host_->SignalRemoteWakeup();
}

void DeviceModel::ScheduleEvent(sim::Time delay, std::function<void()> event)
{
    sim::Machine& machine = sim::Machine::Current();
    // The event keeps only a weak reference, so an event whose model was destroyed before the
    // delay ran does nothing. A model not owned by a shared_ptr gets an empty weak_ptr here, and
    // its events never run.
    std::weak_ptr<DeviceModel> self = weak_from_this();
    machine.Schedule(machine.Now() + delay, [self, event = std::move(event)] {
        if (auto alive = self.lock()) {
            event();
        }
    });
}

}  // namespace usbsim
