/*
 * Collects what a zevusb device interface reports and formats it as text: its configuration
 * descriptor set and the information for each of its pipes. QueryDevice first opens the interface
 * for the configuration IOCTL, then probes pipe names in order, asking each pipe for its
 * information and packet size. Each failure is stored as a message in DeviceView::errors and does
 * not stop the query. FormatDeviceView decodes the set and builds a table of the pipes. For each
 * pipe, SettledSegmentSize derives a segment size from the device's registry values, and the
 * collected errors are listed last.
 */
#include "device_listing.h"

#include "descriptor_listing.h"
#include "device_setup.h"

#include "usb/descriptors.h"
#include "win32/windows.h"
#include "zevusb_ioctl.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

namespace vcomsim {
namespace {

// Pipe names are two hexadecimal digits, so there are at most 256 pipes.
constexpr int kMaximumPipes = 256;
// wTotalLength is 16 bits: no set is larger.
constexpr win32::DWORD kLargestDescriptorSet = 0xFFFF;

HANDLE Open(const std::string& path)
{
    // Opens read/write with share mode 0, and only a path that already exists.
    return win32::CreateFile(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr, win32::OPEN_EXISTING, 0,
                             nullptr);
}

std::string Failure(const char* what, const std::string& where)
{
    char text[160];
    // GetLastError is read here, so Failure must be called straight after the failing call, before
    // any other Win32 call.
    std::snprintf(text, sizeof(text), "%s on %s failed: Win32 error %lu", what, where.c_str(),
                  static_cast<unsigned long>(win32::GetLastError()));
    return text;
}

void QueryConfiguration(const std::string& interfacePath, DeviceView& view)
{
    HANDLE device = Open(interfacePath);
    if (device == win32::INVALID_HANDLE_VALUE) {
        view.errors.push_back(Failure("opening the device", "the interface"));
        return;
    }
    // 0xFFFF bytes hold any set that wTotalLength can describe; the buffer is then cut down to the
    // count returned.
    std::vector<UCHAR> buffer(kLargestDescriptorSet);
    win32::DWORD returned = 0;
    if (win32::DeviceIoControl(device, IOCTL_ZEVUSB_GET_CONFIG_DESCRIPTOR, nullptr, 0, buffer.data(),
                               static_cast<win32::DWORD>(buffer.size()), &returned, nullptr)) {
        buffer.resize(std::min<std::size_t>(returned, buffer.size()));
        view.configuration = std::move(buffer);
    } else {
        view.errors.push_back(Failure("IOCTL_ZEVUSB_GET_CONFIG_DESCRIPTOR", "the device"));
    }
    win32::CloseHandle(device);
}

// Opens "\PIPE00", "\PIPE01", ... until a name selects no pipe.
void QueryPipes(const std::string& interfacePath, DeviceView& view)
{
    for (int index = 0; index < kMaximumPipes; ++index) {
        char name[16];
        // Uppercase hex with two digits: index 10 gives "\PIPE0A".
        std::snprintf(name, sizeof(name), "\\PIPE%02X", index);
        HANDLE pipe = Open(interfacePath + name);
        // The first name that fails to open ends the scan, so a gap in the numbering hides every
        // pipe after it.
        if (pipe == win32::INVALID_HANDLE_VALUE) {
            return;
        }
        PipeView entry;
        entry.name = name;
        win32::DWORD returned = 0;
        // The information counts only if the full structure came back.
        const bool informed = win32::DeviceIoControl(pipe, IOCTL_ZEVUSB_GET_PIPE_INFO, nullptr, 0, &entry.info,
                                                     sizeof(entry.info), &returned, nullptr) &&
                              returned == sizeof(entry.info);
        if (!informed) {
            view.errors.push_back(Failure("IOCTL_ZEVUSB_GET_PIPE_INFO", name));
        }
        if (!win32::DeviceIoControl(pipe, IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE, nullptr, 0, &entry.maxPacketSize,
                                    sizeof(entry.maxPacketSize), &returned, nullptr)) {
            view.errors.push_back(Failure("IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE", name));
        } else if (informed && entry.maxPacketSize != entry.info.MaximumPacketSize) {
            view.errors.push_back(std::string(name) + ": IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE says " +
                                  std::to_string(entry.maxPacketSize) + ", the pipe information " +
                                  std::to_string(entry.info.MaximumPacketSize));
        }
        win32::CloseHandle(pipe);
        // The pipe is listed even when its IOCTLs failed; its problems appear among the errors.
        view.pipes.push_back(entry);
    }
}

// The first four bytes of the value, as zevusbdv reads every value it wants
// as a number; nothing when the device has no such value.
std::optional<ULONG> RegistryDword(const DeviceConfig& device, const std::string& name)
{
    for (const RegistryValueConfig& value : device.registry) {
        // Names are compared without regard to case.
        if (value.name.size() == name.size() &&
            std::equal(name.begin(), name.end(), value.name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            std::vector<UCHAR> data = RegistryData(value);
            // Data shorter than four bytes is zero-padded, and longer data contributes only its
            // first four bytes, copied in host byte order.
            data.resize(std::max<std::size_t>(data.size(), sizeof(ULONG)));
            ULONG number = 0;
            std::memcpy(&number, data.data(), sizeof(number));
            return number;
        }
    }
    return std::nullopt;
}

}  // namespace

const char* PipeTypeName(USBD_PIPE_TYPE type)
{
    switch (type) {
    case UsbdPipeTypeControl:
        return "control";
    case UsbdPipeTypeIsochronous:
        return "isochronous";
    case UsbdPipeTypeBulk:
        return "bulk";
    default:
        return "interrupt";
    }
}

DeviceView QueryDevice(const std::string& interfacePath)
{
    DeviceView view;
    QueryConfiguration(interfacePath, view);
    QueryPipes(interfacePath, view);
    return view;
}

ULONG SettledSegmentSize(const USBD_PIPE_INFORMATION& pipe, const DeviceConfig& device)
{
    const ULONGLONG packet = pipe.MaximumPacketSize;
    const ULONG transfer = pipe.MaximumTransferSize;
    const bool segmented = pipe.PipeType == UsbdPipeTypeBulk || pipe.PipeType == UsbdPipeTypeInterrupt;
    // Only bulk and interrupt pipes with a nonzero packet and transfer size get a segment; a 0
    // result is shown as "-".
    if (!segmented || packet == 0 || transfer == 0) {
        return 0;
    }
    // For example, endpoint address 0x81 looks up "EP1_SegmentSize".
    const std::string name = "EP" + std::to_string(pipe.EndpointAddress & USB_ENDPOINT_ADDRESS_MASK) + "_SegmentSize";
    const ULONG value = RegistryDword(device, name).value_or(
        USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress) ? pipe.MaximumPacketSize : transfer);
    // The value is rounded up to whole packets and capped at the transfer size; 0 means one
    // packet. With packet 64, a value of 100 gives 128. The sum is computed in 64 bits, so it
    // cannot overflow.
    const ULONGLONG segment = value == 0 ? packet : (value + packet - 1) / packet * packet;
    return static_cast<ULONG>(std::min<ULONGLONG>(segment, transfer));
}

std::string FormatDeviceView(const DeviceView& view, const DeviceConfig& device)
{
    std::string text;
    // The section is skipped when the configuration IOCTL failed or returned no bytes.
    if (!view.configuration.empty()) {
        text += "  configuration descriptor set (IOCTL_ZEVUSB_GET_CONFIG_DESCRIPTOR, " +
                std::to_string(view.configuration.size()) + " bytes):\n";
        text += DecodeConfigurationDescriptor(view.configuration, 4);
    }
    text += "  pipes (IOCTL_ZEVUSB_GET_PIPE_INFO; segment size from the registry values):\n";
    text += "    name     endpoint   type         packet  transfer  segment  interval\n";
    for (const PipeView& pipe : view.pipes) {
        const USBD_PIPE_INFORMATION& info = pipe.info;
        const ULONG segment = SettledSegmentSize(info, device);
        char line[128];
        // The temporary string from to_string lasts until the end of this full expression, so its
        // c_str stays valid inside snprintf.
        std::snprintf(line, sizeof(line), "    %-8s 0x%02X %-4s  %-11s %7u %9lu %8s %9u\n", pipe.name.c_str(),
                      info.EndpointAddress, USB_ENDPOINT_DIRECTION_IN(info.EndpointAddress) ? "IN" : "OUT",
                      PipeTypeName(info.PipeType), info.MaximumPacketSize,
                      static_cast<unsigned long>(info.MaximumTransferSize),
                      segment == 0 ? "-" : std::to_string(segment).c_str(), info.Interval);
        text += line;
    }
    for (const std::string& error : view.errors) {
        text += "  ** " + error + "\n";
    }
    return text;
}

}  // namespace vcomsim
