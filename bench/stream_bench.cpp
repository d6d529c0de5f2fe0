// A byte stream written in one direction and read back in the other, through
// each path of the system, against the same stream through a Linux pty pair
// in the same process and run: wall-clock throughput at three write sizes,
// each as a ratio against the pty pair, and the process's resident memory
// early and late in each stream, so that a path whose memory grows with the
// bytes moved shows.
//
//     build/bench/stream_bench            # the default byte counts
//     build/bench/stream_bench 4          # four times as many bytes
//     build/bench/stream_bench 1 4096     # one write size alone
//     build/bench/stream_bench 1 4096 COM # and one path beside the pty pair (to profile it)
//
// Every path keeps one write and one read pending and compares each byte as
// it comes back. The simulated paths run as vcomsim runs them: the verifier
// on, no preemption, the bus timing model on.
#include "stream_support.h"

#include "converter/converter_device.h"
#include "converter/loopback_plug.h"
#include "loopback/loopback_device.h"
#include "sim/machine.h"
#include "sim/pnp_manager.h"
#include "usbsim/host_controller.h"
#include "win32/devices.h"
#include "win32/windows.h"
#include "zevusb_ioctl.h"
#include "zevusbdv.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

// What one stream measured.
struct Measure {
    bool ok = false;
    std::string error;
    double seconds = 0;
    std::uint64_t bytes = 0;
    // Resident memory once a tenth of the bytes are back, and at the end.
    std::uint64_t earlyResident = 0;
    std::uint64_t lateResident = 0;

    double MegabytesPerSecond() const { return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
};

// Notes the resident memory when the stream passes a tenth of its bytes.
class MemoryWatch {
public:
    explicit MemoryWatch(std::uint64_t total) : early_(total / 10) {}
    void Progress(Measure& measure, std::uint64_t received)
    {
        if (measure.earlyResident == 0 && received >= early_) {
            measure.earlyResident = ResidentBytes();
        }
    }

private:
    std::uint64_t early_;
};

// --- the anchor: a Linux pty pair ------------------------------------------

// The master writes, the slave (raw mode, so the line discipline passes
// every byte as it is) reads; one thread, both ends non-blocking, poll.
Measure StreamThroughPtyPair(std::size_t writeSize, std::uint64_t total)
{
    Measure measure;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        measure.error = "no pty pair";
        return measure;
    }
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);

    std::vector<unsigned char> out;
    std::vector<unsigned char> in(writeSize);
    std::uint64_t written = 0;
    std::size_t outDone = 0;  // of the current write
    std::uint64_t received = 0;
    MemoryWatch memory(total);
    measure.ok = true;
    const auto start = Clock::now();
    while (received < total && measure.ok) {
        pollfd ends[2] = {{master, static_cast<short>(written < total ? POLLOUT : 0), 0}, {slave, POLLIN, 0}};
        poll(ends, 2, 1000);
        if ((ends[0].revents & POLLOUT) != 0) {
            if (outDone == out.size()) {
                FillStream(out, written, static_cast<std::size_t>(std::min<std::uint64_t>(writeSize, total - written)));
                outDone = 0;
            }
            const ssize_t moved = write(master, out.data() + outDone, out.size() - outDone);
            if (moved > 0) {
                outDone += static_cast<std::size_t>(moved);
                written += static_cast<std::uint64_t>(moved);
            }
        }
        if ((ends[1].revents & POLLIN) != 0) {
            const ssize_t moved = read(slave, in.data(), in.size());
            if (moved > 0) {
                measure.ok = MatchesStream(in.data(), received, static_cast<std::size_t>(moved));
                received += static_cast<std::uint64_t>(moved);
                memory.Progress(measure, received);
            }
        }
    }
    measure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    measure.lateResident = ResidentBytes();
    measure.bytes = received;
    if (!measure.ok) {
        measure.error = "the bytes came back changed";
    }
    close(slave);
    close(master);
    return measure;
}

// --- zevusbdv alone on the loopback device ---------------------------------

// One direction of the stream on its pipe, one request at a time.
struct Pipe {
    HANDLE file = win32::INVALID_HANDLE_VALUE;
    win32::OVERLAPPED overlapped{};
    std::vector<unsigned char> buffer;
    bool pending = false;
    std::uint64_t done = 0;
};

