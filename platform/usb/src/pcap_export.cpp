// The bus capture as a pcap file with link type 249 (USBPcap): each packet
// starts with USBPcap's pseudo-header, which we write ourselves:
//
//   offset  size  field
//        0     2  headerLen    bytes of the pseudo-header, data excluded
//        2     8  irpId        the request
//       10     4  status       USBD_STATUS
//       14     2  function     URB function (0xFFFF for a port request)
//       16     1  info         bit 0: the request travels from PDO to FDO (completion)
//       17     2  bus
//       19     2  device       address
//       21     1  endpoint     address with the direction bit
//       22     1  transfer     0 isochronous, 1 interrupt, 2 control, 3 bulk, 0xFE request info
//       23     4  dataLength   bytes after the pseudo-header
//
// A control transfer adds a stage byte (0 setup, 1 data, 2 status,
// 3 complete): its submission is a setup packet carrying the 8 setup bytes,
// followed by a data packet for host-to-device data; its completion is a
// complete packet carrying device-to-host data. An isochronous transfer adds
// its start frame, packet count, error count and 12 bytes per packet
// (offset, length, status). All fields are little-endian.
#include "usbsim/bus_capture.h"

#include "usb/hub_ioctl.h"

#include <cstdio>
#include <memory>

namespace usbsim {

namespace {

constexpr ULONG kPcapMagic = 0xA1B2C3D4;
constexpr ULONG kLinkTypeUsbPcap = 249;
constexpr ULONG kSnapLength = 0x40000;
constexpr USHORT kBaseHeaderLength = 27;
constexpr UCHAR kInfoPdoToFdo = 0x01;
constexpr UCHAR kStageSetup = 0;
constexpr UCHAR kStageData = 1;
constexpr UCHAR kStageComplete = 3;
// The function field of a request that carries no URB: no URB function has it.
constexpr USHORT kNoUrbFunction = 0xFFFF;

class ByteWriter {
public:
    explicit ByteWriter(std::vector<UCHAR>& out) : out_(out) {}
    void U8(UCHAR value) { out_.push_back(value); }
    void U16(USHORT value)
    {
        U8(static_cast<UCHAR>(value));
        U8(static_cast<UCHAR>(value >> 8));
    }
    void U32(ULONG value)
    {
        U16(static_cast<USHORT>(value));
        U16(static_cast<USHORT>(value >> 16));
    }
    void U64(std::uint64_t value)
    {
        U32(static_cast<ULONG>(value));
        U32(static_cast<ULONG>(value >> 32));
    }
    void Bytes(const UCHAR* data, std::size_t length) { out_.insert(out_.end(), data, data + length); }

private:
    std::vector<UCHAR>& out_;
};

struct Packet {
    UCHAR info = 0;
    std::vector<UCHAR> extraHeader;  // stage byte, or the isochronous header
    std::vector<UCHAR> data;
};

void WriteGlobalHeader(ByteWriter& out)
{
    out.U32(kPcapMagic);
    out.U16(2);  // version 2.4
    out.U16(4);
    out.U32(0);  // GMT offset
    out.U32(0);  // timestamp accuracy
    out.U32(kSnapLength);
    out.U32(kLinkTypeUsbPcap);
}

void WritePacket(ByteWriter& out, const CaptureRecord& record, const Packet& packet)
{
    const USHORT headerLength = static_cast<USHORT>(kBaseHeaderLength + packet.extraHeader.size());
    const ULONG captured = static_cast<ULONG>(headerLength + packet.data.size());
    const std::int64_t microseconds = record.time / 10;
    out.U32(static_cast<ULONG>(microseconds / 1'000'000));
    out.U32(static_cast<ULONG>(microseconds % 1'000'000));
    out.U32(captured);
    out.U32(captured);

    out.U16(headerLength);
    out.U64(record.requestId);
    out.U32(record.event == CaptureEvent::Complete ? static_cast<ULONG>(record.usbdStatus) : 0);
    out.U16(record.ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB ? record.function : kNoUrbFunction);
    out.U8(packet.info);
    out.U16(record.bus);
    out.U16(record.device);
    out.U8(record.endpoint);
    out.U8(static_cast<UCHAR>(record.transfer));
    out.U32(static_cast<ULONG>(packet.data.size()));
    out.Bytes(packet.extraHeader.data(), packet.extraHeader.size());
    out.Bytes(packet.data.data(), packet.data.size());
}

std::vector<UCHAR> IsochronousHeader(const CaptureRecord& record)
{
    std::vector<UCHAR> header;
    ByteWriter out(header);
    out.U32(record.startFrame);
    out.U32(static_cast<ULONG>(record.packets.size()));
    out.U32(record.errorCount);
    for (const USBD_ISO_PACKET_DESCRIPTOR& packet : record.packets) {
        out.U32(packet.Offset);
        out.U32(packet.Length);
        out.U32(static_cast<ULONG>(packet.Status));
    }
    return header;
}

// The pcap packets of one record.
std::vector<Packet> PacketsOf(const CaptureRecord& record)
{
    const UCHAR info = record.event == CaptureEvent::Complete ? kInfoPdoToFdo : 0;
    if (record.transfer == CaptureTransfer::Control) {
        if (record.event == CaptureEvent::Complete) {
            return {Packet{info, {kStageComplete}, record.toHost ? record.data : std::vector<UCHAR>()}};
        }
        std::vector<Packet> packets;
        USB_DEFAULT_PIPE_SETUP_PACKET setup = record.setup.value_or(USB_DEFAULT_PIPE_SETUP_PACKET{});
        const auto* bytes = reinterpret_cast<const UCHAR*>(&setup);
        packets.push_back(Packet{info, {kStageSetup}, std::vector<UCHAR>(bytes, bytes + sizeof(setup))});
        if (!record.toHost && !record.data.empty()) {
            packets.push_back(Packet{info, {kStageData}, record.data});
        }
        return packets;
    }
    if (record.transfer == CaptureTransfer::Isochronous) {
        return {Packet{info, IsochronousHeader(record), record.data}};
    }
    return {Packet{info, {}, record.data}};
}

}  // namespace

void BusCapture::AppendPcapHeader(std::vector<UCHAR>& bytes)
{
    ByteWriter out(bytes);
    WriteGlobalHeader(out);
}

void BusCapture::AppendPcapPackets(std::vector<UCHAR>& bytes, const CaptureRecord& record)
{
    ByteWriter out(bytes);
    for (const Packet& packet : PacketsOf(record)) {
        WritePacket(out, record, packet);
    }
}

std::vector<UCHAR> BusCapture::PcapBytes() const
{
    std::vector<UCHAR> bytes;
    AppendPcapHeader(bytes);
    for (const CaptureRecord& record : records_) {
        AppendPcapPackets(bytes, record);
    }
    return bytes;
}

bool BusCapture::WritePcap(const std::string& path) const
{
    const std::vector<UCHAR> bytes = PcapBytes();
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file) {
        return false;
    }
    return std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
}

}  // namespace usbsim
