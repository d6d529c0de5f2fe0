// The system's WMI component as tests and tools see it: the providers that
// registered with IoWMIRegistrationControl, what each answered to
// IRP_MN_REGINFO, and requests to their data blocks by GUID and instance name.
// Drivers reach the same component through kernel/wmi.h and kernel/wmilib.h.
#pragma once

#include "kernel/irp.h"
#include "kernel/status.h"
#include "kernel/wmi.h"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Machine;
class WnodeBuffer;
struct DriverResource;

namespace rule {
inline constexpr const char* kWmiRegistrationLeak = "wmi-registration-leak";
inline constexpr const char* kWmiReplyOverrun = "wmi-reply-overrun";
}  // namespace rule

// One data block of a provider, with the names of its instances.
struct WmiGuidRegistration {
    GUID guid{};
    ULONG flags = 0;  // WMIREG_FLAG_*, the registration's flags included
    std::vector<std::u16string> instanceNames;
};

// What a provider answered to IRP_MN_REGINFO when it registered.
struct WmiRegistration {
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT pdo = nullptr;  // with WMIREG_FLAG_INSTANCE_PDO
    std::u16string registryPath;
    std::u16string mofResourceName;
    std::vector<WmiGuidRegistration> guids;
};

// The outcome of a request. For a query, `data` holds the block and, when
// the caller's buffer was too small (STATUS_BUFFER_TOO_SMALL), `neededSize`
// the size of the block the provider asked for in its WNODE_TOO_SMALL reply.
struct WmiResult {
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<UCHAR> data;
    ULONG neededSize = 0;
};

// One instance's block in the answer to a query of all instances.
struct WmiInstanceData {
    std::u16string instanceName;
    std::vector<UCHAR> data;
};

struct WmiAllDataResult {
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<WmiInstanceData> instances;
    ULONG neededSize = 0;  // the blocks of every instance, as WNODE_TOO_SMALL gave it
};

class Wmi {
public:
    explicit Wmi(Machine& machine);
    static Wmi& Of(Machine& machine);

    // --- registrations ---
    std::vector<const WmiRegistration*> Registrations() const;
    const WmiRegistration* RegistrationOf(PDEVICE_OBJECT device) const;
    // The MOF resource a registration names, from the image of the
    // registered device's driver (names compare without regard to case);
    // NULL when the registration names none or the image lacks it.
    const DriverResource* MofResource(const WmiRegistration& registration) const;
    // The next IoWMIRegistrationControl registration fails with `status`
    // and registers nothing.
    void FailNextRegistration(NTSTATUS status) { failNextRegistration_ = status; }

    // --- requests, from a simulated thread at PASSIVE_LEVEL ---
    // Each goes to the top of the registered device's stack and waits for
    // its completion. STATUS_WMI_GUID_NOT_FOUND when no provider registered
    // the GUID, STATUS_WMI_INSTANCE_NOT_FOUND when it has no such instance.
    WmiResult QueryDataBlock(const GUID& guid, std::u16string_view instanceName, ULONG bufferSize);
    WmiAllDataResult QueryAllData(const GUID& guid, ULONG bufferSize);
    WmiResult SetDataBlock(const GUID& guid, std::u16string_view instanceName, std::span<const UCHAR> data);
    WmiResult SetDataItem(const GUID& guid, std::u16string_view instanceName, ULONG itemId,
                          std::span<const UCHAR> data);

    // --- for IoWMIRegistrationControl ---
    NTSTATUS Register(PDEVICE_OBJECT device);
    NTSTATUS Deregister(PDEVICE_OBJECT device);

private:
    struct Target {
        const WmiRegistration* registration = nullptr;
        ULONG instanceIndex = 0;
        std::u16string instanceName;
    };
    NTSTATUS FindTarget(const GUID& guid, std::u16string_view instanceName, Target* target) const;
    const WmiRegistration* FindProvider(const GUID& guid) const;
    std::vector<WmiInstanceData> ReadInstances(WnodeBuffer& reply, ULONG_PTR replied,
                                               const WmiGuidRegistration& block) const;
    void CheckDeviceDeleted(PDEVICE_OBJECT device);
    void CheckLeaksAtShutdown();

    Machine& machine_;
    std::map<PDEVICE_OBJECT, WmiRegistration> registrations_;
    std::optional<NTSTATUS> failNextRegistration_;
};

}  // namespace sim
