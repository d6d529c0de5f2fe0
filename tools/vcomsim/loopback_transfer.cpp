#include "loopback_transfer.h"

#include "transfer_progress.h"

#include "converter/converter_device.h"
#include "usb/descriptors.h"
#include "usb/urb.h"
#include "win32/windows.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace vcomsim {
namespace {

// A transfer that moves no byte for this long has stalled.
constexpr win32::DWORD kStallMilliseconds = 10'000;

// Bytes that do not repeat at any packet or segment size, so that a lost,
// doubled or reordered packet shows: the byte at each offset of the stream.
UCHAR PatternByte(std::size_t offset)
{
    return static_cast<UCHAR>(offset * 131 + offset / 251 + 7);
}

const PipeView* FindBulkPipe(const DeviceView& view, bool in)
{
    for (const PipeView& pipe : view.pipes) {
        if (pipe.info.PipeType == UsbdPipeTypeBulk && USB_ENDPOINT_DIRECTION_IN(pipe.info.EndpointAddress) == in) {
            return &pipe;
        }
    }
    return nullptr;
}

// One direction of the stream: at most one request pending on its handle,
// so the bytes keep their order.
struct Direction {
    HANDLE file = win32::INVALID_HANDLE_VALUE;
    win32::OVERLAPPED overlapped{};
    bool pending = false;
    std::uint32_t asked = 0;
    std::size_t done = 0;  // bytes moved by completed requests
};

std::string Win32Failure(const char* what, const std::string& pipe)
{
    return std::string(what) + " on " + pipe + " failed: Win32 error " + std::to_string(win32::GetLastError());
}

// The bytes are made as they are written and compared as they come back,
// one request's worth at a time, so that a long transfer holds no more
// memory than a short one.
class Stream {
public:
    Stream(const TransferSettings& settings, std::size_t inPacketSize, HANDLE event)
        : settings_(settings), packetSize_(std::max<std::size_t>(inPacketSize, 1)), total_(settings.bytes)
    {
        write_.overlapped.hEvent = event;
        read_.overlapped.hEvent = event;
    }

    Direction& Write() { return write_; }
    Direction& Read() { return read_; }
    std::size_t Total() const { return total_; }
    bool Finished() const { return read_.done == total_ && !write_.pending; }
    // The offset of the first byte that came back changed, if one did.
    std::optional<std::size_t> FirstMismatch() const { return firstMismatch_; }

    // Issues what is not pending yet; false with `error` set on a refusal.
    bool Issue(std::string& error, const std::string& outName, const std::string& inName)
    {
        if (!write_.pending && write_.done < total_) {
            write_.asked = static_cast<std::uint32_t>(std::min<std::size_t>(settings_.ioSize, total_ - write_.done));
            writeBuffer_.resize(write_.asked);
            for (std::size_t index = 0; index < writeBuffer_.size(); ++index) {
                writeBuffer_[index] = PatternByte(write_.done + index);
            }
            if (!Start(win32::WriteFile(write_.file, writeBuffer_.data(), write_.asked, nullptr, &write_.overlapped),
                       write_)) {
                error = Win32Failure("WriteFile", outName);
                return false;
            }
        }
        if (!read_.pending && read_.done < total_) {
            read_.asked = ReadSize();
            readBuffer_.resize(read_.asked);
            if (!Start(win32::ReadFile(read_.file, readBuffer_.data(), read_.asked, nullptr, &read_.overlapped),
                       read_)) {
                error = Win32Failure("ReadFile", inName);
                return false;
            }
        }
        return true;
    }

    // Collects what completed; whether anything did. False in `ok` with
    // `error` set when a request failed.
    bool Collect(bool& ok, std::string& error, const std::string& outName, const std::string& inName)
    {
        bool progressed = false;
        for (Direction* direction : {&write_, &read_}) {
            if (!direction->pending || !win32::HasOverlappedIoCompleted(&direction->overlapped)) {
                continue;
            }
            direction->pending = false;
            progressed = true;
            win32::DWORD moved = 0;
            const bool isWrite = direction == &write_;
            if (!win32::GetOverlappedResult(direction->file, &direction->overlapped, &moved, FALSE)) {
                ok = false;
                error = Win32Failure(isWrite ? "WriteFile" : "ReadFile", isWrite ? outName : inName);
                continue;
            }
            if (isWrite && moved != direction->asked) {
                ok = false;
                error = "a write of " + std::to_string(direction->asked) + " bytes moved " + std::to_string(moved);
            }
            moved = std::min<win32::DWORD>(moved, direction->asked);
            if (!isWrite) {
                Compare(moved);
            }
            direction->done += moved;
        }
        return progressed;
    }

private:
    // Whole packets, since a packet larger than the room left in a read
    // overruns it; and never more than is still to come back, since a read
    // of whole packets the device cannot fill would wait for ever.
    std::uint32_t ReadSize() const
    {
        const std::size_t packets = std::max<std::size_t>(settings_.ioSize / packetSize_, 1);
        return static_cast<std::uint32_t>(std::min(packets * packetSize_, total_ - read_.done));
    }

