/*
 * Makes one synchronous ReadFile or WriteFile of kIsochronousProbePackets packets on each
 * isochronous pipe, then fills in packet statuses the application never sees from the bus capture.
 * RunOne registers a capture watch around the call to catch the URB's completion record and
 * removes it before returning; the formatters turn each result into text or JSON.
 */
#include "isochronous_probe.h"

#include "usb/descriptors.h"
#include "usb/usbd_status.h"
#include "win32/windows.h"

#include <optional>

namespace vcomsim {
namespace {

IsochronousResult RunOne(const std::string& interfacePath, const PipeView& pipe, int port,
                         usbsim::BusCapture& capture)
{
    // On an open failure the result keeps only the pipe, endpoint and error, with no packets.
    IsochronousResult result;
    result.pipe = pipe.name;
    result.endpoint = pipe.info.EndpointAddress;
    HANDLE handle = win32::CreateFile(interfacePath + pipe.name, win32::GENERIC_READ | win32::GENERIC_WRITE, 0,
                                      nullptr, win32::OPEN_EXISTING, 0, nullptr);
    if (handle == win32::INVALID_HANDLE_VALUE) {
        result.error = "opening " + pipe.name + " failed: Win32 error " + std::to_string(win32::GetLastError());
        return result;
    }
    // One full packet each, for example 192 bytes × 4 = 768.
    std::vector<UCHAR> buffer(static_cast<std::size_t>(pipe.info.MaximumPacketSize) * kIsochronousProbePackets);
    const bool in = USB_ENDPOINT_DIRECTION_IN(pipe.info.EndpointAddress);
    // Counted, so that an OUT packet is told from its neighbours in a capture.
    for (std::size_t index = 0; !in && index < buffer.size(); ++index) {
        // The count wraps every 256 bytes.
        buffer[index] = static_cast<UCHAR>(index);
    }
    // The bus keeps no records unless asked; the completion of the transfer's
    // URB, the last on the endpoint since transfers here run one at a time,
    // is taken as it passes.
    std::optional<usbsim::CaptureRecord> completion;
    const usbsim::BusCapture::WatchId watch = capture.Watch([&](const usbsim::CaptureRecord& record) {
        // Later matches overwrite earlier ones, so the last completion on this endpoint is the one
        // kept.
        if (record.port == port && record.endpoint == result.endpoint &&
            record.transfer == usbsim::CaptureTransfer::Isochronous &&
            record.event == usbsim::CaptureEvent::Complete) {
            completion = record;
        }
    });
    win32::DWORD moved = 0;
    const win32::DWORD size = static_cast<win32::DWORD>(buffer.size());
    // No OVERLAPPED, so the call returns only once the transfer is done and its completion record
    // has passed the watch.
    result.completed = in ? win32::ReadFile(handle, buffer.data(), size, &moved, nullptr)
                          : win32::WriteFile(handle, buffer.data(), size, &moved, nullptr);
    if (!result.completed) {
        result.error = std::string(in ? "ReadFile" : "WriteFile") + " on " + pipe.name +
                       " failed: Win32 error " + std::to_string(win32::GetLastError());
    }
    win32::CloseHandle(handle);
    // The callback captures locals by reference, so it is removed before they go out of scope.
    capture.Unwatch(watch);
    // With no completion seen, the frame, error count and packets stay zero and empty.
    if (completion) {
        result.startFrame = completion->startFrame;
        result.errorCount = completion->errorCount;
        result.packets = completion->packets;
    }
    return result;
}

}  // namespace

std::vector<IsochronousResult> RunIsochronousTransfers(const std::string& interfacePath, const DeviceView& view,
                                                       int port, usbsim::BusCapture& capture)
{
    std::vector<IsochronousResult> results;
    for (const PipeView& pipe : view.pipes) {
        // A zero packet size would make an empty buffer, so such pipes are skipped.
        if (pipe.info.PipeType == UsbdPipeTypeIsochronous && pipe.info.MaximumPacketSize != 0) {
            results.push_back(RunOne(interfacePath, pipe, port, capture));
        }
    }
    return results;
}

std::string FormatIsochronous(const IsochronousResult& result)
{
    const bool in = USB_ENDPOINT_DIRECTION_IN(result.endpoint);
    std::string text = "  isochronous: " + result.pipe + (in ? " IN" : " OUT") + ", " +
                       std::to_string(result.packets.size()) + " packets from frame " +
                       std::to_string(result.startFrame) + ", " + std::to_string(result.errorCount) +
                       " in error:";
    for (const USBD_ISO_PACKET_DESCRIPTOR& packet : result.packets) {
        text += "\n    offset " + std::to_string(packet.Offset) + " length " + std::to_string(packet.Length) + " " +
                UsbdStatusName(packet.Status);
    }
    text += "\n";
    // The failure note follows the packet list, which is empty when the bus saw no completion.
    if (!result.completed) {
        text += "  ** isochronous transfer failed: " + result.error + "\n";
    }
    return text;
}

JsonValue IsochronousJson(const IsochronousResult& result)
{
    JsonValue packets = JsonValue::array();
    for (const USBD_ISO_PACKET_DESCRIPTOR& packet : result.packets) {
        packets.push_back(
            {{"offset", packet.Offset}, {"length", packet.Length}, {"status", UsbdStatusName(packet.Status)}});
    }
    JsonValue entry{{"pipe", result.pipe},
                    {"endpoint", result.endpoint},
                    {"direction", USB_ENDPOINT_DIRECTION_IN(result.endpoint) ? "in" : "out"},
                    {"completed", result.completed},
                    {"startFrame", result.startFrame},
                    {"errorCount", result.errorCount},
                    {"packets", packets}};
    // The key is present only for a failed transfer.
    if (!result.completed) {
        entry["error"] = result.error;
    }
    return entry;
}

}  // namespace vcomsim
