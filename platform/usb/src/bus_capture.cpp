// The bus capture's records and their text form.
#include "usbsim/bus_capture.h"

#include "kernel/status.h"
#include "usb/hub_ioctl.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <sstream>

namespace usbsim {

namespace {

// Bytes of data shown per line of the trace.
constexpr std::size_t kTraceDataBytes = 32;

const char* RequestName(ULONG ioControlCode)
{
    switch (ioControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        return "SUBMIT_URB";
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
        return "GET_PORT_STATUS";
    case IOCTL_INTERNAL_USB_ENABLE_PORT:
        return "ENABLE_PORT";
    case IOCTL_INTERNAL_USB_RESET_PORT:
        return "RESET_PORT";
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        return "CYCLE_PORT";
    case IOCTL_INTERNAL_USB_GET_HUB_COUNT:
        return "GET_HUB_COUNT";
    case IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO:
        return "GET_ROOTHUB_PDO";
    default:
        return "internal request";
    }
}

void AppendHex(std::ostringstream& text, const std::vector<UCHAR>& bytes)
{
    // Room for one byte's text: a space, two hex digits and the terminator. Each byte of the first
    // kTraceDataBytes bytes prints as " xx". An empty vector writes nothing. A 40-byte vector
    // writes 32 pairs and then " ..." to show that the rest was cut.
    char hex[4];
    for (std::size_t index = 0; index < bytes.size() && index < kTraceDataBytes; ++index) {
        std::snprintf(hex, sizeof(hex), " %02x", bytes[index]);
        text << hex;
    }
    if (bytes.size() > kTraceDataBytes) {
        text << " ...";
    }
}

// Called by Format only for SUBMIT_URB records. Real transfers show their endpoint and direction.
// Among request-only URBs, only abort-pipe and reset-pipe name an endpoint, and they show no
// direction.
void AppendTransfer(std::ostringstream& text, const CaptureRecord& record)
{
    char line[64];
    text << ' ' << UrbFunctionName(record.function);
    if (record.transfer != CaptureTransfer::RequestInfo) {
        std::snprintf(line, sizeof(line), " ep 0x%02x %s", record.endpoint, record.toHost ? "in" : "out");
        text << line;
    } else if (record.function == URB_FUNCTION_ABORT_PIPE || record.function == URB_FUNCTION_RESET_PIPE) {
        std::snprintf(line, sizeof(line), " ep 0x%02x", record.endpoint);
        text << line;
    }
    if (record.setup) {
        // The setup packet is shown as its raw bytes in memory order, through the same hex writer
        // as the data.
        const auto* bytes = reinterpret_cast<const UCHAR*>(&*record.setup);
        text << " setup";
        AppendHex(text, std::vector<UCHAR>(bytes, bytes + sizeof(USB_DEFAULT_PIPE_SETUP_PACKET)));
    }
    if (record.transfer == CaptureTransfer::Isochronous) {
        text << " frame " << record.startFrame << " packets " << record.packets.size();
        // The error count is shown only on completion records.
        if (record.event == CaptureEvent::Complete) {
            text << " errors " << record.errorCount;
        }
    }
    // On a submission this is the requested length. On a completion it is the number of bytes
    // moved, as the capture records set it.
    text << " len " << record.length;
}

}  // namespace

// Functions not listed here print as the generic "URB", so every URB record still gets a label.
const char* UrbFunctionName(USHORT function)
{
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return "SELECT_CONFIGURATION";
    case URB_FUNCTION_SELECT_INTERFACE:
        return "SELECT_INTERFACE";
    case URB_FUNCTION_ABORT_PIPE:
        return "ABORT_PIPE";
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        return "GET_CURRENT_FRAME_NUMBER";
    case URB_FUNCTION_CONTROL_TRANSFER:
        return "CONTROL_TRANSFER";
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return "BULK_OR_INTERRUPT_TRANSFER";
    case URB_FUNCTION_ISOCH_TRANSFER:
        return "ISOCH_TRANSFER";
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return "GET_DESCRIPTOR_FROM_DEVICE";
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        return "GET_DESCRIPTOR_FROM_INTERFACE";
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        return "GET_DESCRIPTOR_FROM_ENDPOINT";
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
        return "GET_STATUS_FROM_DEVICE";
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
        return "GET_STATUS_FROM_INTERFACE";
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
        return "GET_STATUS_FROM_ENDPOINT";
    case URB_FUNCTION_VENDOR_DEVICE:
        return "VENDOR_DEVICE";
    case URB_FUNCTION_VENDOR_INTERFACE:
        return "VENDOR_INTERFACE";
    case URB_FUNCTION_VENDOR_ENDPOINT:
        return "VENDOR_ENDPOINT";
    case URB_FUNCTION_VENDOR_OTHER:
        return "VENDOR_OTHER";
    case URB_FUNCTION_CLASS_DEVICE:
        return "CLASS_DEVICE";
    case URB_FUNCTION_CLASS_INTERFACE:
        return "CLASS_INTERFACE";
    case URB_FUNCTION_CLASS_ENDPOINT:
        return "CLASS_ENDPOINT";
    case URB_FUNCTION_CLASS_OTHER:
        return "CLASS_OTHER";
    case URB_FUNCTION_RESET_PIPE:
        return "RESET_PIPE";
    case URB_FUNCTION_GET_CONFIGURATION:
        return "GET_CONFIGURATION";
    case URB_FUNCTION_GET_INTERFACE:
        return "GET_INTERFACE";
    default:
        return "URB";
    }
}

