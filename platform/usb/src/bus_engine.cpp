// The host controller's pass over its pipes, run from its DPC: data moves in
// packets of each endpoint's maximum packet size between the transfers'
// buffers and the device models, and finished transfers complete.
//
// Without the timing model a pass moves everything the devices accept or
// offer, and the transfers complete in the same pass. With it, time is cut
// into bus intervals (a 1-ms frame at full speed, a 125-us micro-frame at
// high speed), each with the bus time of its bit rate. As a UHCI or OHCI
// schedule runs, each interval serves the periodic pipes first (an
// interrupt pipe one transaction at its polling interval), then every
// control transfer queued, then the bulk pipes with transfers queued, one
// packet each in turn, until the interval's time is spent. Every transaction
// costs its data and its protocol overhead, so small packets leave room for
// more of them, and several transfers queued for an interval all move in it.
// A transfer queued during an interval uses what is left of it; transfers
// complete at the end of the interval they finished in, so one submitted
// from a completion runs in a later one. Frame numbers follow virtual time
// either way, and isochronous packets always move in their frames.
#include "hc_state.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace usbsim::detail {

namespace {

// Pipes halt on errors whose status says so (the top two bits set), except
// the default pipe: a control endpoint's stall ends with the next setup
// packet (USB 2.0, 8.5.3.4).
void HaltOnError(Pipe& pipe, USBD_STATUS usbd)
{
    if (USBD_HALTED(usbd) && pipe.type != UsbdPipeTypeControl) {
        pipe.halted = true;
    }
}

}  // namespace

USBD_STATUS StatusOfHandshake(Handshake handshake)
{
    switch (handshake) {
    case Handshake::Stall:
        return USBD_STATUS_STALL_PID;
    case Handshake::NoResponse:
        return USBD_STATUS_DEV_NOT_RESPONDING;
    case Handshake::TransactionError:
        return USBD_STATUS_XACT_ERROR;
    case Handshake::Ack:
    case Handshake::Nak:
        break;
    }
    return USBD_STATUS_SUCCESS;
}

ULONG HostControllerState::CurrentFrame() const
{
    return static_cast<ULONG>((machine_.Now() - machine_.BootTime()) / kFrame);
}

sim::Time HostControllerState::IntervalLength() const
{
    return options_.speed == BusSpeed::High ? kMicroFrame : kFrame;
}

std::uint64_t HostControllerState::CurrentInterval() const
{
    return static_cast<std::uint64_t>((machine_.Now() - machine_.BootTime()) / IntervalLength());
}

// When a transfer that finishes now on the bus is reported.
sim::Time HostControllerState::CompletionTime() const
{
    if (!options_.timingModel) {
        return machine_.Now();
    }
    return machine_.BootTime() + static_cast<sim::Time>(CurrentInterval() + 1) * IntervalLength();
}

// The bus time of one interval, in byte times: 12 Mb/s for 1 ms at full
// speed, 480 Mb/s for 125 us at high speed.
int HostControllerState::IntervalBytes() const
{
    return options_.speed == BusSpeed::High ? kHighSpeedMicroFrameBytes : kFullSpeedFrameBytes;
}

// Byte times a transaction spends beyond its data: sync, PIDs, addresses,
// CRCs, handshake and the gaps between packets (USB 2.0, tables 5-3 to
// 5-11); a control transfer's setup and status stages count as its overhead.
int HostControllerState::TransactionOverhead(USBD_PIPE_TYPE type) const
{
    const bool high = options_.speed == BusSpeed::High;
    if (type == UsbdPipeTypeControl) {
        return high ? kHighSpeedControlOverhead : kFullSpeedControlOverhead;
    }
    return high ? kHighSpeedTransactionOverhead : kFullSpeedTransactionOverhead;
}

// A new interval brings a new interval's bus time. A control transfer that
// overran the interval it started in has taken the overrun from this one.
// In real time a pass can come late, when the computer is busy elsewhere:
// the intervals it missed while transfers waited were the bus's too, and
// they are made up (up to kCatchUp of them), so that the data rate does not
// hang on how promptly the process is scheduled. In virtual time a pass is
// never late, as the frame timer fires on every boundary while work waits.
void HostControllerState::StartIntervalIfNew()
{
    const std::uint64_t interval = CurrentInterval();
    if (interval == lastServicedInterval_) {
        return;
    }
    const std::uint64_t missed = interval - lastServicedInterval_ - 1;
    const std::uint64_t catchUp = static_cast<std::uint64_t>(kCatchUp / IntervalLength());
    const int madeUp = workWaitedAtLastPass_ ? static_cast<int>(std::min(missed, catchUp)) : 0;
    const bool overranLast = busTimeLeft_ < 0 && missed == 0;
    busTimeLeft_ = IntervalBytes() * (1 + madeUp) + (overranLast ? busTimeLeft_ : 0);
    lastServicedInterval_ = interval;
}

