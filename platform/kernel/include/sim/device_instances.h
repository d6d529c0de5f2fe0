// The instance path of every physical device object the Plug and Play manager
// knows ("USB\VID_0547&PID_1002\5&2A3C&0&1"). The registry finds a device's
// hardware key by it, and device interfaces build their link names from it.
#pragma once

#include "kernel/objects.h"

#include <map>
#include <string>

namespace sim {

class Machine;

class DeviceInstances {
public:
    explicit DeviceInstances(Machine&) {}

    void Bind(PDEVICE_OBJECT pdo, const std::u16string& instancePath) { paths_[pdo] = instancePath; }
    void Unbind(PDEVICE_OBJECT pdo) { paths_.erase(pdo); }
    // The PDO's instance path, or empty when the device is not a PDO the
    // Plug and Play manager enumerated.
    std::u16string PathOf(PDEVICE_OBJECT pdo) const
    {
        auto found = paths_.find(pdo);
        return found == paths_.end() ? std::u16string() : found->second;
    }
    PDEVICE_OBJECT Find(const std::u16string& instancePath) const
    {
        for (const auto& [pdo, path] : paths_) {
            if (path == instancePath) {
                return pdo;
            }
        }
        return nullptr;
    }

private:
    std::map<PDEVICE_OBJECT, std::u16string> paths_;
};

}  // namespace sim
