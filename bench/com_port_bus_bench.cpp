// How much of a full-speed bus the COM port fills when an application
// streams through a converter with a loopback plug both ways at once: bytes
// written plus bytes read, per second of virtual time, as a ratio against
// the bus limit measured in the same run (zevusbdv alone on the loopback
// device with requests queued both ways, so the bus never idles). The
// port runs once with settings tuned for throughput and once with the
// defaults.
//
//     build/bench/com_port_bus_bench            # 1 MB each way
//     build/bench/com_port_bus_bench 4000000    # another, in whole 4-KiB requests
//
// Figures are in virtual time, which the bus timing model advances as a real
// bus would, so they repeat exactly from run to run; the wall time each run
// took is shown beside them.
#include "converter/converter_device.h"
#include "converter/loopback_plug.h"
#include "loopback/loopback_device.h"
#include "sim/machine.h"
#include "sim/pnp_manager.h"
#include "usbsim/host_controller.h"
#include "win32/devices.h"
#include "win32/serial.h"
#include "win32/windows.h"
#include "zevusb_ioctl.h"
#include "zevusbdv.h"
#include "zevvcom.h"
#include "zevvcom_resources.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Values = std::vector<sim::InstallValue>;

constexpr win32::DWORD kRequestSize = 4096;
// Requests each application keeps pending in each direction.
constexpr int kQueued = 2;

UCHAR StreamByte(std::uint64_t offset)
{
    return static_cast<UCHAR>(offset * 131 + offset / 251 + 7);
}

struct Outcome {
    bool ok = false;
    std::string error;
    std::uint64_t bytes = 0;  // written and read back, both directions together
    sim::Time virtualTime = 0;
    double wallSeconds = 0;

    double BytesPerSecond() const
    {
        return virtualTime > 0 ? static_cast<double>(bytes) * sim::kSecond / static_cast<double>(virtualTime) : 0;
    }
};

// One overlapped request on a handle, reissued as it completes.
struct Slot {
    win32::OVERLAPPED overlapped{};
    std::vector<UCHAR> buffer = std::vector<UCHAR>(kRequestSize);
    bool pending = false;
};

bool Started(win32::BOOL result)
{
    return result || win32::GetLastError() == win32::ERROR_IO_PENDING;
}

// Streams `total` bytes out of `out` and back in through `in`, kQueued
// requests pending each way, checking every byte as it returns. Reads on
// the same handle complete in the order they were issued.
bool Stream(HANDLE out, HANDLE in, std::uint64_t total, std::string& error)
{
    HANDLE event = win32::CreateEvent(nullptr, FALSE, FALSE, nullptr);
    std::vector<Slot> writes(kQueued);
    std::vector<Slot> reads(kQueued);
    for (Slot& slot : writes) {
        slot.overlapped.hEvent = event;
    }
    for (Slot& slot : reads) {
        slot.overlapped.hEvent = event;
    }
    std::uint64_t written = 0;   // handed to writes
    std::uint64_t received = 0;  // checked
    // Reads are used in turn: the oldest pending one completes first.
    std::uint64_t readsIssued = 0;
    std::uint64_t readsDone = 0;
    bool ok = true;
    while (ok && received < total) {
        for (Slot& slot : writes) {
            if (slot.pending && win32::HasOverlappedIoCompleted(&slot.overlapped)) {
                win32::DWORD moved = 0;
                ok = ok && win32::GetOverlappedResult(out, &slot.overlapped, &moved, FALSE) &&
                     moved == slot.buffer.size();
                slot.pending = false;
            }
            if (!slot.pending && written < total && ok) {
                slot.buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kRequestSize, total - written)));
                for (std::size_t index = 0; index < slot.buffer.size(); ++index) {
                    slot.buffer[index] = StreamByte(written + index);
                }
                written += slot.buffer.size();
                slot.pending = Started(win32::WriteFile(out, slot.buffer.data(),
                                                        static_cast<win32::DWORD>(slot.buffer.size()), nullptr,
                                                        &slot.overlapped));
                ok = slot.pending;
            }
        }
        while (ok && readsDone < readsIssued) {
            Slot& slot = reads[readsDone % reads.size()];
            if (!win32::HasOverlappedIoCompleted(&slot.overlapped)) {
                break;
            }
            win32::DWORD moved = 0;
            ok = win32::GetOverlappedResult(in, &slot.overlapped, &moved, FALSE);
            for (win32::DWORD index = 0; ok && index < moved; ++index) {
                ok = slot.buffer[index] == StreamByte(received + index);
            }
            received += moved;
            slot.pending = false;
            ++readsDone;
        }
        while (ok && readsIssued - readsDone < reads.size()) {
            Slot& slot = reads[readsIssued % reads.size()];
            slot.pending = Started(win32::ReadFile(in, slot.buffer.data(), kRequestSize, nullptr, &slot.overlapped));
            ok = slot.pending;
            ++readsIssued;
        }
        if (ok && received < total) {
            win32::WaitForSingleObject(event, 100);
        }
    }
    if (!ok) {
        error = "a request failed or the bytes came back changed at byte " + std::to_string(received);
    }
    std::vector<HANDLE> handles = {out, in};
    for (HANDLE handle : handles) {
        win32::CancelIo(handle);
    }
    for (Slot& slot : writes) {
        win32::DWORD moved = 0;
        if (slot.pending) {
            win32::GetOverlappedResult(out, &slot.overlapped, &moved, TRUE);
        }
    }
    for (Slot& slot : reads) {
        win32::DWORD moved = 0;
        if (slot.pending) {
            win32::GetOverlappedResult(in, &slot.overlapped, &moved, TRUE);
        }
    }
    win32::CloseHandle(event);
    return ok;
}