void HostControllerState::Service()
{
    std::vector<Transfer*> completions;
    std::vector<PIRP> woken;
    {
        BusLock lock(*this);
        StartIntervalIfNew();
        int unlimited = std::numeric_limits<int>::max();
        int& busTime = options_.timingModel ? busTimeLeft_ : unlimited;
        // Devices take turns, starting one further each pass.
        const std::size_t count = devices_.size();
        for (std::size_t step = 0; step < count; ++step) {
            ServiceDevice(*devices_[(roundRobin_ + step) % count], busTime);
        }
        ServiceBulk(busTime);
        ++roundRobin_;
        ServiceWakeSignals(woken);
        completions = TakeCompletions();
        ArmFrameTimer();
    }
    CompleteAll(completions);
    for (PIRP irp : woken) {
        FinishPowerRequest(irp, STATUS_SUCCESS);  // the device woke the system
    }
}

void HostControllerState::TakeReadyEndpoints(AttachedDevice& device)
{
    const std::uint32_t ready = device.readyEndpoints.exchange(0);
    if (ready == 0) {
        return;
    }
    auto wake = [ready](Pipe& pipe) {
        const UCHAR address = pipe.Address();
        const unsigned bit = (address & 0x0F) + (USB_ENDPOINT_DIRECTION_IN(address) ? 16 : 0);
        if (ready & (1u << bit)) {
            pipe.waitingForDevice = false;
        }
    };
    device.defaultPipe.waitingForDevice = false;
    for (InterfaceState& interface : device.interfaces) {
        for (auto& pipe : interface.pipes) {
            wake(*pipe);
        }
    }
}

// The control transfers and periodic pipes of a device: their bandwidth
// comes before bulk.
void HostControllerState::ServiceDevice(AttachedDevice& device, int& busTime)
{
    TakeReadyEndpoints(device);
    if (!device.connected || device.resetting) {
        return;
    }
    ServicePipe(device.defaultPipe, busTime);
    for (InterfaceState& interface : device.interfaces) {
        for (auto& pipe : interface.pipes) {
            if (pipe->type != UsbdPipeTypeBulk) {
                ServicePipe(*pipe, busTime);
            }
        }
    }
}

// The timing model's period of an interrupt pipe, in bus intervals: every
// bInterval frames at full speed, every 2^(bInterval-1) micro-frames at
// high speed.
std::uint64_t HostControllerState::ServicePeriod(const Pipe& pipe) const
{
    const UCHAR bInterval = std::max<UCHAR>(pipe.endpoint.bInterval, 1);
    return options_.speed == BusSpeed::High ? (1ull << std::min<UCHAR>(bInterval - 1, 15)) : bInterval;
}

void HostControllerState::ServicePipe(Pipe& pipe, int& busTime)
{
    if (pipe.type == UsbdPipeTypeIsochronous) {
        ServiceIsochronous(pipe);
        return;
    }
    if (options_.timingModel && pipe.type == UsbdPipeTypeInterrupt) {
        const std::uint64_t interval = CurrentInterval();
        if (pipe.queue.empty() || interval < pipe.nextServiceInterval) {
            return;
        }
        pipe.nextServiceInterval = interval + ServicePeriod(pipe);
        // Reserved bandwidth: the transaction happens however much bulk
        // has used, and what it takes is bulk's loss.
        int reserved = std::numeric_limits<int>::max();
        int one = 1;
        ServiceHead(pipe, reserved, one);
        busTime -= std::numeric_limits<int>::max() - reserved;
        return;
    }
    int unlimited = std::numeric_limits<int>::max();
    while (!pipe.queue.empty() && busTime > 0 && ServiceHead(pipe, busTime, unlimited)) {
    }
}

// The bulk pipes with transfers queued share what is left of the interval,
// a packet each in turn, so that a long transfer on one pipe does not hold
// back the others (without the timing model each moves all it can in turn).
void HostControllerState::ServiceBulk(int& busTime)
{
    std::vector<Pipe*>& turns = bulkTurns_;
    turns.clear();
    const std::size_t count = devices_.size();
    for (std::size_t step = 0; step < count; ++step) {
        AttachedDevice& device = *devices_[(roundRobin_ + step) % count];
        if (!device.connected || device.resetting) {
            continue;
        }
        for (InterfaceState& interface : device.interfaces) {
            for (auto& pipe : interface.pipes) {
                if (pipe->type == UsbdPipeTypeBulk && !pipe->queue.empty() && !pipe->waitingForDevice) {
                    turns.push_back(pipe.get());
                }
            }
        }
    }
    const int packetsPerTurn = options_.timingModel ? 1 : std::numeric_limits<int>::max();
    // Rounds until every pipe is done or waits for its device, or a round
    // moves nothing: what is left of the interval holds no more packets.
    bool moved = true;
    while (!turns.empty() && moved) {
        const int before = busTime;
        for (auto turn = turns.begin(); turn != turns.end();) {
            Pipe& pipe = **turn;
            int packets = packetsPerTurn;
            while (!pipe.queue.empty() && packets > 0 && ServiceHead(pipe, busTime, packets)) {
            }
            turn = pipe.queue.empty() || pipe.waitingForDevice ? turns.erase(turn) : turn + 1;
        }
        moved = busTime != before;
    }
}