    void Compare(std::size_t moved)
    {
        for (std::size_t index = 0; index < moved && !firstMismatch_; ++index) {
            if (readBuffer_[index] != PatternByte(read_.done + index)) {
                firstMismatch_ = read_.done + index;
            }
        }
    }

    static bool Start(win32::BOOL result, Direction& direction)
    {
        if (!result && win32::GetLastError() != win32::ERROR_IO_PENDING) {
            return false;
        }
        // Done at once or not: its outcome is collected from the OVERLAPPED.
        direction.pending = true;
        return true;
    }

    TransferSettings settings_;
    std::size_t packetSize_;
    std::size_t total_;
    std::vector<UCHAR> writeBuffer_;  // the request pending on each pipe
    std::vector<UCHAR> readBuffer_;
    std::optional<std::size_t> firstMismatch_;
    Direction write_;
    Direction read_;
};

HANDLE OpenOverlapped(const std::string& path)
{
    return win32::CreateFile(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr, win32::OPEN_EXISTING,
                             win32::FILE_FLAG_OVERLAPPED, nullptr);
}

// Ends whatever is still pending after a failure, so the handles can close.
void Abandon(Direction& direction)
{
    if (direction.pending) {
        win32::CancelIo(direction.file);
        win32::DWORD moved = 0;
        win32::GetOverlappedResult(direction.file, &direction.overlapped, &moved, TRUE);
        direction.pending = false;
    }
}

void StreamData(Stream& stream, TransferResult& result)
{
    sim::Machine& machine = sim::Machine::Current();
    const sim::Time start = machine.Now();
    bool ok = true;
    TransferProgress progress(stderr, stream.Total());
    // A COM port's read ends empty when its time-out passes, so a stall
    // shows as time without bytes rather than as a wait that times out.
    sim::Time lastMoved = start;
    std::size_t movedSoFar = 0;
    const auto stalled = [&] {
        const std::size_t moved = stream.Read().done + stream.Write().done;
        if (moved != movedSoFar) {
            movedSoFar = moved;
            lastMoved = machine.Now();
        }
        return machine.Now() - lastMoved >= static_cast<sim::Time>(kStallMilliseconds) * sim::kMillisecond;
    };
    while (ok && !stream.Finished()) {
        progress.Update(stream.Read().done);
        if (!stream.Issue(result.error, result.outPipe, result.inPipe)) {
            ok = false;
            break;
        }
        const bool completed = stream.Collect(ok, result.error, result.outPipe, result.inPipe);
        const bool waitTimedOut =
            !completed &&
            win32::WaitForSingleObject(stream.Write().overlapped.hEvent, kStallMilliseconds) == win32::WAIT_TIMEOUT;
        if (ok && (waitTimedOut || stalled())) {
            ok = false;
            result.error = "no byte moved for " + std::to_string(kStallMilliseconds / 1000) + " s";
        }
    }
    result.elapsed = machine.Now() - start;
    Abandon(stream.Write());
    Abandon(stream.Read());
    result.bytes = stream.Read().done;
    if (ok && stream.FirstMismatch()) {
        ok = false;
        result.error = "the data came back changed from byte " + std::to_string(*stream.FirstMismatch());
    }
    result.ok = ok;
}

// The URBs of the transfer: what the bus counted on its two endpoints
// between `before` and now.
void CountUrbs(const usbsim::BusCapture& capture, int port, const usbsim::EndpointTally (&before)[2],
               TransferResult& result, UCHAR outEndpoint, UCHAR inEndpoint)
{
    const usbsim::EndpointTally out = capture.Tally(port, outEndpoint);
    const usbsim::EndpointTally in = capture.Tally(port, inEndpoint);
    result.outUrbs = static_cast<unsigned>(out.urbs - before[0].urbs);
    result.inUrbs = static_cast<unsigned>(in.urbs - before[1].urbs);
    result.largestOutUrb = out.largestLength;
    result.largestInUrb = in.largestLength;
}

// A COM port sends its bytes at 115200 baud 8N1, and a read returns as soon
// as a byte is there: with a per-byte line, waiting for whole requests would
// only add the read's time-out.
bool PrepareComPort(HANDLE port)
{
    win32::DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!win32::GetCommState(port, &dcb)) {
        return false;
    }
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = win32::NOPARITY;
    dcb.StopBits = win32::ONESTOPBIT;
    // RTS/CTS flow control: through the plug the converter's receiver holds
    // its own transmitter back when it fills, where without it a line
    // faster than the reads would overrun and lose bytes.
    dcb.fBinary = 1;
    dcb.fOutxCtsFlow = 1;
    dcb.fRtsControl = win32::RTS_CONTROL_HANDSHAKE;
    dcb.fOutxDsrFlow = 0;
    dcb.fDsrSensitivity = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fDtrControl = win32::DTR_CONTROL_ENABLE;
    win32::COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = win32::MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = win32::MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = kStallMilliseconds;
    return win32::SetCommState(port, &dcb) && win32::SetCommTimeouts(port, &timeouts);
}

}  // namespace

