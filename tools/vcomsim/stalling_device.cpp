/*
 * Wraps a device model so that OUT and IN transactions on chosen endpoints answer STALL, while
 * everything else passes straight to the wrapped model. Endpoints are compared, byte for byte,
 * with the value Out and In receive. Control transfers and isochronous traffic always go through,
 * even on a listed endpoint. StallEndpoints returns the model itself when the list is empty, so no
 * wrapper is added without a stall to make.
 */
#include "stalling_device.h"

#include <algorithm>

namespace vcomsim {
namespace {

class StallingDevice : public usbsim::DeviceModel {
public:
    StallingDevice(std::shared_ptr<usbsim::DeviceModel> inner, std::vector<UCHAR> endpoints)
        : inner_(std::move(inner)), stalled_(std::move(endpoints))
    {
    }

    USB_DEVICE_DESCRIPTOR DeviceDescriptor() const override { return inner_->DeviceDescriptor(); }
    std::optional<std::vector<UCHAR>> ConfigurationDescriptor(UCHAR index) const override
    {
        return inner_->ConfigurationDescriptor(index);
    }
    std::optional<std::vector<UCHAR>> StringDescriptor(UCHAR index, USHORT languageId) const override
    {
        return inner_->StringDescriptor(index, languageId);
    }
    usbsim::PowerCapabilities Capabilities() const override { return inner_->Capabilities(); }
    usbsim::DeviceState State() const override { return inner_->State(); }
    UCHAR Address() const override { return inner_->Address(); }

    usbsim::ControlReply Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR> outData) override
    {
        return inner_->Control(setup, outData);
    }
    usbsim::Handshake Out(UCHAR endpoint, std::span<const UCHAR> packet) override
    {
        // A stalled OUT packet never reaches the wrapped model, so it neither takes in the data
        // nor changes state.
        return Stalled(endpoint) ? usbsim::Handshake::Stall : inner_->Out(endpoint, packet);
    }
    usbsim::InReply In(UCHAR endpoint, USHORT maxPacketSize) override
    {
        // Likewise a stalled IN never asks the wrapped model for data, so nothing it has queued is
        // used up.
        return Stalled(endpoint) ? usbsim::InReply::Stall() : inner_->In(endpoint, maxPacketSize);
    }
    void IsochronousOut(UCHAR endpoint, ULONG frame, std::span<const UCHAR> packet) override
    {
        inner_->IsochronousOut(endpoint, frame, packet);
    }
    std::vector<UCHAR> IsochronousIn(UCHAR endpoint, ULONG frame, USHORT maxPacketSize) override
    {
        return inner_->IsochronousIn(endpoint, frame, maxPacketSize);
    }

    // The wrapped model talks to the host itself (endpoint ready, wake-up).
    void Attached(usbsim::HostLink& host) override
    {
        // The base class records the host link first, then the wrapped model gets the same link,
        // since it signals the host itself; Detached undoes the two in the opposite order.
        usbsim::DeviceModel::Attached(host);
        inner_->Attached(host);
    }
    void Detached() override
    {
        inner_->Detached();
        usbsim::DeviceModel::Detached();
    }
    // A bus reset is passed on but does not change the stall list, so the listed endpoints go on
    // stalling after it.
    void BusReset() override { inner_->BusReset(); }
    void Suspended() override { inner_->Suspended(); }
    void Resumed() override { inner_->Resumed(); }

private:
    bool Stalled(UCHAR endpoint) const { return std::find(stalled_.begin(), stalled_.end(), endpoint) != stalled_.end(); }

    std::shared_ptr<usbsim::DeviceModel> inner_;
    std::vector<UCHAR> stalled_;
};

}  // namespace

std::shared_ptr<usbsim::DeviceModel> StallEndpoints(std::shared_ptr<usbsim::DeviceModel> model,
                                                    std::vector<UCHAR> endpoints)
{
    if (endpoints.empty()) {
        return model;
    }
    return std::make_shared<StallingDevice>(std::move(model), std::move(endpoints));
}

}  // namespace vcomsim