// Moves the head transfer of a pipe as far as `busTime` and `packets` let
// it go; true when it finished, so the next one may start.
bool HostControllerState::ServiceHead(Pipe& pipe, int& busTime, int& packets)
{
    if (pipe.queue.empty()) {
        return false;
    }
    Transfer& transfer = *pipe.queue.front();
    AttachedDevice& device = *transfer.device;
    if (device.Suspended()) {
        Finish(transfer, USBD_STATUS_REQUEST_FAILED);
        return true;
    }
    if (pipe.halted) {
        Finish(transfer, USBD_STATUS_ENDPOINT_HALTED);
        return true;
    }
    if (!device.enabled || !device.model->Answers(transfer.deviceAddress)) {
        // A disabled port passes no traffic, and a device not at the
        // transfer's address does not answer: every transaction times out.
        HaltOnError(pipe, USBD_STATUS_DEV_NOT_RESPONDING);
        Finish(transfer, USBD_STATUS_DEV_NOT_RESPONDING);
        return true;
    }
    if (transfer.kind == Transfer::Kind::Control) {
        return MoveControl(transfer, busTime);
    }
    return MoveBulkOrInterrupt(pipe, transfer, busTime, packets);
}

// The bus time of a control transfer: its stages' overhead, its data, and
// the overhead of each data packet after the first.
int HostControllerState::ControlCost(const Pipe& pipe, ULONG dataLength) const
{
    const ULONG maxPacket = std::max<ULONG>(pipe.MaxPacket(), 1);
    const ULONG extraPackets = dataLength == 0 ? 0 : (dataLength - 1) / maxPacket;
    const std::uint64_t cost = static_cast<std::uint64_t>(TransactionOverhead(UsbdPipeTypeControl)) + dataLength +
                               static_cast<std::uint64_t>(extraPackets) * TransactionOverhead(UsbdPipeTypeBulk);
    return static_cast<int>(std::min<std::uint64_t>(cost, std::numeric_limits<int>::max() / 2));
}

bool HostControllerState::MoveControl(Transfer& transfer, int& busTime)
{
    Pipe& pipe = *transfer.pipe;
    const std::span<const UCHAR> outData(transfer.buffer, transfer.in ? 0 : transfer.length);
    const ControlReply reply = transfer.device->model->Control(transfer.setup, outData);
    if (reply.handshake == Handshake::Nak) {
        pipe.waitingForDevice = true;
        return false;
    }
    if (options_.timingModel) {
        busTime -= ControlCost(pipe, transfer.in ? static_cast<ULONG>(reply.data.size()) : transfer.length);
    }
    if (reply.handshake != Handshake::Ack) {
        Finish(transfer, StatusOfHandshake(reply.handshake));
        return true;
    }
    if (transfer.in) {
        // The device sends at most wLength bytes; fewer end the data stage
        // early, which is no error on a control pipe.
        transfer.done = static_cast<ULONG>(std::min<std::size_t>(reply.data.size(), transfer.length));
        if (transfer.done != 0) {
            std::memcpy(transfer.buffer, reply.data.data(), transfer.done);
        }
    } else {
        transfer.done = transfer.length;
    }
    Finish(transfer, USBD_STATUS_SUCCESS);
    return true;
}