// Returns copies, in capture order, of the stored URB records with this event and function.
// Records of other internal requests are skipped even if their function field matches. The result
// is empty when records are not being kept, because Add stores nothing then.
std::vector<CaptureRecord> BusCapture::Select(CaptureEvent event, USHORT function) const
{
    std::vector<CaptureRecord> selected;
    for (const CaptureRecord& record : records_) {
        if (record.event == event && record.ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB &&
            record.function == function) {
            selected.push_back(record);
        }
    }
    return selected;
}

std::string BusCapture::Format(const CaptureRecord& record)
{
    std::ostringstream text;
    char head[96];
    // The time is scaled by sim::kMillisecond and printed with three decimals in ten columns, so
    // 2.5 ms prints as "     2.500 ms". The event name is padded to eight columns so that "submit"
    // and "complete" lines line up. snprintf cuts anything beyond the 96-byte buffer.
    std::snprintf(head, sizeof(head), "%10.3f ms bus %u dev %u port %d #%llu %-8s %s",
                  static_cast<double>(record.time) / static_cast<double>(sim::kMillisecond), record.bus, record.device,
                  record.port, static_cast<unsigned long long>(record.requestId),
                  record.event == CaptureEvent::Submit ? "submit" : "complete", RequestName(record.ioControlCode));
    text << head;
    if (record.ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        AppendTransfer(text, record);
    }
    // Only completions carry results. A URB adds its USBD status, every request adds its NT
    // status, and GET_PORT_STATUS also adds the port status it returned.
    if (record.event == CaptureEvent::Complete) {
        if (record.ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
            text << ' ' << UsbdStatusName(record.usbdStatus);
        }
        text << ' ' << NtStatusName(record.status);
        if (record.ioControlCode == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
            text << " port status " << record.portStatus;
        }
    }
    // Data is present on OUT submissions and IN completions, as the host fills it.
    if (!record.data.empty()) {
        text << " data";
        AppendHex(text, record.data);
    }
    return text.str();
}

// Returns one line per stored record, each ending in a newline. The result is an empty string when
// nothing was kept.
std::string BusCapture::Text() const
{
    std::string text;
    for (const CaptureRecord& record : records_) {
        text += Format(record);
        text += '\n';
    }
    return text;
}

BusCapture::WatchId BusCapture::Watch(std::function<void(const CaptureRecord&)> watcher)
{
    // Ids come from a counter that only increases, so each call returns an id not handed out
    // before.
    const WatchId id = nextWatch_++;
    watchers_.emplace_back(id, std::move(watcher));
    return id;
}

void BusCapture::Unwatch(WatchId id)
{
    // Removes the watcher with this id. An id that is unknown or already removed leaves the list
    // unchanged.
    std::erase_if(watchers_, [id](const auto& watcher) { return watcher.first == id; });
}

// Writes the record to the live stream, then passes it to each watcher in the order they
// registered, and stores it last. The record is moved into storage only after the watchers have
// seen it, because moving earlier would hand them an emptied record.
void BusCapture::Add(CaptureRecord record)
{
    if (live_ != nullptr) {
        *live_ << Format(record) << '\n';
    }
    for (const auto& [id, watcher] : watchers_) {
        watcher(record);
    }
    if (keep_) {
        records_.push_back(std::move(record));
    }
}

void BusCapture::CountSubmission(int port, UCHAR endpoint, ULONG length)
{
    // Tallies are keyed by port and endpoint, and operator[] creates a zeroed tally the first time
    // a pair is seen. The count grows with every call, and largestLength keeps the largest
    // requested length.
    EndpointTally& tally = tallies_[{port, endpoint}];
    ++tally.urbs;
    tally.largestLength = std::max(tally.largestLength, length);
}

EndpointTally BusCapture::Tally(int port, UCHAR endpoint) const
{
    auto found = tallies_.find({port, endpoint});
    // An unseen pair returns a default tally without adding an entry to the map.
    return found != tallies_.end() ? found->second : EndpointTally{};
}

}  // namespace usbsim