// `out` written and `in` read (one handle for both on a COM port) through
// the Win32-style API as an application does: one write and one read
// pending at a time, each read asking for what is still to come back, up to
// a write's size.
void StreamThroughHandles(HANDLE outFile, HANDLE inFile, std::size_t writeSize, std::uint64_t total, Measure& measure)
{
    Pipe out;
    Pipe in;
    HANDLE event = win32::CreateEvent(nullptr, FALSE, FALSE, nullptr);
    out.overlapped.hEvent = event;
    in.overlapped.hEvent = event;
    out.file = outFile;
    in.file = inFile;
    in.buffer.resize(writeSize);
    MemoryWatch memory(total);
    measure.ok = out.file != win32::INVALID_HANDLE_VALUE && in.file != win32::INVALID_HANDLE_VALUE;
    const auto start = Clock::now();
    while (measure.ok && in.done < total) {
        if (!out.pending && out.done < total) {
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(writeSize, total - out.done));
            FillStream(out.buffer, out.done, size);
            out.pending = Started(win32::WriteFile(out.file, out.buffer.data(), static_cast<win32::DWORD>(size), nullptr,
                                                   &out.overlapped));
            measure.ok = out.pending;
        }
        if (!in.pending) {
            const auto asked = static_cast<win32::DWORD>(std::min<std::uint64_t>(writeSize, total - in.done));
            in.pending = Started(win32::ReadFile(in.file, in.buffer.data(), asked, nullptr, &in.overlapped));
            measure.ok = measure.ok && in.pending;
        }
        bool progressed = false;
        for (Pipe* pipe : {&out, &in}) {
            if (!pipe->pending || !win32::HasOverlappedIoCompleted(&pipe->overlapped)) {
                continue;
            }
            win32::DWORD moved = 0;
            measure.ok = measure.ok && win32::GetOverlappedResult(pipe->file, &pipe->overlapped, &moved, FALSE);
            if (pipe == &in) {
                measure.ok = measure.ok && MatchesStream(in.buffer.data(), in.done, moved);
                memory.Progress(measure, in.done + moved);
            }
            pipe->done += moved;
            pipe->pending = false;
            progressed = true;
        }
        if (!progressed && measure.ok) {
            win32::WaitForSingleObject(event, win32::INFINITE);
        }
    }
    measure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    measure.lateResident = ResidentBytes();
    measure.bytes = in.done;
    if (!measure.ok) {
        measure.error = "a request failed or the bytes came back changed";
    }
    win32::CloseHandle(event);
}

// The bulk OUT pipe written, the bulk IN pipe read, on the device vcomsim
// plugs by default.
void StreamThroughPipes(const std::string& interfacePath, std::size_t writeSize, std::uint64_t total,
                        Measure& measure)
{
    HANDLE out = OpenOverlapped(interfacePath + "\\PIPE00");
    HANDLE in = OpenOverlapped(interfacePath + "\\PIPE01");
    StreamThroughHandles(out, in, writeSize, total, measure);
    win32::CloseHandle(out);
    win32::CloseHandle(in);
}

Measure StreamThroughZevusbdv(std::size_t writeSize, std::uint64_t total)
{
    Measure measure;
    sim::Machine machine;
    const sim::RunResult result = machine.Run([&] {
        usbsim::HostControllerOptions options;
        options.timingModel = true;
        usbsim::HostController& host = usbsim::HostController::Create(machine, options);
        const std::vector<sim::InstallValue> registry = {sim::InstallValue::Dword(u"MaximumTransferSize", 4096),
                                                         sim::InstallValue::Dword(u"EP1_SegmentSize", 4096)};
        host.Plug(1, usbdevices::LoopbackDevice::Make(),
                  sim::InstallDescription{sim::DriverImage{u"\\Driver\\zevusbdv", UdvDriverEntry}, {}, registry});
        const std::vector<std::string> interfaces = win32::EnumerateDeviceInterfaces(GUID_DEVINTERFACE_ZEVUSB);
        if (interfaces.size() != 1) {
            measure.error = "the device did not start";
        } else {
            StreamThroughPipes(interfaces.front(), writeSize, total, measure);
        }
        host.Unplug(1);
    });
    if (result.stopped) {
        measure.ok = false;
        measure.error = result.report.message;
    }
    return measure;
}

// --- the COM port: zevvcom above zevusbdv on the serial converter -----------

// Bytes of one receive transfer: a read of the receive pipe in one URB.
constexpr std::uint64_t kReceiveTransfer = 65536;

// What a user who wants throughput sets: a high-speed converter (512-byte
// bulk packets) on a high-speed host controller; zevusbdv moving up to
// 64 KiB per transfer and per segment; the port writing directly (each
// WriteFile one transfer, no copy into the transmit ring) with its status
// pipe polled as usual, and receiving in transfers of kReceiveTransfer
// bytes, each one URB.
std::vector<sim::InstallValue> ThroughputSettings()
{
    return {sim::InstallValue::String(u"PortName", u"COM5"),
            sim::InstallValue::Dword(u"EndPointCaps", 3),
            sim::InstallValue::Dword(u"TxAsync", 0),
            sim::InstallValue::Dword(u"RxReqSize", kReceiveTransfer),
            sim::InstallValue::Dword(u"MaximumTransferSize", 65536),
            sim::InstallValue::Dword(u"EP1_SegmentSize", 65536),
            sim::InstallValue::Dword(u"EP2_SegmentSize", kReceiveTransfer)};
}