bool HostControllerState::MoveBulkOrInterrupt(Pipe& pipe, Transfer& transfer, int& busTime, int& packets)
{
    DeviceModel& model = *transfer.device->model;
    const ULONG maxPacket = pipe.MaxPacket();
    const bool shortOk = (transfer.urb->UrbBulkOrInterruptTransfer.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
    const int overhead = options_.timingModel ? TransactionOverhead(pipe.type) : 0;
    const bool charged = options_.timingModel;
    // An empty OUT transfer is one zero-length packet.
    bool zeroLengthDue = !transfer.in && transfer.length == 0;
    while ((transfer.done < transfer.length || zeroLengthDue) && packets > 0) {
        // A transaction starts only if it can end within the interval: an
        // OUT with its data, an IN with as much as the device may send.
        const ULONG size = transfer.in ? maxPacket : std::min(maxPacket, transfer.length - transfer.done);
        if (charged && busTime < static_cast<int>(size) + overhead) {
            break;
        }
        if (!transfer.in) {
            const Handshake handshake = model.Out(pipe.Address(), std::span<const UCHAR>(transfer.buffer + transfer.done, size));
            if (handshake == Handshake::Nak) {
                pipe.waitingForDevice = true;
                return false;
            }
            --packets;
            busTime -= charged ? static_cast<int>(size) + overhead : 0;
            if (handshake != Handshake::Ack) {
                const USBD_STATUS usbd = StatusOfHandshake(handshake);
                HaltOnError(pipe, usbd);
                Finish(transfer, usbd);
                return true;
            }
            transfer.done += size;
            zeroLengthDue = false;
            continue;
        }
        InReply reply = model.In(pipe.Address(), static_cast<USHORT>(maxPacket));
        if (reply.handshake == Handshake::Nak) {
            pipe.waitingForDevice = true;
            return false;
        }
        --packets;
        busTime -= charged ? static_cast<int>(std::min<std::size_t>(reply.data.size(), maxPacket)) + overhead : 0;
        if (reply.handshake != Handshake::Ack) {
            const USBD_STATUS usbd = StatusOfHandshake(reply.handshake);
            HaltOnError(pipe, usbd);
            Finish(transfer, usbd);
            return true;
        }
        const ULONG room = transfer.length - transfer.done;
        const ULONG taken = static_cast<ULONG>(std::min<std::size_t>(reply.data.size(), room));
        if (taken != 0) {
            std::memcpy(transfer.buffer + transfer.done, reply.data.data(), taken);
        }
        transfer.done += taken;
        if (reply.data.size() > room || reply.data.size() > maxPacket) {
            // The device sent more than the buffer or the packet holds.
            HaltOnError(pipe, USBD_STATUS_DATA_OVERRUN);
            Finish(transfer, USBD_STATUS_DATA_OVERRUN);
            return true;
        }
        if (reply.data.size() < maxPacket && transfer.done < transfer.length) {
            // A short packet ends the transfer early.
            Finish(transfer, shortOk ? USBD_STATUS_SUCCESS : USBD_STATUS_ERROR_SHORT_TRANSFER);
            return true;
        }
    }
    if (transfer.done < transfer.length || zeroLengthDue) {
        return false;  // the interval's time or the pipe's turn is used up
    }
    Finish(transfer, USBD_STATUS_SUCCESS);
    return true;
}

bool HostControllerState::HasWork() const
{
    for (const auto& device : devices_) {
        if (!device->connected) {
            continue;
        }
        auto busy = [](const Pipe& pipe) { return !pipe.queue.empty() && !pipe.waitingForDevice; };
        if (busy(device->defaultPipe)) {
            return true;
        }
        for (const InterfaceState& interface : device->interfaces) {
            for (const auto& pipe : interface.pipes) {
                if (busy(*pipe)) {
                    return true;
                }
            }
        }
    }
    return false;
}

// With the bus lock held: the next pass is due at the next interval boundary
// when the bus has work that time will move (timed data, isochronous frames)
// or completions that wait for the end of an interval.
void HostControllerState::ArmFrameTimer()
{
    if (bus_ == nullptr) {
        return;
    }
    // A finished request already due waits for its cancel routine, which
    // starts a pass itself once it has run.
    const sim::Time now = machine_.Now();
    sim::Time due = std::numeric_limits<sim::Time>::max();
    for (const Transfer* transfer : finished_) {
        if (transfer->completeAt > now) {
            due = std::min(due, transfer->completeAt);
        }
    }
    bool periodicWork = false;
    for (const auto& device : devices_) {
        for (const InterfaceState& interface : device->interfaces) {
            for (const auto& pipe : interface.pipes) {
                periodicWork = periodicWork || (pipe->type == UsbdPipeTypeIsochronous && !pipe->queue.empty());
            }
        }
    }
    const sim::Time interval = periodicWork && !options_.timingModel ? kFrame : IntervalLength();
    workWaitedAtLastPass_ = options_.timingModel && HasWork();
    if (periodicWork || workWaitedAtLastPass_) {
        const std::uint64_t next = static_cast<std::uint64_t>((now - machine_.BootTime()) / interval) + 1;
        due = std::min(due, machine_.BootTime() + static_cast<sim::Time>(next) * interval);
    }
    if (due == std::numeric_limits<sim::Time>::max()) {
        return;
    }
    LARGE_INTEGER relative;
    relative.QuadPart = -(due - now);
    KeSetTimer(&bus_->frameTimer, relative, &bus_->frameDpc);
}

}  // namespace usbsim::detail