HANDLE OpenOverlapped(const std::string& path)
{
    return win32::CreateFile(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr, win32::OPEN_EXISTING,
                             win32::FILE_FLAG_OVERLAPPED, nullptr);
}

// Boots a machine with a full-speed host controller and the timing model,
// runs `body` on it, and times what `body` measures.
Outcome OnFullSpeedBus(const std::function<void(usbsim::HostController&, Outcome&)>& body)
{
    Outcome outcome;
    sim::Machine machine;
    const auto wallStart = std::chrono::steady_clock::now();
    const sim::RunResult result = machine.Run([&] {
        usbsim::HostControllerOptions options;
        options.timingModel = true;
        usbsim::HostController& host = usbsim::HostController::Create(machine, options);
        body(host, outcome);
        host.Unplug(1);
    });
    outcome.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    if (result.stopped) {
        outcome.ok = false;
        outcome.error += (outcome.error.empty() ? "" : "; then ") + result.report.message;
    }
    return outcome;
}

void TimeStream(HANDLE out, HANDLE in, std::uint64_t total, Outcome& outcome)
{
    sim::Machine& machine = sim::Machine::Current();
    const sim::Time start = machine.Now();
    outcome.ok = Stream(out, in, total, outcome.error);
    outcome.virtualTime = machine.Now() - start;
    outcome.bytes = 2 * total;
}

// The anchor: the loopback device's two bulk pipes, each with requests
// queued ahead, so that every interval has transfers waiting on both.
Outcome BusLimit(std::uint64_t total)
{
    return OnFullSpeedBus([&](usbsim::HostController& host, Outcome& outcome) {
        const Values registry = {sim::InstallValue::Dword(u"MaximumTransferSize", kRequestSize),
                                 sim::InstallValue::Dword(u"EP1_SegmentSize", kRequestSize)};
        host.Plug(1, usbdevices::LoopbackDevice::Make(),
                  sim::InstallDescription{sim::DriverImage{u"\\Driver\\zevusbdv", UdvDriverEntry}, {}, registry});
        const std::vector<std::string> interfaces = win32::EnumerateDeviceInterfaces(GUID_DEVINTERFACE_ZEVUSB);
        if (interfaces.size() != 1) {
            outcome.error = "the loopback device did not start";
            return;
        }
        HANDLE out = OpenOverlapped(interfaces.front() + "\\PIPE00");
        HANDLE in = OpenOverlapped(interfaces.front() + "\\PIPE01");
        TimeStream(out, in, total, outcome);
        win32::CloseHandle(out);
        win32::CloseHandle(in);
    });
}

sim::DriverImage PortImage()
{
    sim::DriverResource mof{VCOM_MOF_RESOURCE_TYPE, VCOM_MOF_RESOURCE_NAME, VCOM_MOF_RESOURCE_LANGUAGE,
                            std::vector<UCHAR>(VcomBinaryMof, VcomBinaryMof + VcomBinaryMofSize)};
    return sim::DriverImage{u"\\Driver\\zevvcom", VcomDriverEntry, {std::move(mof)}};
}

