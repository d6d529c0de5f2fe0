// The bus capture of a host controller: every URB submitted to and completed
// by its hub PDOs, every other internal hub request (port status, enable,
// reset, cycle), and the descriptor requests of each device's enumeration,
// with the virtual time they happened at.
//
// Tests query the records; people read the text trace; Wireshark reads the
// pcap export (link type 249, USBPcap), which starts with each device's
// enumeration so that the dissector can decode what follows.
#pragma once

#include "kernel/basetypes.h"
#include "sim/machine.h"
#include "usb/descriptors.h"
#include "usb/urb.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace usbsim {

enum class CaptureEvent { Submit, Complete };

// USBPcap's transfer types, by their values in the pcap header.
enum class CaptureTransfer : UCHAR {
    Isochronous = 0,
    Interrupt = 1,
    Control = 2,
    Bulk = 3,
    RequestInfo = 0xFE,  // an internal request that carries no URB transfer
};

struct CaptureRecord {
    sim::Time time = 0;  // since boot
    CaptureEvent event = CaptureEvent::Submit;
    std::uint64_t requestId = 0;  // the IRP's serial; 0 for the hub's own enumeration
    USHORT bus = 0;               // the host controller, from 1
    USHORT device = 0;            // the device's address
    int port = 0;
    ULONG ioControlCode = 0;  // IOCTL_INTERNAL_USB_*
    USHORT function = 0;      // URB function, for IOCTL_INTERNAL_USB_SUBMIT_URB
    CaptureTransfer transfer = CaptureTransfer::RequestInfo;
    UCHAR endpoint = 0;      // address with the direction bit
    bool toHost = false;     // the data stage goes device to host
    std::optional<USB_DEFAULT_PIPE_SETUP_PACKET> setup;
    ULONG length = 0;         // TransferBufferLength: asked for at submission, moved at completion
    std::vector<UCHAR> data;  // OUT data at submission, IN data at completion
    USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
    NTSTATUS status = 0;  // the request's status at completion
    ULONG portStatus = 0;  // the answer of IOCTL_INTERNAL_USB_GET_PORT_STATUS
    // Isochronous transfers.
    ULONG startFrame = 0;
    ULONG errorCount = 0;
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;
};

class BusCapture {
public:
    const std::vector<CaptureRecord>& Records() const { return records_; }
    void Clear() { records_.clear(); }
    // Records of one kind, for assertions.
    std::vector<CaptureRecord> Select(CaptureEvent event, USHORT function) const;

    // One line per record.
    std::string Text() const;
    static std::string Format(const CaptureRecord& record);
    // Every record is also printed here as it is made, while set.
    void TraceTo(std::ostream* stream) { live_ = stream; }
    // Every record is also handed here as it is made, while set (a tracer
    // that formats or filters them itself).
    void Watch(std::function<void(const CaptureRecord&)> watcher) { watcher_ = std::move(watcher); }

    // The capture as a pcap file (link type 249, USBPcap).
    std::vector<UCHAR> PcapBytes() const;
    bool WritePcap(const std::string& path) const;

    // The host controller adds records.
    void Add(CaptureRecord record);

private:
    std::vector<CaptureRecord> records_;
    std::ostream* live_ = nullptr;
    std::function<void(const CaptureRecord&)> watcher_;
};

const char* UrbFunctionName(USHORT function);

}  // namespace usbsim
