// A USB serial converter: one vendor-specific interface with a transmit
// pipe (bulk OUT 0x01), a receive pipe (bulk IN 0x82) and a status pipe
// (interrupt IN 0x83, one status byte per report), in that order; the
// firmware takes its commands through the vendor request
// VCOM_REQ_PORT_COMMAND (converter_protocol.h) and runs a UART whose far
// end is a FarEnd (serial_link.h): a LoopbackPlug, a ByteStreamEnd or an
// OpenLine.
//
//     auto converter = usbdevices::ConverterDevice::Make();
//     auto far = usbdevices::ByteStreamEnd::Make();
//     converter->Connect(far);
//     host.Plug(1, converter, install);   // USB\VID_1209&PID_0001
//
// Bytes from the transmit pipe go to the far end, through a transmit FIFO
// when the line is paced or held; bytes from the far end wait in the
// receive FIFO for reads of the receive pipe. A change of an input line
// queues a status byte; enabling the port, or clearing the status
// endpoint's halt, queues the current one, so the host's first status read
// after either is answered. A suspended device whose host enabled remote
// wake-up signals it when an input line changes or a character arrives.
// For tests it offers the faults of
// ConfigurableDevice on its own endpoints and requests, and a log of its
// control requests with their virtual times.
#pragma once

#include "converter/converter_log.h"
#include "converter/character_clock.h"
#include "converter/line_settings.h"
#include "converter/serial_link.h"
#include "testdevice/injected_faults.h"
#include "testdevice/scripted_in_data.h"
#include "usbsim/standard_device.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace usbdevices {

struct ConverterOptions {
    USHORT vendorId = 0x1209;  // the open test IDs: hardware ID USB\VID_1209&PID_0001
    USHORT productId = 0x0001;
    // Full speed: 64-byte bulk packets; high speed: 512-byte ones.
    usbsim::BusSpeed speed = usbsim::BusSpeed::Full;
    // False: the two bulk endpoints only, no status pipe.
    bool statusEndpoint = true;
    // Announced in the configuration, with the matching power capabilities.
    bool remoteWakeup = false;
    LineSettingsForm lineSettingsForm = LineSettingsForm::TwoByte;
    std::size_t receiveFifoSize = 4096;
    // At least one bulk packet; smaller values are raised to it.
    std::size_t transmitFifoSize = 256;
    // True: characters take their time on the line at the configured baud
    // rate and frame format; false: the line moves them at once.
    bool paced = false;
    // The latency timer: once a max-size packet has emptied the receive
    // FIFO, the host's read may be waiting for more; when no byte arrives for
    // this long, the next IN is answered with a zero-length packet, which
    // ends the host's transfer. Real converters default to a few ms and let
    // the host set 1 to 255.
    static constexpr sim::Time kDefaultLatency = 4 * sim::kMillisecond;
    sim::Time latency = kDefaultLatency;
};

// The flow-control characters of VCOM_CMD_FLOW_CHARS.
struct FlowCharacters {
    UCHAR xon = 0x11;
    UCHAR xoff = 0x13;
    bool operator==(const FlowCharacters&) const = default;
};

// The setting of VCOM_CMD_ERROR_CHAR.
struct ErrorCharacter {
    bool replace = false;
    UCHAR character = 0;
    bool operator==(const ErrorCharacter&) const = default;
};

// What the firmware keeps from the commands; a value-initialised record is
// its power-on state: disabled, 9600 baud 8N1 without flow control, every
// output line off.
struct FirmwareState {
    bool enabled = false;
    LineSettings line;
    UCHAR modemControl = 0;  // VCOM_MCR_* bits as last commanded
    FlowCharacters flowCharacters;
    ErrorCharacter errorCharacter;
    bool operator==(const FirmwareState&) const = default;
};

struct UartCounters {
    std::uint64_t transmitted = 0;            // characters sent to the far end
    std::uint64_t received = 0;               // characters taken into the receive FIFO
    std::uint64_t overruns = 0;               // characters lost to a full receive FIFO
    std::uint64_t droppedWhileDisabled = 0;   // characters that reached a disabled port
};

