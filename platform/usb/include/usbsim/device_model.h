// The device side of the simulated bus: what a USB device model implements,
// and what the host offers a model while it is plugged in.
//
// A model is a state record with constant descriptor tables and a handful of
// callbacks the host controller makes as it moves transactions: one control
// request at a time on the default pipe, one packet at a time on the other
// endpoints. Device-side errors (stall, no data yet, no answer) are values
// the callbacks return, never exceptions.
//
// The callbacks run at DISPATCH_LEVEL on the host controller's DPC with its
// lock held: they must not wait and must not call back into the host except
// through HostLink, whose routines only queue work.
#pragma once

#include "kernel/basetypes.h"
#include "kernel/power.h"
#include "sim/machine.h"
#include "usb/descriptors.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace usbsim {

enum class BusSpeed { Full, High };

// How the device answered one transaction (USB 2.0, 8.4.5). Ack carries data
// or takes it; Nak means "not now", and the host asks again later; Stall
// halts the endpoint; NoResponse is a device that stays silent, so the host
// times out; TransactionError is a corrupted packet (CRC, bit stuffing).
enum class Handshake { Ack, Nak, Stall, NoResponse, TransactionError };

const char* HandshakeName(Handshake handshake);

// The device states of USB 2.0, 9.1.1 that decide what a device answers on
// the bus. Attached: plugged into a port that gives it no power. Powered: it
// has power but answers nothing until its first reset. Default: after a
// reset, it answers at address 0 only. Address: SET_ADDRESS gave it an
// address of its own, where alone it answers. Configured: SET_CONFIGURATION
// chose a configuration (still at its own address).
enum class DeviceState { Attached, Powered, Default, Address, Configured };

const char* DeviceStateName(DeviceState state);

// The answer to a control request: the handshake of the data or status stage
// and, for a device-to-host request, the data stage. The host takes at most
// wLength bytes of it; fewer end the data stage early (a short transfer).
struct ControlReply {
    Handshake handshake = Handshake::Ack;
    std::vector<UCHAR> data;

    static ControlReply Ack(std::vector<UCHAR> data = {}) { return {Handshake::Ack, std::move(data)}; }
    static ControlReply Stall() { return {Handshake::Stall, {}}; }
    static ControlReply Nak() { return {Handshake::Nak, {}}; }
};

// The answer to one IN token: a data packet (at most the endpoint's maximum
// packet size; empty is a zero-length packet) or a handshake without data.
struct InReply {
    Handshake handshake = Handshake::Nak;
    std::vector<UCHAR> data;

    static InReply Data(std::vector<UCHAR> packet) { return {Handshake::Ack, std::move(packet)}; }
    static InReply Nak() { return {Handshake::Nak, {}}; }
    static InReply Stall() { return {Handshake::Stall, {}}; }
};

// What the hub reports for the device in its DEVICE_CAPABILITIES.
struct PowerCapabilities {
    bool remoteWakeup = false;
    bool deviceD1 = false;
    bool deviceD2 = true;  // USB suspend
    bool surpriseRemovalOK = true;
    // By system state; index 0 (unspecified) is not used.
    DEVICE_POWER_STATE deviceState[PowerSystemMaximum] = {PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD2,
                                                          PowerDeviceD2, PowerDeviceD2, PowerDeviceD3,
                                                          PowerDeviceD3};
    SYSTEM_POWER_STATE systemWake = PowerSystemUnspecified;
    DEVICE_POWER_STATE deviceWake = PowerDeviceUnspecified;

    // The usual capabilities of a device with or without remote wake-up:
    // wake from D2 (suspend) up to S3.
    static PowerCapabilities ForRemoteWakeup(bool supported);
};

// The host side of the link, given to a model while it is plugged in.
class HostLink {
public:
    virtual ~HostLink() = default;
    // The endpoint may make progress now: IN data became available, or an
    // OUT endpoint that answered Nak has room again. Pending transfers on it
    // resume on the host controller's next pass. Callable from any context.
    virtual void EndpointReady(UCHAR endpointAddress) = 0;
    // Remote wake-up signalling; it wakes the host only while the device is
    // suspended with a wait-wake request pending. Callable from any context.
    virtual bool SignalRemoteWakeup() = 0;
    virtual BusSpeed Speed() const = 0;
};

class DeviceModel : public std::enable_shared_from_this<DeviceModel> {
public:
    virtual ~DeviceModel() = default;

    // --- descriptors -------------------------------------------------------
    virtual USB_DEVICE_DESCRIPTOR DeviceDescriptor() const = 0;
    // The whole set of configuration `index` (wTotalLength bytes, or
    // deliberately malformed), or nothing when there is no such configuration.
    virtual std::optional<std::vector<UCHAR>> ConfigurationDescriptor(UCHAR index) const = 0;
    virtual std::optional<std::vector<UCHAR>> StringDescriptor(UCHAR index, USHORT languageId) const;
    virtual PowerCapabilities Capabilities() const;

    // --- device state (USB 2.0, 9.1.1) ------------------------------------
    virtual DeviceState State() const = 0;
    // The address the device answers at: 0 until SET_ADDRESS gave it one.
    virtual UCHAR Address() const = 0;
    // Whether a token sent to `address` reaches the device: the host
    // controller delivers nothing else, and a device that is not addressed
    // stays silent, so the host sees no response.
    bool Answers(UCHAR address) const;

    // --- transactions ------------------------------------------------------
    // A control request on the default pipe: the setup packet and, for a
    // host-to-device request, its wLength data bytes. A request answered Nak
    // is asked again, identical, until it gets another answer or is cancelled.
    virtual ControlReply Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR> outData) = 0;
    // One OUT data packet (empty: a zero-length packet) on `endpoint`.
    virtual Handshake Out(UCHAR endpoint, std::span<const UCHAR> packet);
    // One IN token on `endpoint`, whose maximum packet size is given.
    virtual InReply In(UCHAR endpoint, USHORT maxPacketSize);
    // Isochronous packets carry no handshake: an OUT packet is delivered in
    // its frame, an IN packet is whatever the device sends in it.
    virtual void IsochronousOut(UCHAR endpoint, ULONG frame, std::span<const UCHAR> packet);
    virtual std::vector<UCHAR> IsochronousIn(UCHAR endpoint, ULONG frame, USHORT maxPacketSize);

    // --- bus events --------------------------------------------------------
    virtual void Attached(HostLink& host) { host_ = &host; }
    virtual void Detached() { host_ = nullptr; }
    // Port reset: the device returns to its default state (address 0,
    // unconfigured). It comes at every plug, port reset and cycle.
    virtual void BusReset() {}
    virtual void Suspended() {}
    virtual void Resumed() {}

    bool IsAttached() const { return host_ != nullptr; }

protected:
    // Null while the device is unplugged.
    HostLink* Host() const { return host_; }
    void NotifyEndpointReady(UCHAR endpointAddress);
    bool RequestRemoteWakeup();
    // Runs `event` in the simulated interrupt context `delay` from now, unless
    // the model is gone by then. The model's timed behaviour (data arriving
    // from the far end, a status change) goes through here.
    void ScheduleEvent(sim::Time delay, std::function<void()> event);

private:
    HostLink* host_ = nullptr;
};

}  // namespace usbsim
