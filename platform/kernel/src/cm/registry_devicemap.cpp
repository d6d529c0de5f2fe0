// Values drivers write into the hardware device map (SERIALCOMM and the like),
// charged to the driver that wrote them: a driver must delete them before it
// unloads, and none may be left at shutdown.
#include "sim/registry.h"

#include "kernel/unicode.h"
#include "sim/driver_calls.h"
#include "sim/iomanager.h"
#include "sim/machine.h"
#include "sim/verifier.h"

namespace sim {
namespace {

std::u16string Upper(std::u16string_view text)
{
    std::u16string upper;
    upper.reserve(text.size());
    for (char16_t c : text) {
        upper.push_back(static_cast<char16_t>(RtlUpcaseUnicodeChar(c)));
    }
    return upper;
}

// The part of `keyPath` below DeviceMap ("SERIALCOMM"), or nothing when the
// key is not inside the device map.
std::optional<std::u16string> BelowDeviceMap(std::u16string_view keyPath)
{
    const std::u16string root = Upper(*Registry::RootPath(RTL_REGISTRY_DEVICEMAP)) + u'\\';
    const std::u16string path = Upper(keyPath);
    if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) {
        return std::nullopt;
    }
    return std::u16string(keyPath.substr(root.size()));
}

}  // namespace

void Registry::NoteValueWritten(RegistryKey& key, std::u16string_view keyPath, std::u16string_view name)
{
    const DeviceMapEntry entry{&key, Upper(name)};
    const PDRIVER_OBJECT driver = CurrentDriver();
    const std::optional<std::u16string> below = BelowDeviceMap(keyPath);
    if (driver == nullptr || !below) {
        // Rewritten from outside any driver: nobody's to delete any more.
        deviceMapWrites_.erase(entry);
        return;
    }
    deviceMapWrites_[entry] = DeviceMapWrite{driver, *below + u'\\' + std::u16string(name)};
}

void Registry::NoteValueDeleted(RegistryKey& key, std::u16string_view name)
{
    deviceMapWrites_.erase(DeviceMapEntry{&key, Upper(name)});
}

std::vector<const Registry::DeviceMapWrite*> Registry::WritesLeftBy(PDRIVER_OBJECT driver) const
{
    std::vector<const DeviceMapWrite*> left;
    for (const auto& [entry, write] : deviceMapWrites_) {
        if ((driver == nullptr || write.driver == driver) && entry.key->FindValue(entry.name) != nullptr) {
            left.push_back(&write);
        }
    }
    return left;
}

std::vector<std::u16string> Registry::DeviceMapValuesLeftBy(PDRIVER_OBJECT driver) const
{
    std::vector<std::u16string> names;
    for (const DeviceMapWrite* write : WritesLeftBy(driver)) {
        names.push_back(write->displayName);
    }
    return names;
}

void Registry::CheckDeviceMapLeft(PDRIVER_OBJECT driver, const std::string& when)
{
    const std::vector<const DeviceMapWrite*> left = WritesLeftBy(driver);
    if (left.empty()) {
        return;
    }
    std::string detail = when + ": " + std::to_string(left.size()) + " device-map value(s) still present:";
    for (const DeviceMapWrite* write : left) {
        detail += " " + ToUtf8(write->displayName) + " (written by " + ToUtf8(write->driver->DriverName) + ");";
    }
    machine_.Checks().Fail(rule::kDeviceMapValueLeak, detail);
}

void Registry::WatchDeviceMapLeaks()
{
    IoManager::Of(machine_).OnDriverUnloaded([this](PDRIVER_OBJECT driver) {
        CheckDeviceMapLeft(driver, "at unload of " + ToUtf8(driver->DriverName));
        // The driver object goes now; its address may come back for another.
        std::erase_if(deviceMapWrites_, [driver](const auto& item) { return item.second.driver == driver; });
    });
    machine_.OnShutdown([this] { CheckDeviceMapLeft(nullptr, "at shutdown"); });
}

}  // namespace sim
