// The Plug and Play manager: the device tree, driver loading, and the request
// sequences of Windows 2000 for start, stop, removal and surprise removal.
//
// Bus drivers report their children as on Windows: they call
// IoInvalidateDeviceRelations and answer IRP_MN_QUERY_DEVICE_RELATIONS with the
// PDOs present. Each new PDO is identified by IRP_MN_QUERY_ID and installed from
// the install description registered for one of its hardware IDs, as an INF
// would install it. All of it runs on the manager's own thread, one operation
// at a time.
#pragma once

#include "kernel/irp.h"
#include "kernel/status.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Activity;
class Machine;

// One resource the image carries (a binary MOF, say). Types and names are
// strings and compare without regard to case, as resource lookups do.
struct DriverResource {
    std::u16string type;  // "MOFDATA"
    std::u16string name;  // "MOFRESOURCENAME"
    USHORT language = 0;  // 1033 for English (United States)
    std::vector<UCHAR> bytes;
};

struct DriverImage {
    // Most images carry no resources: {name, entry} is enough.
    DriverImage(std::u16string name = {}, PDRIVER_INITIALIZE entry = nullptr,
                std::vector<DriverResource> resources = {})
        : name(std::move(name)), entry(entry), resources(std::move(resources))
    {
    }

    std::u16string name;  // "\Driver\zevusbdv"
    PDRIVER_INITIALIZE entry = nullptr;
    std::vector<DriverResource> resources;

    // The resource of that type and name; any language when `language` is
    // empty. NULL when the image has none.
    const DriverResource* FindResource(std::u16string_view type, std::u16string_view name,
                                       std::optional<USHORT> language = std::nullopt) const;
};

// A value of the device's hardware key, set at installation.
struct InstallValue {
    std::u16string name;
    ULONG type = 4;  // REG_DWORD
    std::vector<UCHAR> data;

    static InstallValue Dword(std::u16string name, ULONG value);
    static InstallValue String(std::u16string name, const std::u16string& value);
    static InstallValue Binary(std::u16string name, std::vector<UCHAR> bytes);
};

struct InstallDescription {
    DriverImage functionDriver;
    std::vector<DriverImage> upperFilters;  // attached above the function driver, in order
    std::vector<InstallValue> hardwareKey;
    // Attached between the bus driver's PDO and the function driver, the
    // first lowest, as the device's LowerFilters value lists them.
    std::vector<DriverImage> lowerFilters = {};
};

enum class DeviceNodeState {
    Enumerated,       // PDO reported, stack not built
    Started,
    StopPending,      // query-stop succeeded
    Stopped,
    RemovePending,    // query-remove succeeded
    SurpriseRemoved,  // gone from its bus; removal waits for the last handle
    Removed,
    Failed,           // no driver, AddDevice or start failed
};

const char* DeviceNodeStateName(DeviceNodeState state);

struct DeviceNode {
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string instancePath;
    std::vector<std::u16string> hardwareIds;
    DeviceNodeState state = DeviceNodeState::Enumerated;
    DeviceNode* parent = nullptr;
    std::vector<DeviceNode*> children;
    std::vector<PDRIVER_OBJECT> drivers;  // function driver and filters loaded for it
    bool missing = false;                 // its bus no longer reports it
    // Why the node is Failed, as Device Manager shows it: the step that
    // failed ("IRP_MN_START_DEVICE", "AddDevice of \Driver\x", "no driver
    // installed") and the status it ended with.
    std::string problem;
    NTSTATUS problemStatus = STATUS_SUCCESS;
};

class PnpManager {
public:
    explicit PnpManager(Machine& machine);
    ~PnpManager();

    static PnpManager& Of(Machine& machine);

