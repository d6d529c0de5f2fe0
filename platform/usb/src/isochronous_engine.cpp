// Isochronous transfers: placed in frames when submitted (as soon as possible
// after the pipe's last transfer, or at the frame the driver asks for), one
// packet per frame at full speed and eight per frame (one per micro-frame) at
// high speed, moved when their frame comes, and completed at the end of their
// last frame. Isochronous packets carry no handshake: a packet that goes
// wrong is counted in ErrorCount, and the pipe never halts.
#include "hc_state.h"

#include <algorithm>
#include <cstring>

namespace usbsim::detail {

namespace {

ULONG PacketsPerFrame(BusSpeed speed)
{
    return speed == BusSpeed::High ? 8 : 1;
}

// Bytes that packet `index` may carry: up to the next packet's offset, or to
// the end of the buffer for the last one.
ULONG PacketRoom(const _URB_ISOCH_TRANSFER& iso, ULONG length, ULONG index)
{
    const ULONG end = index + 1 < iso.NumberOfPackets ? iso.IsoPacket[index + 1].Offset : length;
    return end - iso.IsoPacket[index].Offset;
}

void MovePacket(Transfer& transfer, Pipe& pipe, ULONG index, ULONG frame)
{
    _URB_ISOCH_TRANSFER& iso = transfer.urb->UrbIsochronousTransfer;
    USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[index];
    const ULONG room = PacketRoom(iso, transfer.length, index);
    UCHAR* at = transfer.buffer + packet.Offset;
    DeviceModel& model = *transfer.device->model;
    if (!transfer.device->enabled || !model.Answers(transfer.deviceAddress)) {
        packet.Length = 0;
        packet.Status = USBD_STATUS_DEV_NOT_RESPONDING;
        ++iso.ErrorCount;
        return;
    }
    if (!transfer.in) {
        model.IsochronousOut(pipe.Address(), frame, std::span<const UCHAR>(at, room));
        packet.Status = USBD_STATUS_SUCCESS;
        transfer.done += room;
        return;
    }
    const std::vector<UCHAR> data = model.IsochronousIn(pipe.Address(), frame, pipe.MaxPacket());
    const ULONG size = static_cast<ULONG>(std::min<std::size_t>(data.size(), room));
    if (size != 0) {
        std::memcpy(at, data.data(), size);
    }
    packet.Length = size;
    packet.Status = data.size() > room ? USBD_STATUS_DATA_OVERRUN : USBD_STATUS_SUCCESS;
    if (data.size() > room) {
        ++iso.ErrorCount;
    }
    transfer.done += size;
}

}  // namespace

// With the bus lock held, before the transfer joins its pipe's queue.
Outcome HostControllerState::ScheduleIsochronous(Transfer& transfer)
{
    _URB_ISOCH_TRANSFER& iso = transfer.urb->UrbIsochronousTransfer;
    Pipe& pipe = *transfer.pipe;
    const ULONG current = CurrentFrame();
    const ULONG perFrame = PacketsPerFrame(options_.speed);
    const ULONG frames = (iso.NumberOfPackets + perFrame - 1) / perFrame;
    ULONG start = iso.StartFrame;
    if ((iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) != 0) {
        start = std::max(pipe.nextIsochronousFrame, current + 1);
    } else if (start < current || start - current > kIsochronousScheduleFrames) {
        return OutcomeOf(USBD_STATUS_BAD_START_FRAME);
    }
    iso.StartFrame = start;
    iso.ErrorCount = 0;
    transfer.startFrame = start;
    pipe.nextIsochronousFrame = start + frames;
    return OutcomeOf(USBD_STATUS_SUCCESS);
}

void HostControllerState::ServiceIsochronous(Pipe& pipe)
{
    const ULONG current = CurrentFrame();
    const ULONG perFrame = PacketsPerFrame(options_.speed);
    const std::vector<Transfer*> scheduled(pipe.queue.begin(), pipe.queue.end());
    for (Transfer* transfer : scheduled) {
        if (transfer->device->Suspended()) {
            Finish(*transfer, USBD_STATUS_REQUEST_FAILED);
            continue;
        }
        _URB_ISOCH_TRANSFER& iso = transfer->urb->UrbIsochronousTransfer;
        while (transfer->packetsDone < iso.NumberOfPackets) {
            const ULONG frame = transfer->startFrame + transfer->packetsDone / perFrame;
            if (frame > current) {
                break;
            }
            MovePacket(*transfer, pipe, transfer->packetsDone, frame);
            ++transfer->packetsDone;
        }
        const ULONG endFrame = transfer->startFrame + (iso.NumberOfPackets + perFrame - 1) / perFrame;
        if (transfer->packetsDone == iso.NumberOfPackets && current >= endFrame) {
            const bool allFailed = iso.ErrorCount == iso.NumberOfPackets;
            Finish(*transfer, allFailed ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS);
        }
    }
}

}  // namespace usbsim::detail
