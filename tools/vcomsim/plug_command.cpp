// `vcomsim plug`: the shortest run through the whole stack. Each device is
// installed and started by the Plug and Play manager; an application finds
// the device interface, asks the driver for its pipe table, opens every pipe
// by name ("\PIPE00", "\PIPE01", ...) and closes it again; then the devices
// leave and their stacks are removed. A device with the port driver on top
// shows its COM port instead: every open of its stack reaches the port.
#include "plug_command.h"

#include "com_port_listing.h"
#include "device_listing.h"
#include "report_json.h"

#include "win32/windows.h"

#include <cstdio>

namespace vcomsim {
namespace {

void OpenEveryPipe(Session& session, const PluggedDevice& device, const std::string& interfacePath)
{
    const DeviceView view = QueryDevice(interfacePath);
    if (!view.errors.empty()) {
        session.Fail(*device.config, view.errors.front());
        return;
    }
    std::size_t opened = 0;
    for (const PipeView& pipe : view.pipes) {
        HANDLE handle = win32::CreateFile(interfacePath + pipe.name, win32::GENERIC_READ | win32::GENERIC_WRITE, 0,
                                          nullptr, win32::OPEN_EXISTING, 0, nullptr);
        if (handle == win32::INVALID_HANDLE_VALUE) {
            session.Fail(*device.config, "opening " + pipe.name + " failed: Win32 error " +
                         std::to_string(win32::GetLastError()));
            continue;
        }
        if (session.Text()) {
            std::printf("              opened and bound %s\n", pipe.name.c_str());
        }
        win32::CloseHandle(handle);
        ++opened;
    }
    if (session.Text()) {
        std::printf("              %zu of %zu pipes opened\n", opened, view.pipes.size());
        return;
    }
    JsonValue& entry = session.DeviceJson(device);
    entry["pipes"] = PipesJson(view, *device.config);
    entry["pipesOpened"] = entry.value("pipesOpened", 0) + opened;
}

}  // namespace

int RunPlug(const SessionOptions& options)
{
    return RunSession(options, [](Session& session) {
        for (const PluggedDevice& device : session.Devices()) {
            if (device.started && HasComPort(*device.config)) {
                const ComPortView view = QueryComPort(device);
                if (session.Text()) {
                    std::fputs(FormatComPort(view).c_str(), stdout);
                } else {
                    session.DeviceJson(device)["comPort"] = ComPortJson(view);
                }
                if (!view.errors.empty()) {
                    session.Fail(*device.config, view.errors.front());
                }
                continue;
            }
            for (const std::string& path : device.interfaces) {
                OpenEveryPipe(session, device, path);
            }
        }
    });
}

}  // namespace vcomsim
