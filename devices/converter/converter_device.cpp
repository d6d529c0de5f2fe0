// The converter as a device on the bus: its descriptors, the routing of
// transactions to the firmware and the UART, the faults tests inject, and
// the notifications that tell the host an endpoint moves again.
#include "converter/converter_device.h"

#include "converter/converter_protocol.h"
#include "converter/loopback_plug.h"
#include "usb/descriptor_builder.h"

namespace usbdevices {

using usbsim::ControlReply;
using usbsim::Handshake;
using usbsim::InReply;

namespace {

constexpr USHORT kStatusPacketSize = 8;

usbsim::StandardDevice::Descriptors ConverterDescriptors(const ConverterOptions& options)
{
    const bool high = options.speed == usbsim::BusSpeed::High;
    const USHORT bulk = high ? 512 : 64;
    // Status polled every millisecond: bInterval counts frames at full
    // speed and 2^(bInterval-1) micro-frames at high speed (USB 2.0, 9.6.6).
    const UCHAR interval = high ? 4 : 1;
    usbsim::ConfigurationBuilder builder;
    builder.RemoteWakeup(options.remoteWakeup)
        .Interface(0, 0, 0xFF, 0, 0)
        .Bulk(ConverterDevice::kTransmitEndpoint, bulk)
        .Bulk(ConverterDevice::kReceiveEndpoint, bulk);
    if (options.statusEndpoint) {
        builder.Interrupt(ConverterDevice::kStatusEndpoint, kStatusPacketSize, interval);
    }
    usbsim::StandardDevice::Descriptors descriptors;
    descriptors.device = usbsim::MakeDeviceDescriptor(options.vendorId, options.productId);
    descriptors.configurations.push_back(builder.Build());
    return descriptors;
}

unsigned ReadyBit(UCHAR endpoint)
{
    return (endpoint & 0x0F) + (USB_ENDPOINT_DIRECTION_IN(endpoint) ? 16u : 0u);
}

}  // namespace

// Every way into the model (a bus callback, a timed event, the pins, a
// test's call) holds one of these, so that the host hears of endpoints that
// can move only once the outermost entry has finished its changes.
class ConverterDevice::EntryScope {
public:
    explicit EntryScope(ConverterDevice& device) : device_(device) { ++device_.entryDepth_; }
    ~EntryScope()
    {
        if (--device_.entryDepth_ == 0) {
            device_.SignalHost();
        }
    }
    EntryScope(const EntryScope&) = delete;
    EntryScope& operator=(const EntryScope&) = delete;

private:
    ConverterDevice& device_;
};

// The connector as the far end reaches it.
class ConverterDevice::Pins : public ConverterPins {
public:
    explicit Pins(ConverterDevice& device) : device_(device) {}

    void Send(std::span<const UCHAR> bytes) override
    {
        EntryScope scope(device_);
        device_.SendFromFarEnd(bytes);
    }
    void Arrive(std::span<const UCHAR> bytes) override
    {
        EntryScope scope(device_);
        device_.Arrive(bytes);
    }
    void SetInputLines(InputLines lines) override
    {
        EntryScope scope(device_);
        device_.ApplyInputLines(lines);
    }
    const LineSettings& Line() const override { return device_.firmware_.line; }
    std::size_t ArrivalsBeforeLinesMayChange() const override { return device_.ArrivalsBeforeRtsMayDrop(); }

private:
    ConverterDevice& device_;
};

ConverterDevice::ConverterDevice(Options options)
    : StandardDevice(ConverterDescriptors(options)), options_(options),
      transmitCapacity_(std::max<std::size_t>(options.transmitFifoSize, BulkPacketSize())),
      farEnd_(OpenLine::Make()), pins_(std::make_unique<Pins>(*this))
{
    farEnd_->Connected(*pins_);
}

ConverterDevice::~ConverterDevice()
{
    farEnd_->Disconnected();
}

std::shared_ptr<ConverterDevice> ConverterDevice::Make(Options options)
{
    return std::make_shared<ConverterDevice>(options);
}

USHORT ConverterDevice::BulkPacketSize() const
{
    return options_.speed == usbsim::BusSpeed::High ? 512 : 64;
}

// --- the far end ------------------------------------------------------------

void ConverterDevice::Connect(std::shared_ptr<FarEnd> farEnd)
{
    EntryScope scope(*this);
    farEnd_->Disconnected();
    farEnd_ = farEnd ? std::move(farEnd) : OpenLine::Make();
    // Whatever drove the input lines is gone; the new end drives them from
    // here on.
    ApplyInputLines(InputLines{});
    farEnd_->Connected(*pins_);
    farEnd_->OutputLinesChanged(driven_);
}

void ConverterDevice::Disconnect()
{
    Connect(nullptr);
}

// --- transactions -------------------------------------------------------------

bool ConverterDevice::HasEndpoint(UCHAR endpoint, bool in) const
{
    if (!in) {
        return endpoint == kTransmitEndpoint;
    }
    return endpoint == kReceiveEndpoint || (endpoint == kStatusEndpoint && options_.statusEndpoint);
}

ControlReply ConverterDevice::Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR> outData)
{
    EntryScope scope(*this);
    ControlReply reply;
    if (std::optional<Handshake> fault = faults_.TakeControlFault(setup, outData)) {
        reply = ControlReply{*fault, {}};
        if (faults_.TakeRetryDue(0)) {
            MarkReady(0);
        }
    } else {
        reply = StandardDevice::Control(setup, outData);
    }
    log_.Record(setup, outData, reply.handshake);
    return reply;
}

