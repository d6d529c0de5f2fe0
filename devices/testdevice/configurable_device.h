// A device whose descriptors, data and faults a test chooses: any number of
// configurations, interfaces and alternate settings with bulk, interrupt and
// isochronous endpoints; IN data scripted per endpoint; OUT data recorded per
// endpoint; class and vendor requests answered by a responder; and faults on
// demand (stall, never answer, no response, transaction errors, truncated
// descriptors).
//
//     auto device = usbdevices::ConfigurableDevice::Make(
//         usbsim::MakeDeviceDescriptor(0x0547, 0x1002),
//         usbsim::ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).Bulk(0x01, 64).Bulk(0x81, 64).Build());
//     device->QueueIn(0x81, {1, 2, 3});
#pragma once

#include "testdevice/injected_faults.h"
#include "testdevice/scripted_in_data.h"
#include "usbsim/standard_device.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace usbdevices {

class ConfigurableDevice : public usbsim::StandardDevice {
public:
    // Answers a class or vendor request, or declines it (nullopt: stall).
    using ControlResponder = std::function<std::optional<usbsim::ControlReply>(
        const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR> outData)>;
    using SetupMatcher = std::function<bool(const USB_DEFAULT_PIPE_SETUP_PACKET& setup)>;

    struct ControlRecord {
        USB_DEFAULT_PIPE_SETUP_PACKET setup;
        std::vector<UCHAR> data;  // host-to-device data stage
    };

    struct IsochronousPacket {
        ULONG frame;
        std::vector<UCHAR> data;
    };

    explicit ConfigurableDevice(Descriptors descriptors);
    static std::shared_ptr<ConfigurableDevice> Make(const USB_DEVICE_DESCRIPTOR& device,
                                                    std::vector<UCHAR> configuration);
    static std::shared_ptr<ConfigurableDevice> Make(Descriptors descriptors);

    // --- IN data -----------------------------------------------------------
    // `data` goes out on `endpoint` in packets of its maximum size; the last
    // may be short. Empty data is one zero-length packet. Each call's data
    // starts a new packet.
    void QueueIn(UCHAR endpoint, std::vector<UCHAR> data);
    // The same, `delay` from now, as if it came from the device's far side.
    void QueueInLater(sim::Time delay, UCHAR endpoint, std::vector<UCHAR> data);
    std::size_t PendingInBytes(UCHAR endpoint) const;
    void QueueIsochronousIn(UCHAR endpoint, std::vector<UCHAR> packet);

    // --- OUT data ----------------------------------------------------------
    std::vector<UCHAR> OutData(UCHAR endpoint) const;
    std::vector<std::vector<UCHAR>> OutPackets(UCHAR endpoint) const;
    std::vector<IsochronousPacket> IsochronousOutPackets(UCHAR endpoint) const;

    // --- control requests ----------------------------------------------------
    void SetControlResponder(ControlResponder responder) { responder_ = std::move(responder); }
    // Every control request the device received, standard ones included.
    const std::vector<ControlRecord>& ControlLog() const { return controlLog_; }

    // --- faults --------------------------------------------------------------
    // The endpoint halts: it answers Stall until the host clears the halt. A
    // transfer already waiting on the endpoint sees the stall at once.
    void StallEndpoint(UCHAR endpoint)
    {
        Halt(endpoint);
        NotifyEndpointReady(endpoint);
    }
    // The endpoint answers `handshake` (Nak: never answers; NoResponse;
    // TransactionError) to its next `times` transactions, or to all of them
    // until ClearFault when `times` is negative.
    void FailEndpoint(UCHAR endpoint, usbsim::Handshake handshake, int times = -1);
    // Ends the endpoint's fault; a transfer the fault held with Nak moves on.
    void ClearFault(UCHAR endpoint);
    // Control requests that `matches` selects answer `handshake`.
    void FailControl(SetupMatcher matches, usbsim::Handshake handshake, int times = -1);
    // GET_DESCRIPTOR for `descriptorType` returns at most `bytes` bytes.
    void TruncateDescriptor(UCHAR descriptorType, USHORT bytes) { truncations_[descriptorType] = bytes; }

    // --- power ------------------------------------------------------------------
    // What the hub reports in the device's capabilities (wake states, the
    // device state for each system state). Unless set, what the first
    // configuration's bmAttributes imply: remote wake-up from D2 up to S3
    // when bit 5 is set, no wake at all otherwise.
    void SetPowerCapabilities(const usbsim::PowerCapabilities& capabilities) { powerCapabilities_ = capabilities; }
    usbsim::PowerCapabilities Capabilities() const override;

    // --- bus state -------------------------------------------------------------
    // Remote wake-up signalling (USB 2.0, 7.1.7.7): it reaches the host only
    // while the device is suspended with a wait-wake request pending there;
    // the answer says whether it woke the host. A device signals only while
    // the host has enabled the feature (SET_FEATURE(DEVICE_REMOTE_WAKEUP),
    // USB 2.0, 9.4.5); otherwise it stays silent and the answer is false.
    bool SignalRemoteWakeup() { return (RemoteWakeupEnabled() || ignoreRemoteWakeupFeature_) && RequestRemoteWakeup(); }
    // A faulty device that signals wake-up whether or not the host enabled it.
    void IgnoreRemoteWakeupFeature(bool ignore) { ignoreRemoteWakeupFeature_ = ignore; }
    bool IsSuspended() const { return suspended_; }
    int BusResets() const { return busResets_; }

    // --- the device model --------------------------------------------------------
    usbsim::ControlReply Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR> outData) override;
    usbsim::Handshake Out(UCHAR endpoint, std::span<const UCHAR> packet) override;
    usbsim::InReply In(UCHAR endpoint, USHORT maxPacketSize) override;
    void IsochronousOut(UCHAR endpoint, ULONG frame, std::span<const UCHAR> packet) override;
    std::vector<UCHAR> IsochronousIn(UCHAR endpoint, ULONG frame, USHORT maxPacketSize) override;
    void BusReset() override;
    void Suspended() override { suspended_ = true; }
    void Resumed() override { suspended_ = false; }

protected:
    usbsim::ControlReply ClassOrVendorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                              std::span<const UCHAR> outData) override;

private:
    std::optional<usbsim::Handshake> EndpointFault(UCHAR endpoint);

    ScriptedInData in_;
    std::map<UCHAR, std::vector<std::vector<UCHAR>>> outPackets_;
    std::map<UCHAR, std::deque<std::vector<UCHAR>>> isochronousIn_;
    std::map<UCHAR, std::vector<IsochronousPacket>> isochronousOut_;
    std::vector<ControlRecord> controlLog_;
    ControlResponder responder_;
    InjectedFaults faults_;
    std::map<UCHAR, USHORT> truncations_;
    std::optional<usbsim::PowerCapabilities> powerCapabilities_;
    bool suspended_ = false;
    int busResets_ = 0;
    bool ignoreRemoteWakeupFeature_ = false;
};

}  // namespace usbdevices
