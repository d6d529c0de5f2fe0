// Many COM ports on one simulated machine, all open and streaming at once:
// serial converters with loopback plugs on host controllers of 64 ports
// each, zevusbdv and zevvcom on every one, and one application that keeps a
// write and a read pending on every port until each has had its bytes back.
//
//     build/bench/port_scale_bench            # 256 ports, then 16 for the ratio
//     build/bench/port_scale_bench 64         # another number of ports
//
// It reports the wall-clock time to plug and start the ports and to open
// them, per port, with the ratio of the per-port time against a machine of
// 16 ports measured in the same run (1.0: the cost per port does not grow
// with the number of ports); and the memory each port holds beyond its ring
// buffers, from the process's resident memory while every port streams
// against the same machine before the first plug. The ports run as a user
// leaves them: full speed, default settings (RTS/CTS handshake set by the
// application), the bus timing model and the verifier on.
#include "stream_support.h"

#include "converter/converter_device.h"
#include "converter/loopback_plug.h"
#include "sim/machine.h"
#include "sim/pnp_manager.h"
#include "sim/pool_control.h"
#include "usbsim/host_controller.h"
#include "win32/windows.h"
#include "zevusbdv.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

constexpr int kPortsPerHost = 64;
constexpr int kReferencePorts = 16;
// Each port's rings as the open leaves them: receive and transmit, 4 KiB each.
constexpr std::uint64_t kRingBytesPerPort = 2 * 4096;

struct ScaleMeasure {
    bool ok = false;
    std::string error;
    double plugSeconds = 0;
    double openSeconds = 0;
    double streamSeconds = 0;
    std::uint64_t bytesMoved = 0;
    std::uint64_t residentBefore = 0;     // the machine booted, its host controllers started
    std::uint64_t residentStreaming = 0;  // every port open, half the bytes back
    std::uint64_t poolStreaming = 0;      // the drivers' live pool then
};

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// One port as the application drives it: a write and a read pending, one
// event shared by every port, so that one thread waits for all.
struct PortStream {
    HANDLE file = win32::INVALID_HANDLE_VALUE;
    win32::OVERLAPPED write{};
    win32::OVERLAPPED read{};
    std::vector<unsigned char> out;
    std::vector<unsigned char> in;
    bool writing = false;
    bool reading = false;
    std::uint64_t written = 0;
    std::uint64_t received = 0;
};

std::string ComName(int index)
{
    return "COM" + std::to_string(index + 1);
}

std::u16string WideComName(int index)
{
    const std::string name = ComName(index);
    return std::u16string(name.begin(), name.end());
}

bool PlugAll(std::vector<usbsim::HostController*>& hosts, int ports)
{
    for (int index = 0; index < ports; ++index) {
        auto converter = usbdevices::ConverterDevice::Make();
        converter->Connect(usbdevices::LoopbackPlug::Make());
        const std::vector<sim::InstallValue> registry = {
            sim::InstallValue::String(u"PortName", WideComName(index))};
        const PDEVICE_OBJECT pdo =
            hosts[static_cast<std::size_t>(index / kPortsPerHost)]->Plug(
                index % kPortsPerHost + 1, converter,
                sim::InstallDescription{sim::DriverImage{u"\\Driver\\zevusbdv", UdvDriverEntry}, {PortDriverImage()},
                                        registry});
        if (pdo == nullptr) {
            return false;
        }
    }
    return true;
}

// Each port set as a streaming program sets it, its rings as the open
// leaves them.
bool OpenAll(std::vector<PortStream>& streams)
{
    for (std::size_t index = 0; index < streams.size(); ++index) {
        streams[index].file = OpenOverlapped("\\\\.\\" + ComName(static_cast<int>(index)));
        if (streams[index].file == win32::INVALID_HANDLE_VALUE || !SetForStreaming(streams[index].file, 0)) {
            return false;
        }
    }
    return true;
}

// Starts what is not pending on a port; false when a request was refused.
bool Issue(PortStream& port, std::size_t writeSize, std::uint64_t total)
{
    if (!port.writing && port.written < total) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(writeSize, total - port.written));
        FillStream(port.out, port.written, size);
        port.writing = true;
        if (!Started(win32::WriteFile(port.file, port.out.data(), static_cast<win32::DWORD>(size), nullptr,
                                      &port.write))) {
            return false;
        }
    }
    if (!port.reading && port.received < total) {
        const auto asked = static_cast<win32::DWORD>(std::min<std::uint64_t>(writeSize, total - port.received));
        port.reading = true;
        if (!Started(win32::ReadFile(port.file, port.in.data(), asked, nullptr, &port.read))) {
            return false;
        }
    }
    return true;
}

// Collects what ended on a port; false when a request failed or bytes came
// back changed.
bool Collect(PortStream& port, bool& progressed)
{
    win32::DWORD moved = 0;
    if (port.writing && win32::HasOverlappedIoCompleted(&port.write)) {
        if (!win32::GetOverlappedResult(port.file, &port.write, &moved, FALSE)) {
            return false;
        }
        port.written += moved;
        port.writing = false;
        progressed = true;
    }
    if (port.reading && win32::HasOverlappedIoCompleted(&port.read)) {
        if (!win32::GetOverlappedResult(port.file, &port.read, &moved, FALSE) ||
            !MatchesStream(port.in.data(), port.received, moved)) {
            return false;
        }
        port.received += moved;
        port.reading = false;
        progressed = true;
    }
    return true;
}

