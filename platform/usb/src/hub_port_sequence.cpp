// The hub's own work on a port, as a hub and host controller do it: reset
// signalling with the device's recovery after it, and the control transfers
// the hub sends itself outside any URB (enumeration, the restore after a
// port reset). Each step takes its time on the virtual clock, and each
// transfer is in the bus capture, addressed as it crossed the bus.
//
// These run at PASSIVE_LEVEL on the thread that plugs, cycles or resets the
// port; they wait between steps with the bus lock released, so the device
// may leave its port at any of them.
#include "hc_state.h"

namespace usbsim::detail {

void HostControllerState::BeginPortSequence()
{
    KeWaitForSingleObject(&portSequenceFree_, Executive, KernelMode, FALSE, nullptr);
}

void HostControllerState::EndPortSequence()
{
    KeSetEvent(&portSequenceFree_, 0, FALSE);
}

bool HostControllerState::WaitOnPort(AttachedDevice& device, sim::Time delay)
{
    if (delay > 0) {
        LARGE_INTEGER relative;
        relative.QuadPart = -delay;
        KeDelayExecutionThread(KernelMode, FALSE, &relative);
    }
    BusLock lock(*this);
    return device.connected;
}

// The port is disabled while reset is driven (USB 2.0, 11.5.1.5) and enabled
// when it ends; the device is in its default state from the start of it.
bool HostControllerState::ResetSignalling(AttachedDevice& device)
{
    {
        BusLock lock(*this);
        if (!device.connected) {
            return false;
        }
        device.resetting = true;
        device.enabled = false;
        device.model->BusReset();
    }
    if (!WaitOnPort(device, kResetSignalling)) {
        return false;
    }
    {
        BusLock lock(*this);
        device.enabled = true;
    }
    return WaitOnPort(device, kResetRecovery);
}

ControlReply HostControllerState::HubTransfer(AttachedDevice& device, UCHAR address,
                                              const USB_DEFAULT_PIPE_SETUP_PACKET& setup)
{
    const sim::Time giveUpAt = machine_.Now() + kHubRequestTimeLimit;
    {
        BusLock lock(*this);
        RecordHubRequest(device, address, setup, nullptr);
    }
    ControlReply reply;
    do {
        sim::Time frameEnd = 0;
        {
            BusLock lock(*this);
            reply = device.connected ? ControlAt(device, address, setup, {}, device.defaultPipe.MaxPacket())
                                     : ControlReply{Handshake::NoResponse, {}};
            frameEnd = machine_.BootTime() + static_cast<sim::Time>(CurrentInterval() + 1) * IntervalLength();
        }
        WaitOnPort(device, frameEnd - machine_.Now());
    } while (reply.handshake == Handshake::Nak && machine_.Now() < giveUpAt);
    BusLock lock(*this);
    RecordHubRequest(device, address, setup, &reply);
    return reply;
}

bool HostControllerState::ResetPort(AttachedDevice& device)
{
    BeginPortSequence();
    bool restored = ResetSignalling(device);
    UCHAR configurationValue = 0;
    std::vector<std::pair<UCHAR, UCHAR>> alternateSettings;  // interface, setting
    {
        BusLock lock(*this);
        configurationValue = device.configurationValue;
        for (const InterfaceState& interface : device.interfaces) {
            if (interface.alternateSetting != 0) {
                alternateSettings.emplace_back(interface.number, interface.alternateSetting);
            }
        }
    }
    auto acked = [&](UCHAR address, USB_DEFAULT_PIPE_SETUP_PACKET setup) {
        return restored && HubTransfer(device, address, setup).handshake == Handshake::Ack;
    };
    restored = acked(0, {0x00, USB_REQUEST_SET_ADDRESS, device.address, 0, 0}) &&
               WaitOnPort(device, kSetAddressRecovery);
    if (configurationValue != 0) {
        restored = acked(device.address, {0x00, USB_REQUEST_SET_CONFIGURATION, configurationValue, 0, 0});
    }
    for (const auto& [number, setting] : alternateSettings) {
        restored = acked(device.address, {0x01, USB_REQUEST_SET_INTERFACE, setting, number, 0});
    }
    // The reset cleared the device's remote wake-up; a wait-wake request the
    // hub still holds needs it again (USB 2.0, 9.4.5).
    bool armedForWake = false;
    {
        BusLock lock(*this);
        armedForWake = device.waitWake != nullptr;
    }
    if (armedForWake) {
        restored = acked(device.address, {0x00, USB_REQUEST_SET_FEATURE, USB_FEATURE_REMOTE_WAKEUP, 0, 0});
    }
    {
        BusLock lock(*this);
        device.resetting = false;
        for (InterfaceState& interface : device.interfaces) {
            for (auto& pipe : interface.pipes) {
                pipe->halted = false;
                pipe->waitingForDevice = false;
            }
        }
        KickService();
    }
    EndPortSequence();
    return restored && WaitOnPort(device, 0);
}

}  // namespace usbsim::detail
