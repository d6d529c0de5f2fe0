// zevusbdv's control codes with any buffers: a started device, handles on
// the device and on each pipe, and from the input a sequence of
// device-control requests, each with its handle, function, transfer method
// (so also the codes the driver does not define), input bytes and output
// length. The application's buffers are exactly as long as it says, so a
// driver that reads or writes past either is a sanitizer report. A request
// the driver holds is cancelled after a second of virtual time; one that the
// cancel does not end leaves the machine deadlocked, which stops it.
#include "fuzz_machine.h"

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
constexpr std::size_t kMaxBuffer = 1024;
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

void SendControl(HANDLE file, FuzzedDataProvider& input)
{
    const ULONG function = input.ConsumeIntegralInRange<ULONG>(0, 0x13);
    const ULONG method = input.ConsumeIntegralInRange<ULONG>(0, 3);
    const ULONG code = CTL_CODE(FILE_DEVICE_ZEVUSB, function, method, FILE_ANY_ACCESS);
    std::vector<UCHAR> in = input.ConsumeBytes<UCHAR>(input.ConsumeIntegralInRange<std::size_t>(0, kMaxBuffer));
    std::vector<UCHAR> out(input.ConsumeIntegralInRange<std::size_t>(0, kMaxBuffer));
    const bool nullIn = input.ConsumeBool();
    const bool nullOut = input.ConsumeBool();

    win32::OVERLAPPED overlapped{};
    overlapped.hEvent = win32::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    win32::DeviceIoControl(file, code, nullIn ? nullptr : in.data(), static_cast<win32::DWORD>(in.size()),
                           nullOut ? nullptr : out.data(), static_cast<win32::DWORD>(out.size()), nullptr,
                           &overlapped);
    if (win32::WaitForSingleObject(overlapped.hEvent, 1000) == win32::WAIT_TIMEOUT) {
        win32::CancelIo(file);
    }
    win32::DWORD bytes = 0;
    win32::GetOverlappedResult(file, &overlapped, &bytes, TRUE);
    win32::CloseHandle(overlapped.hEvent);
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
                SendControl(file, input);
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
