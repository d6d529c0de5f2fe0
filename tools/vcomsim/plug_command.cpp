// `vcomsim plug`: the shortest run through the whole stack. Each device is
// installed and started by the Plug and Play manager; an application finds
// the device interface, opens every pipe by name ("\PIPE00", "\PIPE01", ...)
// and closes it again; then the devices leave and their stacks are removed.
#include "plug_command.h"

#include "win32/windows.h"

#include <cstdio>

namespace vcomsim {
namespace {

// Pipe names are two hexadecimal digits.
constexpr int kMaximumPipes = 256;

void OpenEveryPipe(const std::string& interfacePath)
{
    for (int index = 0; index < kMaximumPipes; ++index) {
        char name[16];
        std::snprintf(name, sizeof(name), "\\PIPE%02X", index);
        HANDLE handle = win32::CreateFile(interfacePath + name, win32::GENERIC_READ | win32::GENERIC_WRITE, 0,
                                          nullptr, win32::OPEN_EXISTING, 0, nullptr);
        if (handle == win32::INVALID_HANDLE_VALUE) {
            std::printf("              %s: no such pipe (error %lu)\n", name,
                        static_cast<unsigned long>(win32::GetLastError()));
            return;
        }
        std::printf("              opened and bound %s\n", name);
        win32::CloseHandle(handle);
    }
}

}  // namespace

int RunPlug(const SessionOptions& options)
{
    return RunSession(options, [](Session& session) {
        for (const PluggedDevice& device : session.Devices()) {
            for (const std::string& path : device.interfaces) {
                OpenEveryPipe(path);
            }
        }
    });
}

}  // namespace vcomsim