    // The installation database: the first registered hardware ID of a
    // device's ID list selects how it is installed.
    void RegisterInstall(const std::u16string& hardwareId, InstallDescription install);
    // Called with the instance path and the values of every device installed,
    // after they are written to its hardware key and before its drivers are
    // added.
    void OnInstall(std::function<void(const std::u16string&, const std::vector<InstallValue>&)> hook)
    {
        installHooks_.push_back(std::move(hook));
    }
    // Called when a device node is about to go (interfaces are disabled here).
    void OnDeviceGone(std::function<void(PDEVICE_OBJECT)> hook) { goneHooks_.push_back(std::move(hook)); }

    // A device enumerated by the root bus, installed and started. Waits; returns
    // its PDO, or NULL when it could not be installed.
    PDEVICE_OBJECT CreateRootDevice(const std::u16string& hardwareId);

    // Orderly removal: query-remove, then remove (children first); a veto
    // sends cancel-remove and is returned.
    NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo);
    // Resource rebalance: query-stop, stop, start again; a veto sends cancel-stop.
    NTSTATUS RebalanceDevice(PDEVICE_OBJECT pdo);
    // Any Plug and Play request, sent to the top of the device's stack with
    // STATUS_NOT_SUPPORTED preset, from the manager's thread. `prepare` fills
    // the stack location; the request's final status and Information come back.
    NTSTATUS SendRequest(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& prepare,
                         ULONG_PTR* information = nullptr);
    // Waits until the manager's thread has nothing left to do.
    void WaitIdle();

    DeviceNode* Find(PDEVICE_OBJECT pdo);
    // The image a loaded driver came from, or NULL for a driver the manager
    // did not load.
    const DriverImage* ImageOf(PDRIVER_OBJECT driver) const;
    DeviceNode* FindByInstance(const std::u16string& instancePath);
    std::vector<DeviceNode*> Nodes() const;

    // Bus drivers: the children of `busDevice` (any device of its stack) changed.
    void InvalidateBusRelations(PDEVICE_OBJECT busDevice);
    // The I/O manager: a file object on `device` was closed.
    void FileClosed(PDEVICE_OBJECT device);

private:
    using Operation = std::function<void()>;

    void Post(Operation operation);
    void RunOnManagerThread(const Operation& operation);
    void ThreadLoop();

    NTSTATUS Send(DeviceNode& node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& prepare,
                  ULONG_PTR* information);
    void Enumerate(DeviceNode& bus);
    DeviceNode* AddChild(DeviceNode* parent, PDEVICE_OBJECT pdo);
    void Identify(DeviceNode& node);
    void Install(DeviceNode& node);
    bool AddDrivers(DeviceNode& node, const InstallDescription& install);
    PDRIVER_OBJECT LoadDriver(const DriverImage& image);
    void Start(DeviceNode& node);
    // Marks the node Failed with the step that failed and its status.
    void Fail(DeviceNode& node, std::string step, NTSTATUS status);
    void QueryCapabilities(DeviceNode& node);
    NTSTATUS RemoveTree(DeviceNode& node);
    void SurpriseRemove(DeviceNode& node);
    void FinishRemoval(DeviceNode& node);
    void ForgetNode(DeviceNode& node);
    void RemoveWhenUnused();
    bool HasOpenFiles(const DeviceNode& node) const;
    void UnloadUnusedDrivers(const std::vector<PDRIVER_OBJECT>& drivers);

    Machine& machine_;
    std::map<std::u16string, InstallDescription> installs_;
    std::vector<std::function<void(const std::u16string&, const std::vector<InstallValue>&)>> installHooks_;
    std::vector<std::function<void(PDEVICE_OBJECT)>> goneHooks_;
    std::vector<std::unique_ptr<DeviceNode>> nodes_;
    DeviceNode root_;
    std::map<std::u16string, PDRIVER_OBJECT> drivers_;  // loaded drivers by name
    std::map<PDRIVER_OBJECT, DriverImage> images_;      // the image of each driver in drivers_
    std::deque<Operation> operations_;
    Activity* thread_ = nullptr;
    bool threadIdle_ = false;
    bool busy_ = false;
    std::vector<Activity*> idleWaiters_;
    int rootDevices_ = 0;
};

}  // namespace sim