class ConverterDevice : public usbsim::StandardDevice {
public:
    static constexpr UCHAR kTransmitEndpoint = 0x01;
    static constexpr UCHAR kReceiveEndpoint = 0x82;
    static constexpr UCHAR kStatusEndpoint = 0x83;
    // Status bytes not yet read; beyond this the newest replaces the last
    // queued, so the status a read returns is never stale.
    static constexpr std::size_t kStatusQueueDepth = 16;

    using Options = ConverterOptions;
    using RequestMatcher = InjectedFaults::RequestMatcher;
    // Answers a vendor request other than VCOM_REQ_PORT_COMMAND, or
    // declines it (nullopt: stall).
    using VendorResponder = std::function<std::optional<usbsim::ControlReply>(
        const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR> outData)>;

    explicit ConverterDevice(Options options);
    ~ConverterDevice() override;
    static std::shared_ptr<ConverterDevice> Make(Options options = {});

    // --- the far end ---------------------------------------------------------
    // Plugs `farEnd` into the connector in place of what was there; the
    // input lines read off until it drives them.
    void Connect(std::shared_ptr<FarEnd> farEnd);
    // Leaves the connector open.
    void Disconnect();

    // --- state, for tests ------------------------------------------------------
    const Options& Settings() const { return options_; }
    const FirmwareState& Firmware() const { return firmware_; }
    // The output lines as the far end sees them (off while disabled; RTS
    // also drops while RTS/CTS flow control holds the far end off).
    OutputLines DrivenLines() const { return driven_; }
    InputLines Inputs() const { return inputs_; }
    // The status byte of the current input lines.
    UCHAR StatusByte() const;
    const UartCounters& Counters() const { return counters_; }
    std::size_t ReceiveFifoBytes() const { return receiveFifo_.size(); }
    std::size_t TransmitFifoBytes() const { return transmitFifo_.size(); }

    // --- the log ------------------------------------------------------------------
    const std::vector<ControlRecord>& ControlLog() const { return log_.Records(); }
    std::vector<PortCommandRecord> PortCommands() const { return log_.PortCommands(); }
    std::vector<HaltClearRecord> HaltClears() const { return log_.HaltClears(); }

    // --- faults and scripted answers ---------------------------------------------
    // The endpoint halts: it answers Stall until the host clears the halt.
    void StallEndpoint(UCHAR endpoint);
    // The endpoint answers `handshake` to its next `times` transactions, or
    // to all of them until ClearFault when `times` is negative. A Nak holds
    // the endpoint whatever the firmware's state.
    void FailEndpoint(UCHAR endpoint, usbsim::Handshake handshake, int times = -1);
    // Ends the endpoint's fault; a transfer the fault held moves on.
    void ClearFault(UCHAR endpoint);
    // Control requests that `matches` selects answer `handshake`.
    void FailControl(RequestMatcher matches, usbsim::Handshake handshake, int times = -1);
    // Matchers for FailControl.
    static RequestMatcher AnyPortCommand();
    static RequestMatcher PortCommandOfType(UCHAR command);
    // CLEAR_FEATURE(ENDPOINT_HALT) for `endpoint`, or for any endpoint.
    static RequestMatcher ClearEndpointHalt(std::optional<UCHAR> endpoint = std::nullopt);
    void SetVendorResponder(VendorResponder responder) { responder_ = std::move(responder); }
    // `bytes` go out on `endpoint` ahead of the firmware's own data, in
    // packets of its maximum size; an empty vector is one zero-length packet.
    void QueueRawIn(UCHAR endpoint, std::vector<UCHAR> bytes);

    // --- the device model -----------------------------------------------------------
    usbsim::ControlReply Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR> outData) override;
    usbsim::Handshake Out(UCHAR endpoint, std::span<const UCHAR> packet) override;
    usbsim::InReply In(UCHAR endpoint, USHORT maxPacketSize) override;
    void BusReset() override;
    void Suspended() override { suspended_ = true; }
    void Resumed() override { suspended_ = false; }

protected:
    usbsim::ControlReply ClassOrVendorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                              std::span<const UCHAR> outData) override;
    void HaltCleared(UCHAR endpointAddress) override;

