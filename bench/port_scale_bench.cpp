// Many COM ports on one simulated machine, all open and streaming at once:
// serial converters with loopback plugs on host controllers of 64 ports
// each, zevusbdv and zevvcom on every one, and one application that keeps a
// write and a read pending on every port until each has had its bytes back.
//
//     build/bench/port_scale_bench            # 256 ports
//     build/bench/port_scale_bench 64         # another number of ports
//
// It reports the time to plug and start the ports and to open them, per
// port, with the ratio of the last 16 ports' time to that of the first 16
// after the first (1.0: a port costs no more with 240 others beside it than
// with a few); and the memory each port holds beyond its ring buffers, from
// the process's resident memory while every port streams against the same
// machine before the first plug. Times are the process's processor time, so
// that other work on a shared machine does not count in them. The ports run as a user
// leaves them: full speed, default settings, the bus timing model and the
// verifier on. Each writes a packet at a time, which the receive engine's
// default reads of one packet keep up with.
#include "stream_support.h"

#include "converter/converter_device.h"
#include "converter/loopback_plug.h"
#include "sim/machine.h"
#include "sim/pnp_manager.h"
#include "sim/pool_control.h"
#include "usbsim/host_controller.h"
#include "win32/windows.h"
#include "zevusbdv.h"

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr int kPortsPerHost = 64;
// The ports whose times are compared: the first of them after the very
// first port (which pays for what the machine sets up once), and the last.
constexpr int kComparedPorts = 16;
// Each port's rings as the open leaves them: receive and transmit, 4 KiB each.
constexpr std::uint64_t kRingBytesPerPort = 2 * 4096;

// The time each port took, in order, and the ratio of the last ports' to
// the first ones'.
struct PortTimes {
    std::vector<double> seconds;

    double Total() const
    {
        double total = 0;
        for (double each : seconds) {
            total += each;
        }
        return total;
    }
    double Sum(std::size_t from, std::size_t count) const
    {
        double sum = 0;
        for (std::size_t index = from; index < from + count && index < seconds.size(); ++index) {
            sum += seconds[index];
        }
        return sum;
    }
    double LastToFirst() const
    {
        if (seconds.size() < 2 * kComparedPorts + 1) {
            return 0;
        }
        return Sum(seconds.size() - kComparedPorts, kComparedPorts) / Sum(1, kComparedPorts);
    }
};

struct ScaleMeasure {
    bool ok = false;
    std::string error;
    PortTimes plug;
    PortTimes open;
    double streamSeconds = 0;
    std::uint64_t bytesMoved = 0;
    std::uint64_t residentBefore = 0;     // the machine booted, its host controllers started
    std::uint64_t residentStreaming = 0;  // every port open, half the bytes back
    std::uint64_t poolStreaming = 0;      // the drivers' live pool then
};

double ProcessorSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs `step` and notes the processor time it took.
template <class Step>
bool Timed(PortTimes& times, Step step)
{
    const double start = ProcessorSeconds();
    const bool done = step();
    times.seconds.push_back(ProcessorSeconds() - start);
    return done;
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

bool PlugAll(std::vector<usbsim::HostController*>& hosts, int ports, PortTimes& times)
{
    for (int index = 0; index < ports; ++index) {
        const bool plugged = Timed(times, [&] {
            auto converter = usbdevices::ConverterDevice::Make();
            converter->Connect(usbdevices::LoopbackPlug::Make());
            const std::vector<sim::InstallValue> registry = {
                sim::InstallValue::String(u"PortName", WideComName(index))};
            return hosts[static_cast<std::size_t>(index / kPortsPerHost)]->Plug(
                       index % kPortsPerHost + 1, converter,
                       sim::InstallDescription{sim::DriverImage{u"\\Driver\\zevusbdv", UdvDriverEntry},
                                               {PortDriverImage()}, registry}) != nullptr;
        });
        if (!plugged) {
            return false;
        }
    }
    return true;
}

// Each port left as the open leaves it, but for reads that return as soon
// as a byte is there.
bool OpenAll(std::vector<PortStream>& streams, PortTimes& times)
{
    win32::COMMTIMEOUTS anyByte{win32::MAXDWORD, win32::MAXDWORD, 10'000, 0, 0};
    for (std::size_t index = 0; index < streams.size(); ++index) {
        const bool opened = Timed(times, [&] {
            streams[index].file = OpenOverlapped("\\\\.\\" + ComName(static_cast<int>(index)));
            return streams[index].file != win32::INVALID_HANDLE_VALUE &&
                   win32::SetCommTimeouts(streams[index].file, &anyByte);
        });
        if (!opened) {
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
        if (!PlugAll(hosts, ports, measure.plug)) {
            measure.error = "a converter did not plug";
            return;
        }
        std::vector<PortStream> streams(static_cast<std::size_t>(ports));
        if (!OpenAll(streams, measure.open)) {
            measure.error = "a port did not open";
        } else {
            const double start = ProcessorSeconds();
            measure.ok = StreamAll(streams, writeSize, bytesPerPort, measure);
            measure.streamSeconds = ProcessorSeconds() - start;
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
    // A packet a write, because with the default settings nothing holds a
    // faster sender back. The port tells the converter no line settings
    // (EndPointCaps 0), so the converter runs as it powers up: no flow
    // control, and in this model a line that moves characters at once
    // rather than at its baud rate. The plug returns a write as fast as
    // the bus carries it, while the receive engine's default reads of one
    // packet, each issued from the last one's completion and so served in
    // the next frame, drain 64 bytes a frame. Larger writes outrun that and
    // the converter's 4-KiB receive FIFO overruns, as a real converter's
    // would without flow control; with RTS/CTS flow control (EndPointCaps 3)
    // or receive transfers of several packets ("RxReqSize") they come back
    // whole.
    constexpr std::size_t kWriteSize = 64;
    constexpr std::uint64_t kBytesPerPort = 16 * 1024;
    const ScaleMeasure large = RunPorts(ports, kWriteSize, kBytesPerPort);
    if (!large.ok) {
        std::fprintf(stderr, "%s\n", large.error.c_str());
        return 1;
    }
    const double perPort = static_cast<double>(large.residentStreaming - large.residentBefore) / ports;
    std::printf("%d ports on %d host controllers, each streaming %llu bytes in %zu-byte writes (processor time)\n",
                ports, (ports + kPortsPerHost - 1) / kPortsPerHost, static_cast<unsigned long long>(kBytesPerPort),
                kWriteSize);
    for (const auto& [name, times] : {std::pair{"plug and start", &large.plug}, std::pair{"open", &large.open}}) {
        std::printf("%-15s %8.3f s, %7.2f ms a port; the last %d ports %.2fx the first %d\n", name, times->Total(),
                    times->Total() / ports * 1e3, kComparedPorts, times->LastToFirst(), kComparedPorts);
    }
    std::printf("stream          %8.3f s, %.1f MB/s over all ports\n", large.streamSeconds,
                static_cast<double>(large.bytesMoved) / 1e6 / large.streamSeconds);
    std::printf("memory a port, streaming: %.1f KiB resident, %.1f KiB beyond its %llu KiB of rings "
                "(drivers' pool: %.1f KiB a port)\n",
                perPort / 1024, (perPort - static_cast<double>(kRingBytesPerPort)) / 1024,
                static_cast<unsigned long long>(kRingBytesPerPort / 1024),
                static_cast<double>(large.poolStreaming) / ports / 1024);
    std::printf("peak resident memory of the run: %.1f MiB\n", Mib(PeakResidentBytes()));
    return 0;
}