TransferResult RunComPortLoop(const std::string& portName, int port, const TransferSettings& settings,
                              const usbsim::BusCapture& capture)
{
    TransferResult result;
    result.outPipe = portName;
    result.inPipe = portName;
    HANDLE event = win32::CreateEvent(nullptr, FALSE, FALSE, nullptr);
    // Reads take what has come, one byte or more, so they need no packet rounding.
    Stream stream(settings, 1, event);
    const HANDLE file = OpenOverlapped("\\\\.\\" + portName);
    stream.Write().file = file;
    stream.Read().file = file;
    const usbsim::EndpointTally before[2] = {
        capture.Tally(port, usbdevices::ConverterDevice::kTransmitEndpoint),
        capture.Tally(port, usbdevices::ConverterDevice::kReceiveEndpoint)};
    if (file == win32::INVALID_HANDLE_VALUE) {
        result.error = Win32Failure("CreateFile", "\\\\.\\" + portName);
    } else if (!PrepareComPort(file)) {
        result.error = Win32Failure("SetCommState", portName);
    } else {
        StreamData(stream, result);
    }
    if (file != win32::INVALID_HANDLE_VALUE) {
        win32::CloseHandle(file);
    }
    win32::CloseHandle(event);
    CountUrbs(capture, port, before, result, usbdevices::ConverterDevice::kTransmitEndpoint,
              usbdevices::ConverterDevice::kReceiveEndpoint);
    return result;
}

TransferResult RunLoopbackTransfer(const std::string& interfacePath, const DeviceView& view, int port,
                                   const TransferSettings& settings, const usbsim::BusCapture& capture)
{
    TransferResult result;
    const PipeView* out = FindBulkPipe(view, false);
    const PipeView* in = FindBulkPipe(view, true);
    if (out == nullptr || in == nullptr) {
        result.error = "the device has no bulk OUT and bulk IN pipe to loop through";
        return result;
    }
    result.outPipe = out->name;
    result.inPipe = in->name;
    HANDLE event = win32::CreateEvent(nullptr, FALSE, FALSE, nullptr);
    Stream stream(settings, in->info.MaximumPacketSize, event);
    stream.Write().file = OpenOverlapped(interfacePath + out->name);
    stream.Read().file = OpenOverlapped(interfacePath + in->name);
    const usbsim::EndpointTally before[2] = {capture.Tally(port, out->info.EndpointAddress),
                                             capture.Tally(port, in->info.EndpointAddress)};
    if (stream.Write().file == win32::INVALID_HANDLE_VALUE || stream.Read().file == win32::INVALID_HANDLE_VALUE) {
        result.error = Win32Failure("opening the pipes", interfacePath);
    } else {
        StreamData(stream, result);
    }
    for (HANDLE handle : {stream.Write().file, stream.Read().file}) {
        if (handle != win32::INVALID_HANDLE_VALUE) {
            win32::CloseHandle(handle);
        }
    }
    win32::CloseHandle(event);
    CountUrbs(capture, port, before, result, out->info.EndpointAddress, in->info.EndpointAddress);
    return result;
}

std::string FormatTransfer(const TransferResult& result, bool realTime)
{
    char text[512];
    const double milliseconds = static_cast<double>(result.elapsed) / static_cast<double>(sim::kMillisecond);
    const char* clock = realTime ? "wall-clock" : "simulated";
    std::string throughput = "not measurable (no time passed)";
    if (result.elapsed > 0) {
        char rate[64];
        std::snprintf(rate, sizeof(rate), "%.1f KiB/s each way",
                      static_cast<double>(result.bytes) / 1024.0 / (milliseconds / 1000.0));
        throughput = rate;
    }
    std::snprintf(text, sizeof(text),
                  "  loopback: %llu bytes written to %s and read back from %s in %.3f ms of %s time: %s%s\n"
                  "  bus: %u OUT URBs of at most %lu bytes, %u IN URBs of at most %lu bytes\n",
                  static_cast<unsigned long long>(result.bytes), result.outPipe.c_str(), result.inPipe.c_str(),
                  milliseconds, clock, throughput.c_str(), result.ok ? ", data verified" : "", result.outUrbs,
                  static_cast<unsigned long>(result.largestOutUrb), result.inUrbs,
                  static_cast<unsigned long>(result.largestInUrb));
    std::string report = text;
    if (!result.ok) {
        report += "  ** loopback failed: " + result.error + "\n";
    }
    return report;
}

}  // namespace vcomsim
