/*
 * Gathers what an application could observe of a plugged device's COM port: the PortName among the
 * device's configured registry values, what QueryDosDevice maps that name to, the SERIALCOMM
 * device-map value holding the name, and the port interfaces the device registered. QueryComPort
 * adds one message to errors for each check that fails and carries on; the one exception is a
 * missing PortName, after which nothing else is looked up. FormatComPort turns a view into
 * indented text lines, showing "(none)" for missing parts and leaving errors out.
 */
#include "com_port_listing.h"

#include "win32/windows.h"

namespace vcomsim {
namespace {

constexpr const char* kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// The name of the SERIALCOMM value whose data is `dosName`, or empty.
std::string SerialCommValueFor(const std::string& dosName)
{
    win32::HKEY key = nullptr;
    if (win32::RegOpenKeyEx(win32::HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_READ, &key) != win32::ERROR_SUCCESS) {
        return {};
    }
    std::string found;
    // Enumerates values by index until one matches or the key runs out; any result other than
    // success or the end leaves that index unmatched and moves on to the next.
    for (win32::DWORD index = 0; found.empty(); ++index) {
        char name[256];
        win32::DWORD nameLength = sizeof(name);
        win32::BYTE data[256] = {};
        // The buffer is zero-filled and one byte is held back, so even a 255-byte value without a
        // terminator still ends in a zero and compares as a C string.
        win32::DWORD dataSize = sizeof(data) - 1;
        win32::DWORD type = 0;
        const LONG result = win32::RegEnumValue(key, index, name, &nameLength, nullptr, &type, data, &dataSize);
        if (result == win32::ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (result == win32::ERROR_SUCCESS && type == REG_SZ && dosName == reinterpret_cast<const char*>(data)) {
            found.assign(name, nameLength);
        }
    }
    win32::RegCloseKey(key);
    return found;
}

}  // namespace

std::string ConfiguredPortName(const DeviceConfig& device)
{
    // The first String entry named exactly "PortName" wins; a PortName of another type is passed
    // over.
    for (const RegistryValueConfig& value : device.registry) {
        if (value.name == "PortName" && value.type == RegistryValueConfig::Type::String) {
            return value.text;
        }
    }
    return {};
}

ComPortView QueryComPort(const PluggedDevice& device)
{
    ComPortView view;
    view.dosName = ConfiguredPortName(*device.config);
    view.interfaces = device.portInterfaces;
    if (view.dosName.empty()) {
        view.errors.push_back("the device has no PortName value to name its COM port");
        return view;
    }
    char target[512];
    if (win32::QueryDosDevice(view.dosName.c_str(), target, sizeof(target)) == 0) {
        view.errors.push_back("QueryDosDevice(" + view.dosName + ") failed: Win32 error " +
                              std::to_string(win32::GetLastError()));
    } else {
        view.target = target;
    }
    view.serialCommValue = SerialCommValueFor(view.dosName);
    if (view.serialCommValue.empty()) {
        view.errors.push_back("no SERIALCOMM value holds " + view.dosName);
    }
    if (view.interfaces.empty()) {
        view.errors.push_back("no COM port interface appeared");
    }
    return view;
}

std::string FormatComPort(const ComPortView& view)
{
    std::string text = "  COM port " + view.dosName + "\n";
    text += "    DOS name    " + view.dosName + " -> " + (view.target.empty() ? "(none)" : view.target) + "\n";
    text += "    SERIALCOMM  " + (view.serialCommValue.empty() ? "(none)" : view.serialCommValue) + " = " +
            view.dosName + "\n";
    for (const std::string& path : view.interfaces) {
        text += "    interface   " + path + "\n";
    }
    return text;
}

}  // namespace vcomsim