ControlReply ConverterDevice::ClassOrVendorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                   std::span<const UCHAR> outData)
{
    if (setup.bRequest == VCOM_REQ_PORT_COMMAND) {
        if (setup.bmRequestType == VCOM_REQUEST_TYPE && RunPortCommand(outData)) {
            return ControlReply::Ack();
        }
        return ControlReply::Stall();
    }
    if (responder_ && BmRequestType(setup.bmRequestType) == BMREQUEST_VENDOR) {
        if (std::optional<ControlReply> reply = responder_(setup, outData)) {
            return *reply;
        }
    }
    return ControlReply::Stall();
}

void ConverterDevice::HaltCleared(UCHAR endpointAddress)
{
    if (endpointAddress == kStatusEndpoint) {
        RestartStatus();
    }
    MarkReady(endpointAddress);
}

Handshake ConverterDevice::Out(UCHAR endpoint, std::span<const UCHAR> packet)
{
    EntryScope scope(*this);
    if (!HasEndpoint(endpoint, false) || IsHalted(endpoint)) {
        return Handshake::Stall;
    }
    if (std::optional<Handshake> fault = EndpointFault(endpoint)) {
        return *fault;
    }
    return AcceptTransmitPacket(packet);
}

InReply ConverterDevice::In(UCHAR endpoint, USHORT maxPacketSize)
{
    EntryScope scope(*this);
    if (!HasEndpoint(endpoint, true) || IsHalted(endpoint)) {
        return InReply::Stall();
    }
    if (std::optional<Handshake> fault = EndpointFault(endpoint)) {
        return InReply{*fault, {}};
    }
    if (std::optional<std::vector<UCHAR>> packet = rawIn_.TakePacket(endpoint, maxPacketSize)) {
        return InReply::Data(std::move(*packet));
    }
    return endpoint == kReceiveEndpoint ? ReceivePacket(maxPacketSize) : StatusPacket();
}

void ConverterDevice::BusReset()
{
    EntryScope scope(*this);
    StandardDevice::BusReset();
    firmware_ = FirmwareState{};
    ResetUart();
    UpdateOutputLines();
}

// --- faults ------------------------------------------------------------------------

std::optional<Handshake> ConverterDevice::EndpointFault(UCHAR endpoint)
{
    std::optional<Handshake> fault = faults_.TakeEndpointFault(endpoint);
    if (faults_.TakeRetryDue(endpoint)) {
        MarkReady(endpoint);
    }
    return fault;
}

void ConverterDevice::StallEndpoint(UCHAR endpoint)
{
    EntryScope scope(*this);
    Halt(endpoint);
    MarkReady(endpoint);  // a transfer waiting there sees the stall at once
}

void ConverterDevice::FailEndpoint(UCHAR endpoint, Handshake handshake, int times)
{
    EntryScope scope(*this);
    faults_.FailEndpoint(endpoint, handshake, times);
    MarkReady(endpoint);  // a transfer waiting there meets the fault at once
}

void ConverterDevice::ClearFault(UCHAR endpoint)
{
    EntryScope scope(*this);
    faults_.ClearEndpoint(endpoint);
    MarkReady(endpoint);
}

void ConverterDevice::FailControl(RequestMatcher matches, Handshake handshake, int times)
{
    faults_.FailControl(std::move(matches), handshake, times);
}

ConverterDevice::RequestMatcher ConverterDevice::AnyPortCommand()
{
    return [](const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR>) { return IsPortCommand(setup); };
}

ConverterDevice::RequestMatcher ConverterDevice::PortCommandOfType(UCHAR command)
{
    return [command](const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR> data) {
        return IsPortCommand(setup) && !data.empty() && data[0] == command;
    };
}

ConverterDevice::RequestMatcher ConverterDevice::ClearEndpointHalt(std::optional<UCHAR> endpoint)
{
    return [endpoint](const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR>) {
        return IsClearEndpointHalt(setup) && (!endpoint || (setup.wIndex & 0xFF) == *endpoint);
    };
}

void ConverterDevice::QueueRawIn(UCHAR endpoint, std::vector<UCHAR> bytes)
{
    EntryScope scope(*this);
    rawIn_.Queue(endpoint, std::move(bytes));
    MarkReady(endpoint);
}

// --- notifications and timed events ---------------------------------------------

void ConverterDevice::MarkReady(UCHAR endpoint)
{
    readyEndpoints_ |= 1u << ReadyBit(endpoint);
}

// Activity on the line of a suspended device wakes the host, if it let the
// device do so (USB 2.0, 9.4.5: DEVICE_REMOTE_WAKEUP).
void ConverterDevice::NoteLineActivity()
{
    if (suspended_ && RemoteWakeupEnabled()) {
        wakeDue_ = true;
    }
}

// NotifyEndpointReady may hand control to another activity, which may enter
// the model and mark more endpoints; those are announced here too.
void ConverterDevice::SignalHost()
{
    if (wakeDue_) {
        wakeDue_ = false;
        RequestRemoteWakeup();
    }
    while (readyEndpoints_ != 0) {
        const std::uint32_t ready = readyEndpoints_;
        readyEndpoints_ = 0;
        for (unsigned bit = 0; bit < 32; ++bit) {
            if (ready & (1u << bit)) {
                const UCHAR number = static_cast<UCHAR>(bit & 0x0F);
                NotifyEndpointReady(bit >= 16 ? static_cast<UCHAR>(number | 0x80) : number);
            }
        }
    }
}

void ConverterDevice::ScheduleUartEvent(sim::Time due, std::function<void()> event)
{
    const sim::Time now = sim::Machine::Current().Now();
    ScheduleEvent(due - now, [this, epoch = epoch_, event = std::move(event)] {
        if (epoch == epoch_) {
            EntryScope scope(*this);
            event();
        }
    });
}

}  // namespace usbdevices
