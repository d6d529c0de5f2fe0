// A serial converter plugged into the hub bench with its configuration
// selected, and the requests a driver sends it: port commands on the
// default pipe, writes, reads and status reads on its pipes.
#pragma once

#include "hub_test_bench.h"

#include "converter/byte_stream_end.h"
#include "converter/converter_device.h"
#include "converter/converter_protocol.h"
#include "converter/loopback_plug.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace usbtest {

constexpr std::size_t kTransmitPipe = 0;
constexpr std::size_t kReceivePipe = 1;
constexpr std::size_t kStatusPipe = 2;

struct ConverterBench {
    explicit ConverterBench(usbdevices::ConverterOptions options = {},
                            std::shared_ptr<usbdevices::FarEnd> farEnd = nullptr)
        : device(usbdevices::ConverterDevice::Make(options)), pdo(PlugWith(farEnd)),
          configuration(pdo, device->ConfigurationDescriptor(0).value())
    {
        EXPECT_EQ(configuration.Status(), STATUS_SUCCESS);
    }
    ~ConverterBench() { bench.host.Unplug(1); }

    USBD_PIPE_HANDLE Pipe(std::size_t index) const { return configuration.Handle(0, index); }

    // VCOM_REQ_PORT_COMMAND with `data` as its data stage.
    NTSTATUS Command(std::vector<UCHAR> data)
    {
        URB urb = VendorUrb(URB_FUNCTION_VENDOR_DEVICE, 0, usbdevices::VCOM_REQ_PORT_COMMAND, 0, 0, data.data(),
                            static_cast<ULONG>(data.size()));
        return SubmitUrb(pdo, &urb);
    }
    NTSTATUS Enable() { return Command({usbdevices::VCOM_CMD_PORT_ENABLE, 0x01}); }
    NTSTATUS SetModemControl(UCHAR lines) { return Command({usbdevices::VCOM_CMD_MODEM_CONTROL, lines}); }

    // Transfers left in flight, for tests that watch them wait.
    std::unique_ptr<Transfer> StartWrite(const std::vector<UCHAR>& bytes)
    {
        auto write = std::make_unique<Transfer>(pdo, Pipe(kTransmitPipe), bytes.size(), 0);
        std::copy(bytes.begin(), bytes.end(), write->buffer.begin());
        write->Send();
        return write;
    }
    std::unique_ptr<Transfer> StartRead(std::size_t length, std::size_t pipe = kReceivePipe)
    {
        auto read = std::make_unique<Transfer>(pdo, Pipe(pipe), length, kReadFlags);
        read->Send();
        return read;
    }

    NTSTATUS Write(const std::vector<UCHAR>& bytes) { return StartWrite(bytes)->request.Wait(); }
    // One read of up to `length` bytes; the bytes it got.
    std::vector<UCHAR> Read(std::size_t length)
    {
        std::unique_ptr<Transfer> read = StartRead(length);
        EXPECT_EQ(read->request.Wait(), STATUS_SUCCESS);
        return read->Data();
    }
    // One status read; nothing when it failed.
    std::optional<UCHAR> ReadStatus()
    {
        std::unique_ptr<Transfer> read = StartRead(1, kStatusPipe);
        if (read->request.Wait() != STATUS_SUCCESS || read->Moved() != 1) {
            return std::nullopt;
        }
        return read->buffer[0];
    }

    HubBench bench;
    std::shared_ptr<usbdevices::ConverterDevice> device;
    PDEVICE_OBJECT pdo;
    Configuration configuration;

private:
    PDEVICE_OBJECT PlugWith(std::shared_ptr<usbdevices::FarEnd> farEnd)
    {
        if (farEnd) {
            device->Connect(std::move(farEnd));
        }
        return bench.Plug(1, device);
    }
};

}  // namespace usbtest
