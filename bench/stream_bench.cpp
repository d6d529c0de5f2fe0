// A byte stream written in one direction and read back in the other, through
// each path of the system, against the same stream through a Linux pty pair
// in the same process and run: wall-clock throughput at three write sizes,
// each as a ratio against the pty pair, and the process's resident memory
// early and late in each stream, so that a path whose memory grows with the
// bytes moved shows.
//
//     build/bench/stream_bench            # the default byte counts
//     build/bench/stream_bench 4          # four times as many bytes
//     build/bench/stream_bench 1 4096     # one write size alone (to profile it)
//
// Every path keeps one write and one read pending and compares each byte as
// it comes back. The simulated paths run as vcomsim runs them: the verifier
// on, no preemption, the bus timing model on.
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

using Clock = std::chrono::steady_clock;

// The bytes of the stream: a table whose length is a prime, so that no
// packet, segment or write size lines up with its period and a lost, doubled
// or reordered packet shows. Filled and compared by copying from the table,
// so that the checks cost the paths little beside what they measure.
constexpr std::size_t kPeriod = 65521;

const std::vector<unsigned char>& StreamTable()
{
    static const std::vector<unsigned char> table = [] {
        std::vector<unsigned char> bytes(2 * kPeriod);
        for (std::size_t index = 0; index < bytes.size(); ++index) {
            bytes[index] = static_cast<unsigned char>((index % kPeriod) * 131 + (index % kPeriod) / 251 + 7);
        }
        return bytes;
    }();
    return table;
}

// `apply(offset into the stream, stream bytes, count)` over the stream from
// `offset`, in pieces the table holds.
template <class Apply>
bool ForStream(std::uint64_t offset, std::size_t size, Apply apply)
{
    const unsigned char* table = StreamTable().data();
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(size - done, kPeriod);
        if (!apply(done, table + (offset + done) % kPeriod, piece)) {
            return false;
        }
        done += piece;
    }
    return true;
}

void FillStream(std::vector<unsigned char>& buffer, std::uint64_t offset, std::size_t size)
{
    buffer.resize(size);
    ForStream(offset, size, [&](std::size_t at, const unsigned char* bytes, std::size_t count) {
        std::memcpy(buffer.data() + at, bytes, count);
        return true;
    });
}

bool MatchesStream(const unsigned char* received, std::uint64_t offset, std::size_t size)
{
    return ForStream(offset, size, [&](std::size_t at, const unsigned char* bytes, std::size_t count) {
        return std::memcmp(received + at, bytes, count) == 0;
    });
}

std::uint64_t ResidentBytes()
{
    long pages = 0;
    long resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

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

HANDLE OpenOverlapped(const std::string& path)
{
    return win32::CreateFile(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr, win32::OPEN_EXISTING,
                             win32::FILE_FLAG_OVERLAPPED, nullptr);
}

bool Started(win32::BOOL result)
{
    return result || win32::GetLastError() == win32::ERROR_IO_PENDING;
}

// The bulk OUT pipe written, the bulk IN pipe read, through the Win32-style
// API as an application does, on the device vcomsim plugs by default.
void StreamThroughPipes(const std::string& interfacePath, std::size_t writeSize, std::uint64_t total,
                        Measure& measure)
{
    Pipe out;
    Pipe in;
    HANDLE event = win32::CreateEvent(nullptr, FALSE, FALSE, nullptr);
    out.overlapped.hEvent = event;
    in.overlapped.hEvent = event;
    out.file = OpenOverlapped(interfacePath + "\\PIPE00");
    in.file = OpenOverlapped(interfacePath + "\\PIPE01");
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
    win32::CloseHandle(out.file);
    win32::CloseHandle(in.file);
    win32::CloseHandle(event);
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

// --- the table ---------------------------------------------------------------

struct Path {
    const char* name;
    std::function<Measure(std::size_t writeSize, std::uint64_t total)> stream;
};

// The anchor first; the paths of the system after it. The COM port path
// (WriteFile on the port, zevvcom, zevusbdv, the converter with a loopback
// plug, ReadFile) joins this table once the port opens.
const Path kPaths[] = {
    {"pty pair", StreamThroughPtyPair},
    {"zevusbdv, loopback device", StreamThroughZevusbdv},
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

double Mib(std::uint64_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv)
{
    const double factor = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::size_t onlySize = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 0;
    if (!(factor > 0)) {
        std::fprintf(stderr, "usage: %s [factor of the default byte counts] [write size]\n", argv[0]);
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
    long peakKib = 0;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof(line), status) != nullptr) {
            std::sscanf(line, "VmHWM: %ld kB", &peakKib);
        }
        std::fclose(status);
    }
    std::printf("peak resident memory of the run: %.1f MiB\n", static_cast<double>(peakKib) / 1024.0);
    return failed ? 1 : 0;
}
