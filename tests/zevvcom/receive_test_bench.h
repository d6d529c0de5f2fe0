// What the receive-side tests of zevvcom share: the port bench with the port
// opened through its interface, as an application opens it, and reads and
// serial controls sent to the port device as a kernel client sends them.
#pragma once

#include "vcom_test_bench.h"

#include "sim/io_open.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace vcomtest {

using simtest::ClientIrp;
using simtest::IrpBuffers;
using simtest::NowMs;
using simtest::RequestBuffer;
using simtest::RequestOutcome;
// A read of `length` bytes on the port, sent at construction.
struct PortRead : RequestBuffer, ClientIrp {
    PortRead(PDEVICE_OBJECT port, ULONG length)
        : RequestBuffer{std::vector<UCHAR>(length)},
          ClientIrp(port, IRP_MJ_READ, nullptr, IrpBuffers{buffer.empty() ? nullptr : buffer.data()},
                    [length](PIRP, PIO_STACK_LOCATION location) { location->Parameters.Read.Length = length; })
    {
    }
    // The bytes the read returned.
    std::vector<UCHAR> Data() const
    {
        const auto count = std::min<std::size_t>(irp->IoStatus.Information, buffer.size());
        return std::vector<UCHAR>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    }
};

// A serial control request with `input` in its system buffer and room for
// `outputLength` bytes of output.
struct PortControl : RequestBuffer, ClientIrp {
    PortControl(PDEVICE_OBJECT port, ULONG code, std::vector<UCHAR> input, ULONG outputLength,
                const simtest::PrepareRequest& prepare = {})
        : RequestBuffer{Sized(input, outputLength)},
          ClientIrp(port, IRP_MJ_DEVICE_CONTROL, nullptr, IrpBuffers{buffer.data()},
                    [&](PIRP request, PIO_STACK_LOCATION location) {
                        location->Parameters.DeviceIoControl.IoControlCode = code;
                        location->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(input.size());
                        location->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
                        if (prepare) {
                            prepare(request, location);
                        }
                    })
    {
    }
    ULONG OutputUlong() const
    {
        ULONG value = 0;
        std::copy_n(buffer.begin(), sizeof(value), reinterpret_cast<UCHAR*>(&value));
        return value;
    }

private:
    static std::vector<UCHAR> Sized(std::vector<UCHAR> input, ULONG outputLength)
    {
        // Room for a ULONG at least, so an output of 0 can be seen written.
        input.resize(std::max<std::size_t>({input.size(), outputLength, sizeof(ULONG)}), 0xEE);
        return input;
    }
};

inline std::vector<UCHAR> UlongBytes(ULONG value)
{
    const auto* bytes = reinterpret_cast<const UCHAR*>(&value);
    return std::vector<UCHAR>(bytes, bytes + sizeof(value));
}

// The read time-outs and their mode, as the time-out request sets them.
struct ReadTimeouts {
    ULONG interval = MAXULONG;
    ULONG multiplier = 0;
    ULONG constant = 0;
    LONG mode = VCOM_READ_IMMEDIATE;
};

inline ReadTimeouts Immediate() { return {MAXULONG, 0, 0, VCOM_READ_IMMEDIATE}; }
inline ReadTimeouts AnyByte(ULONG constant) { return {MAXULONG, MAXULONG, constant, VCOM_READ_ANY_BYTE}; }
inline ReadTimeouts Untimed() { return {0, 0, 0, VCOM_READ_UNTIMED}; }
inline ReadTimeouts Timed(ULONG interval, ULONG multiplier, ULONG constant)
{
    return {interval, multiplier, constant, VCOM_READ_TIMED};
}

// The port bench with one converter plugged and its port's receive side
// opened on demand; whatever is open is closed before the converter leaves.
struct ReceiveBench : VcomBench {
    explicit ReceiveBench(Values values = {}) { port = Plug(std::move(values)); }
    ~ReceiveBench()
    {
        if (sim::Machine::CurrentHalted()) {
            return;  // unwound after the verifier stopped the machine
        }
        if (opened) {
            Close();
        }
        Unplug();
    }

