// `vcomsim probe`: the devices plugged as configured; for each one the
// configuration descriptor set and the pipe table as an application reads
// them from the driver, and for each loopback device a transfer through its
// bulk pipes, timed on the simulation's clock. A device with the port driver
// shows its COM port instead, and loops data through it with the serial API
// when a loopback plug is on its connector.
#include "probe_command.h"

#include "com_port_listing.h"
#include "descriptor_listing.h"
#include "device_listing.h"
#include "exit_codes.h"
#include "isochronous_probe.h"
#include "report_json.h"
#include "transfer_progress.h"

#include "usb/descriptors.h"

#include <cstdio>

namespace vcomsim {
namespace {

// The completion of the hub's last whole read of the device descriptor: at
// the address it gave the device, after the first read at address 0.
const usbsim::CaptureRecord* EnumerationRead(const usbsim::BusCapture& capture, int port)
{
    const usbsim::CaptureRecord* last = nullptr;
    for (const usbsim::CaptureRecord& record : capture.Records()) {
        const bool deviceDescriptor = record.setup && record.setup->bRequest == USB_REQUEST_GET_DESCRIPTOR &&
                                      (record.setup->wValue >> 8) == USB_DEVICE_DESCRIPTOR_TYPE;
        if (record.port == port && record.requestId == 0 && record.event == usbsim::CaptureEvent::Complete &&
            deviceDescriptor && record.data.size() >= sizeof(USB_DEVICE_DESCRIPTOR)) {
            last = &record;
        }
    }
    return last;
}

// The device descriptor as the hub read it, with the bus and address,
// `lsusb -v` style.
std::string EnumeratedDeviceDescriptor(const usbsim::BusCapture& capture, int port)
{
    if (const usbsim::CaptureRecord* record = EnumerationRead(capture, port)) {
        return DecodeDeviceDescriptor(record->data, record->bus, record->device, 2);
    }
    return "  (no device descriptor read at enumeration in the bus capture)\n";
}

void ReportTransfer(Session& session, const PluggedDevice& device, const TransferResult& result)
{
    if (session.Text()) {
        std::fputs(FormatTransfer(result, session.Options().machine.realTime).c_str(), stdout);
    } else {
        session.DeviceJson(device)["loopback"] = TransferJson(result);
    }
    if (!result.ok) {
        session.Fail(*device.config, "loopback transfer: " + result.error);
    }
}

// With the port driver on top, every open of the device's stack reaches the
// port: an application sees a COM port, not zevusbdv's pipes.
void ProbeComPort(Session& session, const PluggedDevice& device, const TransferSettings& transfer)
{
    const DeviceConfig& config = *device.config;
    const ComPortView view = QueryComPort(device);
    if (session.Text()) {
        std::printf("\n%s on port %d:\n", config.name.c_str(), config.port);
        std::fputs(FormatComPort(view).c_str(), stdout);
    } else {
        session.DeviceJson(device)["comPort"] = ComPortJson(view);
    }
    if (!view.errors.empty()) {
        session.Fail(config, view.errors.front());
        return;
    }
    if (config.model != DeviceModelKind::Converter || config.converter.farEnd != FarEndKind::LoopbackPlug) {
        if (session.Text()) {
            std::printf("  (no loopback transfer: the port has no loopback plug)\n");
        }
        return;
    }
    ReportTransfer(session, device, RunComPortLoop(view.dosName, config.port, transfer, session.Host().Capture()));
}

// What the application and the bus saw of the device: the descriptors, the
// pipe table.
DeviceView ReportDeviceView(Session& session, const PluggedDevice& device, const std::string& path)
{
    const DeviceConfig& config = *device.config;
    const DeviceView view = QueryDevice(path);
    if (session.Text()) {
        std::printf("\n%s on port %d, %s:\n", config.name.c_str(), config.port, path.c_str());
        std::fputs(EnumeratedDeviceDescriptor(session.Host().Capture(), config.port).c_str(), stdout);
        std::fputs(FormatDeviceView(view, config).c_str(), stdout);
    } else {
        JsonValue& entry = session.DeviceJson(device);
        const usbsim::CaptureRecord* read = EnumerationRead(session.Host().Capture(), config.port);
        entry["deviceDescriptor"] = read != nullptr ? DeviceDescriptorJson(read->data) : JsonValue();
        entry["configuration"] = DescriptorSetJson(view.configuration);
        entry["pipes"] = PipesJson(view, config);
    }
    if (!view.errors.empty()) {
        session.Fail(config, view.errors.front());
    }
    return view;
}

void ProbeIsochronousPipes(Session& session, const PluggedDevice& device, const std::string& path,
                           const DeviceView& view)
{
    const std::vector<IsochronousResult> results =
        RunIsochronousTransfers(path, view, device.config->port, session.Host().Capture());
    if (!session.Text()) {
        JsonValue& list = session.DeviceJson(device)["isochronous"] = JsonValue::array();
        for (const IsochronousResult& result : results) {
            list.push_back(IsochronousJson(result));
        }
    }
    for (const IsochronousResult& result : results) {
        if (session.Text()) {
            std::fputs(FormatIsochronous(result).c_str(), stdout);
        }
        if (!result.completed) {
            session.Fail(*device.config, "isochronous transfer: " + result.error);
        }
    }
}

void ProbeDevice(Session& session, const PluggedDevice& device, const TransferSettings& transfer)
{
    const DeviceConfig& config = *device.config;
    if (!device.started) {
        return;
    }
    if (HasComPort(config)) {
        ProbeComPort(session, device, transfer);
        return;
    }
    if (device.interfaces.empty()) {
        session.Fail(config, "no " + config.drivers.function + " interface to open");
        return;
    }
    const std::string& path = device.interfaces.front();
    const DeviceView view = ReportDeviceView(session, device, path);
    if (config.model != DeviceModelKind::Loopback) {
        ProbeIsochronousPipes(session, device, path, view);
        if (session.Text()) {
            std::printf("  (no loopback transfer: a %s device does not echo)\n", ModelName(config.model));
        }
        return;
    }
    ReportTransfer(session, device, RunLoopbackTransfer(path, view, config.port, transfer, session.Host().Capture()));
}

// What a run may hold in memory. A run's memory depends on its request
// size and its devices, not on the bytes it moves, so within the command
// line's and the configuration's limits (16 MiB requests, 16 devices) every
// run fits; the check stands for larger limits.
constexpr std::uint64_t kMemoryBudget = 2ull << 30;

unsigned LoopbackDevices(const MachineConfig& config)
{
    unsigned count = 0;
    for (const DeviceConfig& device : config.devices) {
        const bool loopsThroughComPort =
            device.model == DeviceModelKind::Converter && device.converter.farEnd == FarEndKind::LoopbackPlug;
        count += device.model == DeviceModelKind::Loopback || loopsThroughComPort ? 1 : 0;
    }
    return count;
}

// A transfer whose requests would not fit in memory is refused before the
// machine boots.
bool TransferFits(const SessionOptions& options, const TransferSettings& transfer)
{
    const std::uint64_t memory = EstimatedTransferMemory(transfer.ioSize, LoopbackDevices(options.config));
    if (memory <= kMemoryBudget) {
        return true;
    }
    std::fprintf(stderr,
                 "vcomsim: --bytes %lu with --io-size %lu would hold about %llu MiB of request buffers,\n"
                 "more than the %llu MiB a run may use; take a smaller --io-size or fewer devices\n",
                 static_cast<unsigned long>(transfer.bytes), static_cast<unsigned long>(transfer.ioSize),
                 static_cast<unsigned long long>(memory >> 20), static_cast<unsigned long long>(kMemoryBudget >> 20));
    return false;
}

}  // namespace

int RunProbe(const SessionOptions& options, const TransferSettings& transfer)
{
    if (!TransferFits(options, transfer)) {
        return kExitUsage;
    }
    return RunSession(options, [&](Session& session) {
        for (const PluggedDevice& device : session.Devices()) {
            ProbeDevice(session, device, transfer);
        }
    });
}

}  // namespace vcomsim
