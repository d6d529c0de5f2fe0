// A device model base that answers the standard requests of USB 2.0,
// chapter 9 (9.4) from its descriptors and keeps the state they change:
// the device state (powered until its first reset, then default, address
// and configured), address, configuration, alternate settings, remote
// wake-up enable and endpoint halts. Class and vendor requests go to ClassOrVendorRequest.
//
// A model built on it sets its descriptors with SetDescriptors and answers
// data with Out/In; an endpoint it halts (Halt) answers Stall until the host
// clears the halt with CLEAR_FEATURE(ENDPOINT_HALT).
#pragma once

#include "usbsim/device_model.h"

#include <map>
#include <set>
#include <string>

namespace usbsim {

class StandardDevice : public DeviceModel {
public:
    struct Descriptors {
        USB_DEVICE_DESCRIPTOR device{};
        std::vector<std::vector<UCHAR>> configurations;
        std::map<UCHAR, std::u16string> strings;  // index 0 is the language list, made by the base
        std::vector<USHORT> languages{0x0409};
    };

    explicit StandardDevice(Descriptors descriptors);

    USB_DEVICE_DESCRIPTOR DeviceDescriptor() const override { return descriptors_.device; }
    std::optional<std::vector<UCHAR>> ConfigurationDescriptor(UCHAR index) const override;
    std::optional<std::vector<UCHAR>> StringDescriptor(UCHAR index, USHORT languageId) const override;
    PowerCapabilities Capabilities() const override;

    ControlReply Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR> outData) override;
    void Detached() override;
    void BusReset() override;

    DeviceState State() const override;
    UCHAR Address() const override { return address_; }

    // --- state, for models and tests --------------------------------------
    UCHAR ConfigurationValue() const { return configuration_; }
    UCHAR AlternateSetting(UCHAR interfaceNumber) const;
    bool RemoteWakeupEnabled() const { return remoteWakeupEnabled_; }
    bool IsHalted(UCHAR endpointAddress) const { return halted_.count(endpointAddress) != 0; }
    void Halt(UCHAR endpointAddress) { halted_.insert(endpointAddress); }

protected:
    // Class and vendor requests; the default stalls them.
    virtual ControlReply ClassOrVendorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                              std::span<const UCHAR> outData);
    // Hooks after the host changed the state.
    virtual void ConfigurationChanged(UCHAR configurationValue) { (void)configurationValue; }
    virtual void AlternateSettingChanged(UCHAR interfaceNumber, UCHAR alternateSetting)
    {
        (void)interfaceNumber;
        (void)alternateSetting;
    }
    virtual void HaltCleared(UCHAR endpointAddress) { (void)endpointAddress; }

    const Descriptors& AllDescriptors() const { return descriptors_; }
    // The selected configuration's descriptor set, or null when unconfigured.
    const std::vector<UCHAR>* ActiveConfiguration() const;

private:
    ControlReply StandardRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup);
    ControlReply GetDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const;
    ControlReply GetStatus(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const;
    ControlReply SetOrClearFeature(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, bool set);
    ControlReply SetConfiguration(UCHAR value);
    ControlReply SetInterface(UCHAR interfaceNumber, UCHAR alternateSetting);
    const std::vector<UCHAR>* FindConfiguration(UCHAR value) const;

    Descriptors descriptors_;
    bool reset_ = false;  // since it was plugged in: it answers nothing before
    UCHAR address_ = 0;
    UCHAR configuration_ = 0;
    std::map<UCHAR, UCHAR> alternateSettings_;
    bool remoteWakeupEnabled_ = false;
    std::set<UCHAR> halted_;
};

}  // namespace usbsim
