// `vcomsim plug`: a loopback device on a simulated host controller, with
// zevusbdv installed for it; an application finds the device interface, opens
// the bulk pipes by name and closes them, then the device is unplugged.
#include "plug_command.h"

#include "loopback/loopback_device.h"
#include "kernel/wdm.h"
#include "sim/machine.h"
#include "sim/pnp_manager.h"
#include "usbsim/host_controller.h"
#include "win32/windows.h"
#include "zevusb_ioctl.h"
#include "zevusbdv.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace vcomsim {
namespace {

void Report(const char* what)
{
    sim::Machine& machine = sim::Machine::Current();
    std::printf("%9.3f ms  %s\n", static_cast<double>(machine.Now() - machine.BootTime()) / 1e4, what);
}

void OpenAndClosePipe(const std::string& interfacePath, const char* pipe)
{
    const std::string path = interfacePath + pipe;
    HANDLE handle = win32::CreateFile(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr,
                                      win32::OPEN_EXISTING, 0, nullptr);
    if (handle == win32::INVALID_HANDLE_VALUE) {
        std::printf("             open %s failed: error %lu\n", pipe, static_cast<unsigned long>(win32::GetLastError()));
        return;
    }
    std::printf("             opened and bound %s\n", pipe);
    win32::CloseHandle(handle);
}

void Scenario(const PlugOptions& options)
{
    sim::Machine& machine = sim::Machine::Current();
    usbsim::HostController& host = usbsim::HostController::Create(machine);
    if (options.trace) {
        host.Capture().TraceTo(&std::cout);
    }
    Report("host controller started; plugging a loopback device into port 1");
    PDEVICE_OBJECT pdo = host.Plug(1, usbdevices::LoopbackDevice::Make(),
                                   sim::InstallDescription{sim::DriverImage{u"\\Driver\\zevusbdv", UdvDriverEntry},
                                                           {},
                                                           {sim::InstallValue::Dword(u"MaximumTransferSize", 4096)}});
    const sim::DeviceNode* node = sim::PnpManager::Of(machine).Find(pdo);
    Report(node != nullptr && node->state == sim::DeviceNodeState::Started ? "zevusbdv started the device"
                                                                           : "the device did not start");
    for (const std::string& path : win32::EnumerateDeviceInterfaces(GUID_DEVINTERFACE_ZEVUSB)) {
        std::printf("             interface %s\n", path.c_str());
        OpenAndClosePipe(path, "\\PIPE00");
        OpenAndClosePipe(path, "\\PIPE01");
    }
    Report("unplugging");
    host.Unplug(1);
    host.WaitForPortChanges();
    sim::PnpManager::Of(machine).WaitIdle();
    Report("the stack is removed");
    if (!options.capturePath.empty()) {
        if (host.Capture().WritePcap(options.capturePath)) {
            std::printf("bus capture written to %s\n", options.capturePath.c_str());
        } else {
            std::fprintf(stderr, "vcomsim: cannot write %s\n", options.capturePath.c_str());
        }
    }
}

}  // namespace

int RunPlug(const PlugOptions& options, const sim::MachineOptions& machineOptions)
{
    sim::Machine machine(machineOptions);
    const sim::RunResult result = machine.Run([&] { Scenario(options); });
    if (result.stopped) {
        std::fprintf(stderr, "%s\n", result.report.message.c_str());
        return 1;
    }
    return 0;
}

}  // namespace vcomsim
