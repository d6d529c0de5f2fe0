// zevusbdv's control codes with any buffers: a started device, handles on
// the device and on each pipe, and from the input a sequence of
// device-control requests, each with its handle, function, transfer method
// (so also the codes the driver does not define), input bytes and output
// length.
#include "fuzz_machine.h"
#include "fuzz_requests.h"

#include "testdevice/configurable_device.h"
#include "usb/descriptor_builder.h"
#include "win32/windows.h"
#include "zevusb_ioctl.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int kMaxRequests = 8;
const char* const kHandleNames[] = {"", "\\PIPE00", "\\PIPE01", "\\PIPE02"};

// Interface 0 of the vendor class: bulk IN 0x81, bulk OUT 0x01, interrupt IN 0x82.
std::shared_ptr<usbdevices::ConfigurableDevice> MakeDevice(const std::vector<UCHAR>& inData, bool answerVendor)
{
    auto device = usbdevices::ConfigurableDevice::Make(
        usbsim::MakeDeviceDescriptor(0x0547, 0x1002),
        usbsim::ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).Bulk(0x81, 64).Bulk(0x01, 64).Interrupt(0x82, 8, 4).Build());
    device->QueueIn(0x81, inData);
    device->QueueIn(0x82, inData);
    // Vendor requests are answered with as much data as they ask for, or
    // stalled, as the input chooses.
    device->SetControlResponder([answerVendor](const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR>)
                                    -> std::optional<usbsim::ControlReply> {
        if (!answerVendor) {
            return std::nullopt;
        }
        const bool in = (setup.bmRequestType & 0x80) != 0;
        return usbsim::ControlReply::Ack(std::vector<UCHAR>(in ? setup.wLength : 0, 0x5A));
    });
    return device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const sim::MachineOptions schedule = zevfuzz::ConsumeSchedule(input);
    const bool answerVendor = input.ConsumeBool();
    const std::vector<UCHAR> inData = input.ConsumeBytes<UCHAR>(input.ConsumeIntegralInRange<std::size_t>(0, 256));
    zevfuzz::RunMachine(schedule, [&] {
        usbsim::HostController& host = usbsim::HostController::Create(sim::Machine::Current());
        host.Plug(1, MakeDevice(inData, answerVendor), zevfuzz::UsbDriverOnly());
        const std::vector<std::string> interfaces = win32::EnumerateDeviceInterfaces(GUID_DEVINTERFACE_ZEVUSB);
        if (interfaces.size() != 1) {
            std::fprintf(stderr, "the device did not start\n");
            std::abort();
        }
        std::vector<HANDLE> handles;
        for (const char* name : kHandleNames) {
            handles.push_back(win32::CreateFile(interfaces[0] + name, win32::GENERIC_READ | win32::GENERIC_WRITE, 0,
                                                nullptr, win32::OPEN_EXISTING, win32::FILE_FLAG_OVERLAPPED, nullptr));
        }
        for (int request = 0; request < kMaxRequests && input.remaining_bytes() > 0; ++request) {
            HANDLE file = handles[input.ConsumeIntegralInRange<std::size_t>(0, handles.size() - 1)];
            if (file != win32::INVALID_HANDLE_VALUE) {
                const ULONG function = input.ConsumeIntegralInRange<ULONG>(0, 0x13);
                const ULONG method = input.ConsumeIntegralInRange<ULONG>(0, 3);
                zevfuzz::SendControl(file, CTL_CODE(FILE_DEVICE_ZEVUSB, function, method, FILE_ANY_ACCESS), input);
            }
        }
        for (HANDLE file : handles) {
            if (file != win32::INVALID_HANDLE_VALUE) {
                win32::CloseHandle(file);
            }
        }
        zevfuzz::Unplug(host);
    });
    return 0;
}
