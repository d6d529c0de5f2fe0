// A device arriving on a port: the hub resets it, learns its default pipe's
// packet size at address 0, resets it again, gives it an address and reads
// its device and configuration descriptors there, each step in its time on
// the bus and recorded in the capture (so a capture always begins with
// them); its PDO is identified by IDs made from the device descriptor.
#include "hc_state.h"

#include "sim/pnp_root.h"

#include <cstdio>
#include <cstring>

namespace usbsim::detail {

namespace {

std::u16string Ascii(const char* text)
{
    return std::u16string(text, text + std::strlen(text));
}

std::u16string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char text[96];
    std::snprintf(text, sizeof(text), format, a, b, c);
    return Ascii(text);
}

// The first interface descriptor of a configuration set.
const USB_INTERFACE_DESCRIPTOR* FirstInterface(const std::vector<UCHAR>& configuration)
{
    std::size_t offset = 0;
    while (offset + 2 <= configuration.size() && configuration[offset] >= 2) {
        if (configuration[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE &&
            configuration[offset] >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            offset + sizeof(USB_INTERFACE_DESCRIPTOR) <= configuration.size()) {
            return reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(configuration.data() + offset);
        }
        offset += configuration[offset];
    }
    return nullptr;
}

USB_DEFAULT_PIPE_SETUP_PACKET GetDescriptor(UCHAR type, USHORT length)
{
    return USB_DEFAULT_PIPE_SETUP_PACKET{0x80, USB_REQUEST_GET_DESCRIPTOR, USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(type, 0),
                                         0, length};
}

// The packet sizes a default pipe may have (USB 2.0, 5.5.3).
bool IsDefaultPacketSize(UCHAR size, BusSpeed speed)
{
    if (speed == BusSpeed::High) {
        return size == 64;
    }
    return size == 8 || size == 16 || size == 32 || size == 64;
}

}  // namespace

UCHAR HostControllerState::FreeAddress() const
{
    for (UCHAR address = 1; address < 128; ++address) {
        bool used = false;
        for (const auto& device : devices_) {
            used = used || (device->connected && device->address == address);
        }
        if (!used) {
            return address;
        }
    }
    return 0;
}

// The first request at address 0 asks for 64 bytes of the device
// descriptor with the largest packet size: the device's first packet ends
// the data stage, and its bMaxPacketSize0 (byte 7) is what the hub wanted.
bool HostControllerState::LearnDefaultPacketSize(AttachedDevice& device)
{
    const ControlReply reply = HubTransfer(device, 0, GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 64));
    constexpr std::size_t kPacketSizeOffset = offsetof(USB_DEVICE_DESCRIPTOR, bMaxPacketSize0);
    if (reply.handshake != Handshake::Ack || reply.data.size() <= kPacketSizeOffset ||
        !IsDefaultPacketSize(reply.data[kPacketSizeOffset], options_.speed)) {
        return false;
    }
    BusLock lock(*this);
    device.defaultPipe.endpoint.wMaxPacketSize = reply.data[kPacketSizeOffset];
    return true;
}

bool HostControllerState::AssignAddress(AttachedDevice& device)
{
    UCHAR address = 0;
    {
        BusLock lock(*this);
        address = FreeAddress();
    }
    if (address == 0 ||
        HubTransfer(device, 0, {0x00, USB_REQUEST_SET_ADDRESS, address, 0, 0}).handshake != Handshake::Ack) {
        return false;
    }
    {
        BusLock lock(*this);
        device.address = address;
    }
    return WaitOnPort(device, kSetAddressRecovery);
}

// At its own address: the whole device descriptor, then the configuration
// descriptor's header for its wTotalLength, then the whole set.
void HostControllerState::ReadIdentity(AttachedDevice& device)
{
    const ControlReply deviceReply =
        HubTransfer(device, device.address, GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, sizeof(USB_DEVICE_DESCRIPTOR)));
    if (deviceReply.handshake != Handshake::Ack || deviceReply.data.size() < sizeof(USB_DEVICE_DESCRIPTOR)) {
        return;
    }
    {
        BusLock lock(*this);
        std::memcpy(&device.descriptor, deviceReply.data.data(), sizeof(USB_DEVICE_DESCRIPTOR));
        device.identified = true;
    }
    const ControlReply header = HubTransfer(
        device, device.address, GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, sizeof(USB_CONFIGURATION_DESCRIPTOR)));
    if (header.handshake != Handshake::Ack || header.data.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return;
    }
    USB_CONFIGURATION_DESCRIPTOR configuration;
    std::memcpy(&configuration, header.data.data(), sizeof(configuration));
    const ControlReply whole =
        HubTransfer(device, device.address, GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, configuration.wTotalLength));
    if (const USB_INTERFACE_DESCRIPTOR* interface = FirstInterface(whole.data)) {
        BusLock lock(*this);
        device.interfaceClass[0] = interface->bInterfaceClass;
        device.interfaceClass[1] = interface->bInterfaceSubClass;
        device.interfaceClass[2] = interface->bInterfaceProtocol;
    }
}