// A receive transfer ends when full or at a short packet. Writes of whole
// packets come back in whole packets (the receive FIFO takes the loopback's
// characters a packet at a time, and RTS/CTS holds it from overrunning), so
// the stream is cut to whole receive transfers: its last one would otherwise
// wait for bytes that never come. (A converter that ends a transfer when
// its FIFO has been empty for a while, as one with a latency timer does,
// needs no such cut.)
Measure StreamThroughComPort(std::size_t writeSize, std::uint64_t total)
{
    if (writeSize % 512 == 0) {
        total -= total % kReceiveTransfer;
    }
    Measure measure;
    sim::Machine machine;
    const sim::RunResult result = machine.Run([&] {
        usbsim::HostControllerOptions options;
        options.speed = usbsim::BusSpeed::High;
        options.timingModel = true;
        usbsim::HostController& host = usbsim::HostController::Create(machine, options);
        usbdevices::ConverterOptions converterOptions;
        converterOptions.speed = usbsim::BusSpeed::High;
        converterOptions.lineSettingsForm = usbdevices::LineSettingsForm::ThreeByte;
        auto converter = usbdevices::ConverterDevice::Make(converterOptions);
        converter->Connect(usbdevices::LoopbackPlug::Make());
        host.Plug(1, converter,
                  sim::InstallDescription{sim::DriverImage{u"\\Driver\\zevusbdv", UdvDriverEntry},
                                          {PortDriverImage()}, ThroughputSettings()});
        HANDLE port = OpenOverlapped("\\\\.\\COM5");
        if (port == win32::INVALID_HANDLE_VALUE || !SetForStreaming(port, 65536)) {
            measure.error = "the COM port did not open with the streaming settings";
        } else {
            StreamThroughHandles(port, port, writeSize, total, measure);
        }
        win32::CloseHandle(port);
        host.Unplug(1);
    });
    if (result.stopped) {
        measure.ok = false;
        measure.error = result.report.message;
    }
    return measure;
}

// --- the table ---------------------------------------------------------------

struct Path {
    const char* name;
    std::function<Measure(std::size_t writeSize, std::uint64_t total)> stream;
};

// The anchor first; the paths of the system after it.
const Path kPaths[] = {
    {"pty pair", StreamThroughPtyPair},
    {"zevusbdv, loopback device", StreamThroughZevusbdv},
    {"COM port, converter", StreamThroughComPort},
};

struct Size {
    std::size_t writeSize;
    std::uint64_t bytes;  // per stream, before the command line's factor
};

const Size kSizes[] = {{64, 2'000'000}, {4096, 40'000'000}, {65536, 80'000'000}};

// Each path streams this many times, alternating with the others so that a
// burst of load from elsewhere on the machine spreads over all; the best of
// each is taken.
constexpr int kRounds = 3;

}  // namespace

int main(int argc, char** argv)
{
    const double factor = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::size_t onlySize = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 0;
    const std::string onlyPath = argc > 3 ? argv[3] : "";
    if (!(factor > 0)) {
        std::fprintf(stderr, "usage: %s [factor of the default byte counts] [write size] [path name part]\n",
                     argv[0]);
        return 2;
    }
    bool failed = false;
    std::printf("%-28s %9s %12s %10s %9s %11s %11s %8s\n", "path", "write", "bytes", "MB/s", "vs pty", "RSS early",
                "RSS late", "growth");
    for (const Size& size : kSizes) {
        if (onlySize != 0 && size.writeSize != onlySize) {
            continue;
        }
        const auto total = static_cast<std::uint64_t>(static_cast<double>(size.bytes) * factor);
        std::vector<Measure> best(std::size(kPaths));
        for (int round = 0; round < kRounds; ++round) {
            for (std::size_t path = 0; path < std::size(kPaths); ++path) {
                if (path != 0 && std::string(kPaths[path].name).find(onlyPath) == std::string::npos) {
                    continue;
                }
                const Measure measure = kPaths[path].stream(size.writeSize, total);
                if (!measure.ok) {
                    std::fprintf(stderr, "%s at %zu-byte writes: %s\n", kPaths[path].name, size.writeSize,
                                 measure.error.c_str());
                    failed = true;
                }
                if (round == 0 || measure.MegabytesPerSecond() > best[path].MegabytesPerSecond()) {
                    best[path] = measure;
                }
            }
        }
        for (std::size_t path = 0; path < std::size(kPaths); ++path) {
            const Measure& measure = best[path];
            if (measure.bytes == 0) {
                continue;  // not run
            }
            const double ratio = measure.MegabytesPerSecond() / best[0].MegabytesPerSecond();
            const double growth = measure.earlyResident != 0
                                      ? 100.0 * (static_cast<double>(measure.lateResident) /
                                                     static_cast<double>(measure.earlyResident) -
                                                 1.0)
                                      : 0.0;
            std::printf("%-28s %9zu %12llu %10.1f %8.2fx %8.1f MiB %7.1f MiB %7.1f%%\n", kPaths[path].name,
                        size.writeSize, static_cast<unsigned long long>(measure.bytes), measure.MegabytesPerSecond(),
                        ratio, Mib(measure.earlyResident), Mib(measure.lateResident), growth);
        }
    }
    std::printf("peak resident memory of the run: %.1f MiB\n", Mib(PeakResidentBytes()));
    return failed ? 1 : 0;
}