private:
    class Pins;
    class EntryScope;

    // --- firmware (converter_firmware.cpp) ---
    bool RunPortCommand(std::span<const UCHAR> data);
    bool SetLineSettings(std::span<const UCHAR> parameters);
    bool SetModemControl(std::span<const UCHAR> parameters);
    bool SetFlowCharacters(std::span<const UCHAR> parameters);
    bool SetPortEnable(std::span<const UCHAR> parameters);
    bool SetErrorCharacter(std::span<const UCHAR> parameters);
    void EnablePort();
    void DisablePort();
    void ResetUart();

    // --- UART (converter_uart.cpp) ---
    usbsim::Handshake AcceptTransmitPacket(std::span<const UCHAR> packet);
    bool TransmitterMayStart() const;
    bool CtsHoldsTransmitter() const;
    void PumpTransmitter();
    void StartPacedCharacter();
    void FinishPacedCharacter(UCHAR character);
    void SendToFarEnd(UCHAR character);
    void SendRunToFarEnd(std::size_t count);
    void SendFromFarEnd(std::span<const UCHAR> bytes);
    void StartPacedArrival();
    void Arrive(std::span<const UCHAR> bytes);
    void TakeCharacters(std::span<const UCHAR> bytes);
    usbsim::InReply ReceivePacket(USHORT maxPacketSize);
    usbsim::InReply ZeroLengthPacketWhenLate();
    void UpdateReceiveFlowControl();
    std::size_t ArrivalsBeforeRtsMayDrop() const;
    void UpdateOutputLines();
    void ApplyInputLines(InputLines lines);
    void ReleaseWaitingTransmit();

    // --- status ---
    void QueueStatus();
    void RestartStatus();
    usbsim::InReply StatusPacket();

    // --- host notifications ---
    void MarkReady(UCHAR endpoint);
    void NoteLineActivity();
    void SignalHost();
    void ScheduleUartEvent(sim::Time due, std::function<void()> event);
    std::optional<usbsim::Handshake> EndpointFault(UCHAR endpoint);
    bool HasEndpoint(UCHAR endpoint, bool in) const;
    USHORT BulkPacketSize() const;

    // The model's state is touched by the host controller's DPC (with the
    // controller's lock held), by the model's timed events and by tests and
    // front ends through the public methods and the pins. The simulation
    // runs one activity at a time and switches only inside platform calls;
    // the only such call here is NotifyEndpointReady, which every entry
    // point defers to its end (EntryScope), after its changes are complete.
    // No lock is needed, and none may be taken: the callbacks cannot wait.
    Options options_;
    std::size_t transmitCapacity_;
    FirmwareState firmware_;
    std::shared_ptr<FarEnd> farEnd_;
    std::unique_ptr<Pins> pins_;
    InputLines inputs_;
    OutputLines driven_;
    // RTS/CTS flow control holds the far end off: the receive FIFO is
    // nearly full, so RTS is dropped until reads have drained it.
    bool receiveHeldOff_ = false;

    std::deque<UCHAR> transmitFifo_;
    std::vector<UCHAR> transmitRun_;  // characters on their way to the far end together (unpaced line)
    bool transmitting_ = false;     // a paced character is on the line
    bool pumping_ = false;          // PumpTransmitter is running (callbacks reenter it)
    bool transmitWaiting_ = false;  // bulk OUT answered Nak; the host awaits a notification
    CharacterClock transmitClock_;

    std::deque<UCHAR> arriving_;  // characters the far end has started sending (paced line)
    bool arrivalRunning_ = false;
    CharacterClock arrivalClock_;
    std::deque<UCHAR> receiveFifo_;
    // A max-size packet emptied the receive FIFO at `receiveDryAt_`: a
    // zero-length packet is owed once the latency time has passed with no
    // new byte.
    bool zeroLengthOwed_ = false;
    sim::Time receiveDryAt_ = 0;
    std::deque<UCHAR> statusQueue_;

    // Timed UART events carry the epoch they were scheduled in; a reset of
    // the UART (disable, bus reset) starts a new one and so voids them.
    std::uint64_t epoch_ = 0;
    UartCounters counters_;

    ControlRequestLog log_;
    InjectedFaults faults_;
    ScriptedInData rawIn_;
    VendorResponder responder_;

    bool suspended_ = false;  // the bus has suspended the device
    int entryDepth_ = 0;
    // What to tell the host when the outermost entry ends: the endpoints
    // that can move, and whether the line woke a suspended device.
    std::uint32_t readyEndpoints_ = 0;
    bool wakeDue_ = false;
};

}  // namespace usbdevices
