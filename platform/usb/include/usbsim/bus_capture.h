// The bus capture of a host controller: every URB submitted to and completed
// by its hub PDOs, every other internal hub request (port status, enable,
// reset, cycle), and the control requests the hub sends itself (each
// device's enumeration at address 0 and then at its own address, the
// restore after a port reset), with the virtual time they happened at.
//
// Tests query the records; people read the text trace; Wireshark reads the
// pcap export (link type 249, USBPcap), which starts with each device's
// enumeration so that the dissector can decode what follows.
//
// Records are made only while something asked for them: kept for reading
// back (KeepRecords), printed (TraceTo) or handed to watchers (Watch). A run
// that asks for none makes none, so a long transfer neither pays for copying
// its data into records nor holds them.
#pragma once

#include "kernel/basetypes.h"
#include "sim/machine.h"
#include "usb/descriptors.h"
#include "usb/urb.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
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
    std::uint64_t requestId = 0;  // the IRP's serial; 0 for the hub's own requests
    USHORT bus = 0;               // the host controller, from 1
    USHORT device = 0;            // the device's address
    int port = 0;
    ULONG ioControlCode = 0;  // IOCTL_INTERNAL_USB_*
    USHORT function = 0;      // URB function, for IOCTL_INTERNAL_USB_SUBMIT_URB
    USHORT urbLength = 0;     // the URB header's Length, as the driver set it
    ULONG transferFlags = 0;  // as the driver set them; 0 for a function without them
    CaptureTransfer transfer = CaptureTransfer::RequestInfo;
    // Address with the direction bit: the pipe's for a transfer, a pipe
    // reset or an abort (also once the device has gone), 0x00 or 0x80 for
    // the default pipe.
    UCHAR endpoint = 0;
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

// The bulk and interrupt URBs submitted to one endpoint.
struct EndpointTally {
    std::uint64_t urbs = 0;
    ULONG largestLength = 0;  // TransferBufferLength
};

class BusCapture {
public:
    // Keeps the records from now on for Records(), Select(), Text() and the
    // pcap export; off, records already kept stay.
    void KeepRecords(bool keep) { keep_ = keep; }
    // Whether a record made now would go anywhere: the host controller
    // makes none otherwise.
    bool Wanted() const { return keep_ || live_ != nullptr || !watchers_.empty(); }

    const std::vector<CaptureRecord>& Records() const { return records_; }
    void Clear() { records_.clear(); }
    // Records of one kind, for assertions.
    std::vector<CaptureRecord> Select(CaptureEvent event, USHORT function) const;

    // One line per record.
    std::string Text() const;
    static std::string Format(const CaptureRecord& record);
    // Every record is also printed here as it is made, while set.
    void TraceTo(std::ostream* stream) { live_ = stream; }
    // Every record is also handed to each watcher as it is made, until
    // unwatched (a tracer that formats or filters them itself, a pcap file
    // written as the run goes).
    using WatchId = std::uint64_t;
    WatchId Watch(std::function<void(const CaptureRecord&)> watcher);
    void Unwatch(WatchId id);

    // The kept records as a pcap file (link type 249, USBPcap).
    std::vector<UCHAR> PcapBytes() const;
    bool WritePcap(const std::string& path) const;
    // The same file piece by piece, for writing it as records are made: the
    // file header once, then each record's packets.
    static void AppendPcapHeader(std::vector<UCHAR>& out);
    static void AppendPcapPackets(std::vector<UCHAR>& out, const CaptureRecord& record);

    // The host controller adds records.
    void Add(CaptureRecord record);

    // Counted whether or not records are made, since a counter costs nothing
    // beside a record: a tool can say what crossed the bus without keeping it.
    void CountSubmission(int port, UCHAR endpoint, ULONG length);
    // Since the host controller started.
    EndpointTally Tally(int port, UCHAR endpoint) const;

private:
    bool keep_ = false;
    std::vector<CaptureRecord> records_;
    std::ostream* live_ = nullptr;
    std::vector<std::pair<WatchId, std::function<void(const CaptureRecord&)>>> watchers_;
    WatchId nextWatch_ = 1;
    std::map<std::pair<int, UCHAR>, EndpointTally> tallies_;
};

const char* UrbFunctionName(USHORT function);

}  // namespace usbsim
