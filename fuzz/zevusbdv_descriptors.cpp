// zevusbdv's start on a device whose descriptors come from the input: the
// device descriptor, then the configuration set (any wTotalLength, any
// interface and endpoint descriptors of any length, count and order), each
// possibly cut short of what the request asked for. Whatever the device
// returns, the start succeeds or fails cleanly and the stack comes down
// without a leak; a read past what the device returned is a sanitizer report.
#include "fuzz_machine.h"

#include "testdevice/configurable_device.h"
#include "usb/descriptors.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    USB_DEVICE_DESCRIPTOR device{};
    const std::vector<UCHAR> deviceBytes = input.ConsumeBytes<UCHAR>(sizeof(device));
    if (!deviceBytes.empty()) {
        std::memcpy(&device, deviceBytes.data(), deviceBytes.size());
    }
    // The device and configuration descriptors the device answers with, each
    // cut to at most this many bytes when the input asks for it.
    const bool truncateDevice = input.ConsumeBool();
    const USHORT deviceLimit = input.ConsumeIntegralInRange<USHORT>(0, sizeof(device));
    const bool truncateConfiguration = input.ConsumeBool();
    const USHORT configurationLimit = input.ConsumeIntegral<USHORT>();
    const sim::MachineOptions schedule = zevfuzz::ConsumeSchedule(input);
    std::vector<UCHAR> configuration = input.ConsumeRemainingBytes<UCHAR>();

    zevfuzz::RunMachine(schedule, [&] {
        auto model = usbdevices::ConfigurableDevice::Make(device, std::move(configuration));
        if (truncateDevice) {
            model->TruncateDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, deviceLimit);
        }
        if (truncateConfiguration) {
            model->TruncateDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, configurationLimit);
        }
        usbsim::HostController& host = usbsim::HostController::Create(sim::Machine::Current());
        if (host.Plug(1, model, zevfuzz::UsbDriverOnly()) != nullptr) {
            zevfuzz::Unplug(host);
        }
    });
    return 0;
}
