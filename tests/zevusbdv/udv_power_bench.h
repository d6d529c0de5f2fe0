// What the power tests of zevusbdv share: serial devices with or without
// remote wake-up and with the power capabilities a test chooses, a started
// device with its bulk IN pipe open, reads sent the way a kernel client
// sends them, and work on a thread of its own.
#pragma once

#include "udv_test_bench.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace udvtest {

constexpr UCHAR POWER_BULK_IN = 0x81;

// The serial configuration, announcing remote wake-up (bmAttributes bit 5);
// `more` adds endpoints to its interface after the serial ones.
inline std::vector<UCHAR> WakeableSerialConfiguration(
    const std::function<void(usbsim::ConfigurationBuilder&)>& more = {})
{
    usbsim::ConfigurationBuilder builder;
    builder.RemoteWakeup().Interface(0, 0, 0xFF, 0, 0).Bulk(0x81, 64).Bulk(0x01, 64).Interrupt(0x82, 8, 4);
    if (more) {
        more(builder);
    }
    return builder.Build();
}

// Runs `body` on a thread of its own; `done` is set when it returns.
struct Background {
    NTSTATUS status = STATUS_PENDING;
    bool done = false;

    Background(sim::Machine& machine, std::function<NTSTATUS()> body)
    {
        machine.CreateThread("background", [this, body = std::move(body)] {
            status = body();
            done = true;
        });
    }
};

// A read of `length` bytes on `file`, with an MDL over its own buffer, sent
// at construction and waited for later.
struct PendingRead : RequestBuffer, ClientIrp {
    PendingRead(PDEVICE_OBJECT target, PFILE_OBJECT file, ULONG length)
        : RequestBuffer{std::vector<UCHAR>(length)},
          ClientIrp(target, IRP_MJ_READ, file, MdlOver(buffer),
                    [length](PIRP, PIO_STACK_LOCATION next) { next->Parameters.Read.Length = length; })
    {
    }
};

// A started serial device with its bulk IN pipe ("\PIPE00") open.
struct PowerBench {
    UdvBench bench;
    std::shared_ptr<usbdevices::ConfigurableDevice> device;
    PFILE_OBJECT in = nullptr;
    sim::PowerManager& power = sim::PowerManager::Of(bench.machine);

    // `capabilities`, when given, replace what the configuration implies.
    explicit PowerBench(std::vector<UCHAR> configuration,
                        std::optional<usbsim::PowerCapabilities> capabilities = std::nullopt,
                        const std::function<void(UdvBench&)>& beforePlug = {})
        : device(MakeDevice(std::move(configuration)))
    {
        if (capabilities.has_value()) {
            device->SetPowerCapabilities(*capabilities);
        }
        if (beforePlug) {
            beforePlug(bench);
        }
        bench.Plug(device);
        in = bench.OpenPipe(u"\\PIPE00");
    }

    PUDV_DEVICE_EXTENSION Extension() const { return bench.Extension(); }

    std::unique_ptr<PendingRead> Read(ULONG length = 64)
    {
        return std::make_unique<PendingRead>(Top(bench.pdo), in, length);
    }

    // A read that the device answers at once with `bytes` bytes.
    RequestOutcome ReadAnswered(ULONG bytes = 8)
    {
        device->QueueIn(POWER_BULK_IN, std::vector<UCHAR>(bytes, 0x5A));
        return Read()->Wait();
    }

    // The power requests of the device-control interface, sent by a kernel client.
    NTSTATUS PowerDown() { return SendControl(Top(bench.pdo), IOCTL_ZEVUSB_POWER_DOWN, in).status; }
    NTSTATUS PowerUp() { return SendControl(Top(bench.pdo), IOCTL_ZEVUSB_POWER_UP, in).status; }

    void Finish()
    {
        bench.Close(in);
        bench.host.Unplug(1);
    }
};

}  // namespace udvtest