// Every port streams `total` bytes through its plug at once; the resident
// memory is taken when half of all the bytes are back.
bool StreamAll(std::vector<PortStream>& streams, std::size_t writeSize, std::uint64_t total, ScaleMeasure& measure)
{
    HANDLE event = win32::CreateEvent(nullptr, FALSE, FALSE, nullptr);
    for (PortStream& port : streams) {
        port.write.hEvent = event;
        port.read.hEvent = event;
        port.in.resize(writeSize);
    }
    const std::uint64_t all = total * streams.size();
    std::uint64_t back = 0;
    bool ok = true;
    while (ok && back < all) {
        bool progressed = false;
        back = 0;
        for (PortStream& port : streams) {
            ok = ok && Issue(port, writeSize, total) && Collect(port, progressed);
            back += port.received;
        }
        if (measure.residentStreaming == 0 && back >= all / 2) {
            measure.residentStreaming = ResidentBytes();
            measure.poolStreaming = sim::PoolTotals(sim::Machine::Current()).liveBytes;
        }
        if (ok && !progressed && back < all) {
            win32::WaitForSingleObject(event, win32::INFINITE);
        }
    }
    measure.bytesMoved = back;
    win32::CloseHandle(event);
    return ok;
}

ScaleMeasure RunPorts(int ports, std::size_t writeSize, std::uint64_t bytesPerPort)
{
    ScaleMeasure measure;
    sim::Machine machine;
    const sim::RunResult result = machine.Run([&] {
        std::vector<usbsim::HostController*> hosts;
        usbsim::HostControllerOptions options;
        options.ports = kPortsPerHost;
        options.timingModel = true;
        for (int host = 0; host * kPortsPerHost < ports; ++host) {
            hosts.push_back(&usbsim::HostController::Create(machine, options));
        }
        measure.residentBefore = ResidentBytes();
        auto start = Clock::now();
        if (!PlugAll(hosts, ports)) {
            measure.error = "a converter did not plug";
            return;
        }
        measure.plugSeconds = Seconds(start);
        std::vector<PortStream> streams(static_cast<std::size_t>(ports));
        start = Clock::now();
        if (!OpenAll(streams)) {
            measure.error = "a port did not open";
        } else {
            measure.openSeconds = Seconds(start);
            start = Clock::now();
            measure.ok = StreamAll(streams, writeSize, bytesPerPort, measure);
            measure.streamSeconds = Seconds(start);
            if (!measure.ok) {
                measure.error = "a request failed or bytes came back changed";
            }
        }
        for (PortStream& port : streams) {
            win32::CloseHandle(port.file);
        }
        for (int index = 0; index < ports; ++index) {
            hosts[static_cast<std::size_t>(index / kPortsPerHost)]->Unplug(index % kPortsPerHost + 1);
        }
    });
    if (result.stopped) {
        measure.ok = false;
        measure.error = result.report.message;
    }
    return measure;
}

}  // namespace

int main(int argc, char** argv)
{
    const int ports = argc > 1 ? std::atoi(argv[1]) : 256;
    if (ports < 1) {
        std::fprintf(stderr, "usage: %s [ports]\n", argv[0]);
        return 2;
    }
    constexpr std::size_t kWriteSize = 256;
    constexpr std::uint64_t kBytesPerPort = 16 * 1024;
    // The large machine first: the process's memory is then its own.
    const ScaleMeasure large = RunPorts(ports, kWriteSize, kBytesPerPort);
    const ScaleMeasure reference = RunPorts(kReferencePorts, kWriteSize, kBytesPerPort);
    for (const ScaleMeasure* measure : {&large, &reference}) {
        if (!measure->ok) {
            std::fprintf(stderr, "%s\n", measure->error.c_str());
            return 1;
        }
    }
    const double plugPerPort = large.plugSeconds / ports;
    const double openPerPort = large.openSeconds / ports;
    const double referencePlug = reference.plugSeconds / kReferencePorts;
    const double referenceOpen = reference.openSeconds / kReferencePorts;
    const double perPort = static_cast<double>(large.residentStreaming - large.residentBefore) / ports;
    std::printf("%d ports on %d host controllers, each streaming %llu bytes in %zu-byte writes\n", ports,
                (ports + kPortsPerHost - 1) / kPortsPerHost, static_cast<unsigned long long>(kBytesPerPort),
                kWriteSize);
    std::printf("plug and start: %8.3f s, %7.2f ms a port (%.2fx the per-port time of %d ports)\n",
                large.plugSeconds, plugPerPort * 1e3, plugPerPort / referencePlug, kReferencePorts);
    std::printf("open:           %8.3f s, %7.2f ms a port (%.2fx the per-port time of %d ports)\n",
                large.openSeconds, openPerPort * 1e3, openPerPort / referenceOpen, kReferencePorts);
    std::printf("stream:         %8.3f s, %.1f MB/s over all ports\n", large.streamSeconds,
                static_cast<double>(large.bytesMoved) / 1e6 / large.streamSeconds);
    std::printf("memory a port, streaming: %.1f KiB resident, %.1f KiB beyond its %llu KiB of rings "
                "(drivers' pool: %.1f KiB a port)\n",
                perPort / 1024, (perPort - static_cast<double>(kRingBytesPerPort)) / 1024,
                static_cast<unsigned long long>(kRingBytesPerPort / 1024),
                static_cast<double>(large.poolStreaming) / ports / 1024);
    std::printf("peak resident memory of the run: %.1f MiB\n", Mib(PeakResidentBytes()));
    return 0;
}
