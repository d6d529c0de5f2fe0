// The converter's UART: the transmit FIFO filled from bulk OUT and emptied
// onto the line, the receive FIFO filled from the line and emptied by bulk
// IN reads, RTS/CTS flow control, break, pacing at the line's character
// time, and the status bytes of the input lines.
#include "converter/converter_device.h"

#include "converter/converter_protocol.h"

#include <algorithm>

namespace usbdevices {

using usbsim::Handshake;
using usbsim::InReply;

namespace {

sim::Time Now()
{
    return sim::Machine::Current().Now();
}

}  // namespace

// --- transmit -------------------------------------------------------------------

// A packet is taken whole or not at all: the host sends it again after a
// Nak, so a packet split between the FIFO and a retry would be doubled.
Handshake ConverterDevice::AcceptTransmitPacket(std::span<const UCHAR> packet)
{
    if (!firmware_.enabled || CtsHoldsTransmitter() || transmitFifo_.size() + packet.size() > transmitCapacity_) {
        transmitWaiting_ = true;
        return Handshake::Nak;
    }
    transmitFifo_.insert(transmitFifo_.end(), packet.begin(), packet.end());
    PumpTransmitter();
    return Handshake::Ack;
}

// The next character starts only while the port is enabled, no break holds
// the line, and, under RTS/CTS flow control, the far end asserts CTS.
bool ConverterDevice::TransmitterMayStart() const
{
    return firmware_.enabled && !driven_.breakOn && !CtsHoldsTransmitter() && !transmitFifo_.empty();
}

bool ConverterDevice::CtsHoldsTransmitter() const
{
    return firmware_.line.rtsCtsFlow && !inputs_.cts;
}

// Sending a character can come back here (a loopback plug's RX fills the
// FIFO, RTS drops, CTS follows); the outer loop looks at the state afresh
// for every character, so the inner call leaves the work to it.
void ConverterDevice::PumpTransmitter()
{
    if (pumping_) {
        return;
    }
    pumping_ = true;
    while (TransmitterMayStart() && !transmitting_) {
        if (options_.paced) {
            StartPacedCharacter();
            break;
        }
        SendRunToFarEnd(std::min(transmitFifo_.size(), farEnd_->CharactersBeforeLinesMayChange()));
    }
    pumping_ = false;
    ReleaseWaitingTransmit();
}

void ConverterDevice::StartPacedCharacter()
{
    const UCHAR character = transmitFifo_.front();
    transmitFifo_.pop_front();
    transmitting_ = true;
    const sim::Time end = transmitClock_.NextEnd(Now(), firmware_.line);
    ScheduleUartEvent(end, [this, character] { FinishPacedCharacter(character); });
}

void ConverterDevice::FinishPacedCharacter(UCHAR character)
{
    transmitting_ = false;
    SendToFarEnd(character);
    PumpTransmitter();
}

void ConverterDevice::SendToFarEnd(UCHAR character)
{
    ++counters_.transmitted;
    farEnd_->Received(std::span<const UCHAR>(&character, 1));
}

// The first `count` characters of the transmit FIFO leave together, as
// the far end allows (an unpaced line moves them at once).
void ConverterDevice::SendRunToFarEnd(std::size_t count)
{
    transmitRun_.assign(transmitFifo_.begin(), transmitFifo_.begin() + static_cast<std::ptrdiff_t>(count));
    transmitFifo_.erase(transmitFifo_.begin(), transmitFifo_.begin() + static_cast<std::ptrdiff_t>(count));
    counters_.transmitted += count;
    farEnd_->Received(transmitRun_);
}

// Tells the host that bulk OUT takes data again once a whole packet fits.
void ConverterDevice::ReleaseWaitingTransmit()
{
    const bool room = transmitFifo_.size() + BulkPacketSize() <= transmitCapacity_;
    if (transmitWaiting_ && firmware_.enabled && !CtsHoldsTransmitter() && room) {
        transmitWaiting_ = false;
        MarkReady(kTransmitEndpoint);
    }
}

// --- receive ----------------------------------------------------------------------

void ConverterDevice::SendFromFarEnd(std::span<const UCHAR> bytes)
{
    if (!options_.paced) {
        Arrive(bytes);
        return;
    }
    arriving_.insert(arriving_.end(), bytes.begin(), bytes.end());
    if (!arrivalRunning_) {
        StartPacedArrival();
    }
}

void ConverterDevice::StartPacedArrival()
{
    if (arriving_.empty()) {
        arrivalRunning_ = false;
        return;
    }
    arrivalRunning_ = true;
    const sim::Time end = arrivalClock_.NextEnd(Now(), firmware_.line);
    ScheduleUartEvent(end, [this] {
        const UCHAR character = arriving_.front();
        arriving_.pop_front();
        Arrive(std::span<const UCHAR>(&character, 1));
        StartPacedArrival();
    });
}

void ConverterDevice::Arrive(std::span<const UCHAR> bytes)
{
    if (!bytes.empty()) {
        NoteLineActivity();
    }
    TakeCharacters(bytes);
    UpdateReceiveFlowControl();
}

// What fits into the receive FIFO enters it; the rest is overrun.
void ConverterDevice::TakeCharacters(std::span<const UCHAR> bytes)
{
    if (!firmware_.enabled) {
        counters_.droppedWhileDisabled += bytes.size();
        return;
    }
    const std::size_t room = options_.receiveFifoSize - std::min(receiveFifo_.size(), options_.receiveFifoSize);
    const std::size_t taken = std::min(room, bytes.size());
    receiveFifo_.insert(receiveFifo_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    counters_.received += taken;
    counters_.overruns += bytes.size() - taken;
    if (taken != 0) {
        MarkReady(kReceiveEndpoint);
    }
}

// Less than a packet goes at once as a short packet, which ends the host's
// transfer. A max-size packet does not end it: when one empties the FIFO,
// the latency timer starts, and a zero-length packet ends the transfer if no
// byte has come when it runs out, so a large read does not wait for ever on
// an echo that filled whole packets.
InReply ConverterDevice::ReceivePacket(USHORT maxPacketSize)
{
    if (receiveFifo_.empty()) {
        return ZeroLengthPacketWhenLate();
    }
    const std::size_t size = std::min<std::size_t>(maxPacketSize, receiveFifo_.size());
    std::vector<UCHAR> packet(receiveFifo_.begin(), receiveFifo_.begin() + static_cast<std::ptrdiff_t>(size));
    receiveFifo_.erase(receiveFifo_.begin(), receiveFifo_.begin() + static_cast<std::ptrdiff_t>(size));
    zeroLengthOwed_ = size == maxPacketSize && receiveFifo_.empty();
    if (zeroLengthOwed_) {
        receiveDryAt_ = Now();
        ScheduleUartEvent(receiveDryAt_ + options_.latency, [this] {
            if (zeroLengthOwed_) {
                MarkReady(kReceiveEndpoint);
            }
        });
    }
    UpdateReceiveFlowControl();
    return InReply::Data(std::move(packet));
}

InReply ConverterDevice::ZeroLengthPacketWhenLate()
{
    if (!zeroLengthOwed_ || Now() < receiveDryAt_ + options_.latency) {
        return InReply::Nak();
    }
    zeroLengthOwed_ = false;
    return InReply::Data({});
}

// Under RTS/CTS flow control RTS drops when the receive FIFO is three
// quarters full and rises again once reads have drained it to a quarter,
// so that a far end that honours CTS never overruns it.
std::size_t ConverterDevice::ArrivalsBeforeRtsMayDrop() const
{
    if (!firmware_.line.rtsCtsFlow || receiveHeldOff_) {
        return SIZE_MAX;  // arrivals alone change nothing
    }
    const std::size_t dropAt = (options_.receiveFifoSize * 3 + 3) / 4;
    return receiveFifo_.size() >= dropAt ? 1 : dropAt - receiveFifo_.size();
}

void ConverterDevice::UpdateReceiveFlowControl()
{
    const std::size_t fill = receiveFifo_.size();
    const std::size_t capacity = options_.receiveFifoSize;
    if (!firmware_.line.rtsCtsFlow) {
        receiveHeldOff_ = false;
    } else if (fill * 4 >= capacity * 3) {
        receiveHeldOff_ = true;
    } else if (fill * 4 <= capacity) {
        receiveHeldOff_ = false;
    }
    UpdateOutputLines();
}

// --- lines ----------------------------------------------------------------------------

void ConverterDevice::UpdateOutputLines()
{
    OutputLines lines;
    if (firmware_.enabled) {
        lines.rts = (firmware_.modemControl & VCOM_MCR_RTS) != 0 && !receiveHeldOff_;
        lines.dtr = (firmware_.modemControl & VCOM_MCR_DTR) != 0;
        lines.breakOn = (firmware_.modemControl & VCOM_MCR_BREAK) != 0;
    }
    if (lines != driven_) {
        driven_ = lines;
        farEnd_->OutputLinesChanged(lines);
    }
}

void ConverterDevice::ApplyInputLines(InputLines lines)
{
    if (lines == inputs_) {
        return;
    }
    inputs_ = lines;
    NoteLineActivity();
    QueueStatus();
    PumpTransmitter();  // CTS may have released the transmitter
}

UCHAR ConverterDevice::StatusByte() const
{
    return static_cast<UCHAR>((inputs_.cts ? VCOM_STATUS_CTS : 0) | (inputs_.dsr ? VCOM_STATUS_DSR : 0) |
                              (inputs_.dcd ? VCOM_STATUS_DCD : 0) | (inputs_.ri ? VCOM_STATUS_RI : 0));
}

// --- status ---------------------------------------------------------------------------

void ConverterDevice::QueueStatus()
{
    if (!firmware_.enabled || !options_.statusEndpoint) {
        return;
    }
    if (statusQueue_.size() >= kStatusQueueDepth) {
        statusQueue_.back() = StatusByte();
    } else {
        statusQueue_.push_back(StatusByte());
    }
    MarkReady(kStatusEndpoint);
}

// The host has lost track of the lines (the port was just enabled, or the
// status pipe was reset): what it reads next is the current status alone.
void ConverterDevice::RestartStatus()
{
    statusQueue_.clear();
    QueueStatus();
}

InReply ConverterDevice::StatusPacket()
{
    if (statusQueue_.empty()) {
        return InReply::Nak();
    }
    const UCHAR status = statusQueue_.front();
    statusQueue_.pop_front();
    return InReply::Data({status});
}

}  // namespace usbdevices