// What the hub does with a device that just connected, as Windows' hub
// does: the connection settles; a reset; the device descriptor's first
// packet at address 0 for the default pipe's packet size; a second reset,
// since some devices take an unfinished first request badly; SET_ADDRESS;
// then the descriptors at the new address. One port at a time goes from
// the first reset to its address. A device that fails a step is left at
// that step, and reported without identity.
void HostControllerState::Identify(AttachedDevice& device)
{
    if (!WaitOnPort(device, kConnectDebounce)) {
        return;
    }
    BeginPortSequence();
    const bool addressed = ResetSignalling(device) && LearnDefaultPacketSize(device) && ResetSignalling(device) &&
                           AssignAddress(device);
    EndPortSequence();
    if (addressed) {
        ReadIdentity(device);
    }
}

// A device unplugged while it was enumerated was never reported: it goes
// here, with its PDO.
AttachedDevice* HostControllerState::FinishEnumeration(AttachedDevice& device)
{
    bool gone = false;
    {
        BusLock lock(*this);
        device.enumerating = false;
        device.resetting = false;
        gone = !device.connected;
    }
    if (gone) {
        DeleteDevice(device);
        return nullptr;
    }
    device.pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return &device;
}

AttachedDevice* HostControllerState::Enumerate(int port, std::shared_ptr<DeviceModel> model)
{
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(busFdo_->DriverObject, sizeof(PortExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo))) {
        return nullptr;
    }
    auto owned = std::make_unique<AttachedDevice>();
    AttachedDevice& device = *owned;
    device.host = this;
    device.model = std::move(model);
    device.port = port;
    device.pdo = pdo;
    device.enabled = false;  // until its first reset
    device.enumerating = true;
    device.defaultPipe.device = &device;
    device.defaultPipe.endpoint = USB_ENDPOINT_DESCRIPTOR{
        sizeof(USB_ENDPOINT_DESCRIPTOR), USB_ENDPOINT_DESCRIPTOR_TYPE, 0x00, USB_ENDPOINT_TYPE_CONTROL,
        kFirstDefaultPacketSize, 0};
    device.link = std::make_unique<DeviceHostLink>(device);
    auto* extension = static_cast<PortExtension*>(pdo->DeviceExtension);
    extension->kind = ExtensionKind::Port;
    extension->state = this;
    extension->device = &device;
    {
        BusLock lock(*this);
        device.serial = nextDeviceSerial_++;
        device.model->Attached(*device.link);
        ports_[static_cast<std::size_t>(port)] = &device;
        devices_.push_back(std::move(owned));
    }
    Identify(device);
    return FinishEnumeration(device);
}

std::u16string DeviceIdOf(const AttachedDevice& device)
{
    if (!device.identified) {
        return u"USB\\UNKNOWN";
    }
    return Format("USB\\VID_%04X&PID_%04X", device.descriptor.idVendor, device.descriptor.idProduct);
}

std::vector<std::u16string> HardwareIdsOf(const AttachedDevice& device)
{
    if (!device.identified) {
        return {DeviceIdOf(device)};
    }
    const USB_DEVICE_DESCRIPTOR& d = device.descriptor;
    return {Format("USB\\VID_%04X&PID_%04X&REV_%04X", d.idVendor, d.idProduct, d.bcdDevice), DeviceIdOf(device)};
}

// The device's class when it has one, else its first interface's.
std::vector<std::u16string> CompatibleIdsOf(const AttachedDevice& device)
{
    const USB_DEVICE_DESCRIPTOR& d = device.descriptor;
    const bool deviceClass = device.identified && d.bDeviceClass != 0;
    const unsigned cls = deviceClass ? d.bDeviceClass : device.interfaceClass[0];
    const unsigned sub = deviceClass ? d.bDeviceSubClass : device.interfaceClass[1];
    const unsigned protocol = deviceClass ? d.bDeviceProtocol : device.interfaceClass[2];
    return {Format("USB\\Class_%02X&SubClass_%02X&Prot_%02X", cls, sub, protocol),
            Format("USB\\Class_%02X&SubClass_%02X", cls, sub), Format("USB\\Class_%02X", cls)};
}

// The same port always gives the same instance, as a hub without serial
// numbers names its devices by where they are plugged in.
std::u16string InstanceIdOf(const AttachedDevice& device)
{
    return Format("5&%X&0&%u", static_cast<unsigned>(device.host->BusNumber()), static_cast<unsigned>(device.port));
}

}  // namespace usbsim::detail