    PVCOM_DEVICE_EXTENSION Port() const { return VcomExtension(port); }

    // Opens the port as an application does, through its interface: the
    // port's create binds the pipes, enables the device and starts the engines.
    void Open()
    {
        const NTSTATUS status = sim::OpenFileObject(sim::ToU16String(Port()->InterfaceName), {}, &file);
        ASSERT_EQ(status, STATUS_SUCCESS);
        opened = true;
    }

    // The handle goes: cleanup, then close.
    void Close()
    {
        opened = false;
        EXPECT_EQ(sim::CleanupFileObject(file), STATUS_SUCCESS);
        EXPECT_EQ(sim::CloseFileObject(file), STATUS_SUCCESS);
        file = nullptr;
    }

    void SetTimeouts(const ReadTimeouts& timeouts)
    {
        Port()->Timeouts.ReadIntervalTimeout = timeouts.interval;
        Port()->Timeouts.ReadTotalTimeoutMultiplier = timeouts.multiplier;
        Port()->Timeouts.ReadTotalTimeoutConstant = timeouts.constant;
        Port()->ReadTimeoutMode = timeouts.mode;
    }

    // Sends `bytes` from the far end and lets the engine take them into the
    // ring (at most `limitMs` of virtual time).
    void Deliver(const std::vector<UCHAR>& bytes) { farEnd->Write(std::span<const UCHAR>(bytes)); }
    bool RingHolds(ULONG count, LONGLONG limitMs = 1000)
    {
        return simtest::WaitUntil([&] { return Port()->RxRing.Count == count; }, limitMs);
    }

    // What the ring holds, up to `atMost` bytes, read at once in the
    // immediate mode.
    std::vector<UCHAR> Drain(ULONG atMost = 4096)
    {
        SetTimeouts(Immediate());
        PortRead read(port, atMost);
        EXPECT_EQ(read.Finish().status, STATUS_SUCCESS);
        return read.Data();
    }

    // Whether the ring comes to hold `count` bytes with the gate closed; the
    // gate closes just after the bytes enter, so both are waited for.
    bool GateClosedWith(ULONG count, LONGLONG limitMs = 1000)
    {
        return simtest::WaitUntil([&] { return Port()->RxRing.Count == count && !Port()->RxAccepting; }, limitMs);
    }

    RequestOutcome SetWaitMask(ULONG mask)
    {
        return PortControl(port, IOCTL_SERIAL_SET_WAIT_MASK, UlongBytes(mask), 0).Finish();
    }
    // A wait-on-mask request, sent.
    std::unique_ptr<PortControl> WaitOnMask(const simtest::PrepareRequest& prepare = {})
    {
        return std::make_unique<PortControl>(port, IOCTL_SERIAL_WAIT_ON_MASK, std::vector<UCHAR>{}, sizeof(ULONG),
                                             prepare);
    }

    // Bulk-in reads submitted on the receive pipe so far.
    std::size_t BulkInSubmits() const
    {
        const auto& records = host.Capture().Records();
        return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const auto& record) {
            return record.event == usbsim::CaptureEvent::Submit &&
                   record.endpoint == usbdevices::ConverterDevice::kReceiveEndpoint;
        }));
    }

    PDEVICE_OBJECT port = nullptr;
    PFILE_OBJECT file = nullptr;
    bool opened = false;
};

// Runs `body` on a fresh machine with an opened port.
template <class Body>
void WithOpenPort(Body body, Values values = {}, sim::MachineOptions options = sim::MachineOptions::ForTest())
{
    simtest::RunOnMachine(
        [&] {
            ReceiveBench bench(values);
            bench.Open();
            body(bench);
        },
        options);
}

}  // namespace vcomtest