// RTS/CTS both ways, so that the converter holds its transmitter back when
// its receive FIFO fills rather than lose bytes.
bool SetUpPort(HANDLE port)
{
    win32::DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!win32::GetCommState(port, &dcb)) {
        return false;
    }
    dcb.BaudRate = 115200;  // the line is not paced: bytes cross the plug at once
    dcb.fOutxCtsFlow = 1;
    dcb.fRtsControl = win32::RTS_CONTROL_HANDSHAKE;
    // A read returns at once with what has arrived, or with the first bytes
    // to come.
    win32::COMMTIMEOUTS timeouts{win32::MAXDWORD, win32::MAXDWORD, 1000, 0, 0};
    return win32::SetCommState(port, &dcb) && win32::SetCommTimeouts(port, &timeouts);
}

Outcome ThroughComPort(std::uint64_t total, Values registry)
{
    return OnFullSpeedBus([&](usbsim::HostController& host, Outcome& outcome) {
        registry.push_back(sim::InstallValue::String(u"PortName", u"COM5"));
        registry.push_back(sim::InstallValue::Dword(u"EndPointCaps", 3));
        usbdevices::ConverterOptions options;
        options.lineSettingsForm = usbdevices::LineSettingsForm::ThreeByte;
        auto converter = usbdevices::ConverterDevice::Make(options);
        converter->Connect(usbdevices::LoopbackPlug::Make());
        host.Plug(1, converter,
                  sim::InstallDescription{sim::DriverImage{u"\\Driver\\zevusbdv", UdvDriverEntry}, {PortImage()},
                                          std::move(registry)});
        HANDLE port = OpenOverlapped("\\\\.\\COM5");
        if (port == win32::INVALID_HANDLE_VALUE) {
            outcome.error = "the COM port did not open";
            return;
        }
        if (!SetUpPort(port)) {
            outcome.error = "the COM port refused its settings: Win32 error " + std::to_string(win32::GetLastError());
            win32::CloseHandle(port);
            return;
        }
        TimeStream(port, port, total, outcome);
        win32::CloseHandle(port);
    });
}

// Buffered transmit, whose writes complete as soon as they are in the
// transmit ring; receive transfers of 4 KiB, which zevusbdv sends as one URB
// each (the receive endpoint is 0x82).
const Values kTuned = {sim::InstallValue::Dword(u"TxAsync", 1), sim::InstallValue::Dword(u"RxReqSize", 4096),
                       sim::InstallValue::Dword(u"EP2_SegmentSize", 4096)};

}  // namespace

int main(int argc, char** argv)
{
    // Whole requests: the loopback device ends no transfer with a
    // zero-length packet, so a last write of whole packets shorter than a
    // request would leave the anchor's last read waiting for ever.
    const std::uint64_t asked = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const std::uint64_t total = (asked + kRequestSize - 1) / kRequestSize * kRequestSize;
    if (total == 0) {
        std::fprintf(stderr, "usage: %s [bytes each way]\n", argv[0]);
        return 2;
    }
    struct Row {
        const char* name;
        std::function<Outcome()> run;
    };
    const Row rows[] = {
        {"bus limit (zevusbdv, loopback device)", [&] { return BusLimit(total); }},
        {"COM port, tuned settings", [&] { return ThroughComPort(total, kTuned); }},
        {"COM port, default settings", [&] { return ThroughComPort(total, {}); }},
    };
    std::printf("%llu bytes each way through a full-speed bus (19 packets of 64 bytes a frame: 1.216 MB/s)\n",
                static_cast<unsigned long long>(total));
    std::printf("%-40s %12s %10s %9s\n", "path", "MB/s", "vs bus", "wall s");
    bool failed = false;
    double anchor = 0;
    for (const Row& row : rows) {
        const Outcome outcome = row.run();
        if (!outcome.ok) {
            std::fprintf(stderr, "%s: %s\n", row.name, outcome.error.c_str());
            failed = true;
            continue;
        }
        // Only the bus limit is the anchor: a ratio to another row would
        // pass for one to the bus.
        if (&row == &rows[0]) {
            anchor = outcome.BytesPerSecond();
        }
        if (anchor == 0) {
            std::printf("%-40s %12.3f %10s %9.2f\n", row.name, outcome.BytesPerSecond() / 1e6, "-",
                        outcome.wallSeconds);
            continue;
        }
        std::printf("%-40s %12.3f %9.1f%% %9.2f\n", row.name, outcome.BytesPerSecond() / 1e6,
                    100.0 * outcome.BytesPerSecond() / anchor, outcome.wallSeconds);
    }
    return failed ? 1 : 0;
}
