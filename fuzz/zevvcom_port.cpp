// zevvcom on a converter that sends what the input says: status bytes on the
// interrupt endpoint and data of any length on bulk IN, ahead of the
// firmware's own, interleaved with an application's requests on the open
// port (any serial or port control code with any buffers, reads and
// writes). The port comes down with the converter unplugged and the machine
// checks that nothing is left behind.
#include "fuzz_machine.h"
#include "fuzz_requests.h"

#include "converter/byte_stream_end.h"
#include "converter/converter_device.h"
#include "kernel/serial.h"
#include "zevvcom.h"
#include "zevvcom_resources.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr int kMaxSteps = 12;

sim::InstallDescription PortInstall()
{
    sim::DriverResource mof{VCOM_MOF_RESOURCE_TYPE, VCOM_MOF_RESOURCE_NAME, VCOM_MOF_RESOURCE_LANGUAGE,
                            std::vector<UCHAR>(VcomBinaryMof, VcomBinaryMof + VcomBinaryMofSize)};
    return sim::InstallDescription{sim::DriverImage{u"\\Driver\\zevusbdv", UdvDriverEntry},
                                   {sim::DriverImage{u"\\Driver\\zevvcom", VcomDriverEntry, {std::move(mof)}}},
                                   {sim::InstallValue::String(u"PortName", u"COM11")}};
}

// A serial control code: the functions the serial port defines and the
// port's own, with any transfer method.
ULONG ConsumeSerialCode(FuzzedDataProvider& input)
{
    ULONG function = input.ConsumeIntegralInRange<ULONG>(0, 0x2F);
    if (function == 0x2F) {
        function = input.ConsumeIntegralInRange<ULONG>(200, 201);
    }
    const ULONG method = input.ConsumeIntegralInRange<ULONG>(0, 3);
    return CTL_CODE(FILE_DEVICE_SERIAL_PORT, function, method, FILE_ANY_ACCESS);
}

void ReadOrWrite(HANDLE port, bool read, FuzzedDataProvider& input)
{
    std::vector<UCHAR> buffer = input.ConsumeBytes<UCHAR>(input.ConsumeIntegralInRange<std::size_t>(0, 512));
    win32::OVERLAPPED overlapped{};
    overlapped.hEvent = win32::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (read) {
        win32::ReadFile(port, buffer.data(), static_cast<win32::DWORD>(buffer.size()), nullptr, &overlapped);
    } else {
        win32::WriteFile(port, buffer.data(), static_cast<win32::DWORD>(buffer.size()), nullptr, &overlapped);
    }
    zevfuzz::WaitOrCancel(port, overlapped);
    win32::CloseHandle(overlapped.hEvent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const sim::MachineOptions schedule = zevfuzz::ConsumeSchedule(input);
    zevfuzz::RunMachine(schedule, [&] {
        usbsim::HostController& host = usbsim::HostController::Create(sim::Machine::Current());
        auto converter = usbdevices::ConverterDevice::Make(usbdevices::ConverterOptions{});
        converter->Connect(usbdevices::ByteStreamEnd::Make());
        host.Plug(1, converter, PortInstall());
        HANDLE port = win32::CreateFile("\\\\.\\COM11", win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr,
                                        win32::OPEN_EXISTING, win32::FILE_FLAG_OVERLAPPED, nullptr);
        if (port == win32::INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "the port did not open\n");
            std::abort();
        }
        for (int step = 0; step < kMaxSteps && input.remaining_bytes() > 0; ++step) {
            switch (input.ConsumeIntegralInRange<int>(0, 4)) {
            case 0:
                converter->QueueRawIn(usbdevices::ConverterDevice::kStatusEndpoint,
                                      input.ConsumeBytes<UCHAR>(input.ConsumeIntegralInRange<std::size_t>(0, 16)));
                break;
            case 1:
                converter->QueueRawIn(usbdevices::ConverterDevice::kReceiveEndpoint,
                                      input.ConsumeBytes<UCHAR>(input.ConsumeIntegralInRange<std::size_t>(0, 512)));
                break;
            case 2:
                zevfuzz::SendControl(port, ConsumeSerialCode(input), input);
                break;
            default:
                ReadOrWrite(port, input.ConsumeBool(), input);
                break;
            }
        }
        win32::CloseHandle(port);
        zevfuzz::Unplug(host);
    });
    return 0;
}
