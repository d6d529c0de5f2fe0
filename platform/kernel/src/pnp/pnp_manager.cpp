// The Plug and Play manager's thread, its requests to device stacks, and the
// sequences for enumeration, start, stop, removal and surprise removal.
#include "sim/pnp_manager.h"

#include "kernel/pool.h"
#include "kernel/status.h"
#include "kernel/unicode.h"
#include "sim/device_instances.h"
#include "sim/driver_calls.h"
#include "sim/iomanager.h"
#include "sim/machine.h"
#include "sim/pnp_root.h"
#include "sim/object_names.h"
#include "sim/power_manager.h"
#include "sim/registry.h"
#include "sim/verifier.h"

#include <algorithm>

namespace sim {
namespace {

// Completion routine for Send. It signals the waiting event and returns
// STATUS_MORE_PROCESSING_REQUIRED, so the IRP is left for Send to read and free.
NTSTATUS SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Splits a pool-allocated list of NUL-terminated strings (ending with an
// empty one) and frees it.
std::vector<std::u16string> TakeMultiString(ULONG_PTR information)
{
    std::vector<std::u16string> strings;
    auto* text = reinterpret_cast<const char16_t*>(information);
    if (text == nullptr) {
        return strings;
    }
    // Each string is copied, then the cursor skips it and its terminator. For example, A\0BC\0\0
    // gives A and BC.
    for (const char16_t* cursor = text; *cursor != 0;) {
        std::u16string one(cursor);
        cursor += one.size() + 1;
        strings.push_back(std::move(one));
    }
    // The reply buffer is freed here, so the information value must not be used again afterwards.
    ExFreePool(reinterpret_cast<PVOID>(information));
    return strings;
}

// Single-string form of TakeMultiString: a null value gives an empty string, and otherwise the
// buffer is freed after copying.
std::u16string TakeString(ULONG_PTR information)
{
    auto* text = reinterpret_cast<const char16_t*>(information);
    if (text == nullptr) {
        return {};
    }
    std::u16string one(text);
    ExFreePool(reinterpret_cast<PVOID>(information));
    return one;
}

}  // namespace

const char* DeviceNodeStateName(DeviceNodeState state)
{
    switch (state) {
    case DeviceNodeState::Enumerated:
        return "enumerated";
    case DeviceNodeState::Started:
        return "started";
    case DeviceNodeState::StopPending:
        return "stop pending";
    case DeviceNodeState::Stopped:
        return "stopped";
    case DeviceNodeState::RemovePending:
        return "remove pending";
    case DeviceNodeState::SurpriseRemoved:
        return "surprise removed";
    case DeviceNodeState::Removed:
        return "removed";
    case DeviceNodeState::Failed:
        return "failed";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

InstallValue InstallValue::Dword(std::u16string name, ULONG value)
{
    // Type 4 data holds the value as four bytes, least significant first. For example, 0x12345678
    // gives 78 56 34 12.
    InstallValue result{std::move(name), 4, {}};
    for (int shift = 0; shift < 32; shift += 8) {
        result.data.push_back(static_cast<UCHAR>(value >> shift));
    }
    return result;
}

InstallValue InstallValue::String(std::u16string name, const std::u16string& value)
{
    // Type 1 data holds UTF-16 code units, each stored low byte first, followed by a two-byte
    // terminator. For example, Ab gives 41 00 62 00 00 00.
    InstallValue result{std::move(name), 1, {}};
    for (char16_t c : value) {
        result.data.push_back(static_cast<UCHAR>(c));
        result.data.push_back(static_cast<UCHAR>(c >> 8));
    }
    result.data.push_back(0);
    result.data.push_back(0);
    return result;
}

InstallValue InstallValue::Binary(std::u16string name, std::vector<UCHAR> bytes)
{
    return InstallValue{std::move(name), 3, std::move(bytes)};
}

PnpManager::PnpManager(Machine& machine) : machine_(machine)
{
    // Every file close reaches FileClosed, which may schedule removal of devices that were only
    // waiting on their last open file.
    IoManager::Of(machine_).OnFileClosed([this](PDEVICE_OBJECT device) { FileClosed(device); });
}

PnpManager::~PnpManager() = default;

PnpManager& PnpManager::Of(Machine& machine)
{
    return machine.Service<PnpManager>();
}

void PnpManager::RegisterInstall(const std::u16string& hardwareId, InstallDescription install)
{
    // A later registration for the same hardware id replaces the earlier one.
    installs_[hardwareId] = std::move(install);
}

// --- the manager's thread ---

void PnpManager::Post(Operation operation)
{
    operations_.push_back(std::move(operation));
    // The thread is created on the first post. Later posts wake it only if it has gone idle, since
    // a running loop takes new work from the queue itself.
    if (thread_ == nullptr) {
        thread_ = machine_.CreateThread("pnp", [this] { ThreadLoop(); });
    } else if (threadIdle_) {
        threadIdle_ = false;
        machine_.Wake(thread_, STATUS_SUCCESS);
    }
}

void PnpManager::ThreadLoop()
{
    for (;;) {
        // When the queue empties, each WaitIdle caller is woken, and threadIdle_ is set so Post
        // knows a wake is needed before the thread blocks.
        if (operations_.empty()) {
            for (Activity* waiter : idleWaiters_) {
                machine_.Wake(waiter, STATUS_SUCCESS);
            }
            idleWaiters_.clear();
            threadIdle_ = true;
            machine_.Block("Plug and Play work");
            continue;
        }
        // The operation is moved out before it runs, so work it posts is queued behind it. busy_
        // keeps WaitIdle waiting while it runs.
        Operation operation = std::move(operations_.front());
        operations_.pop_front();
        busy_ = true;
        operation();
        busy_ = false;
    }
}

void PnpManager::RunOnManagerThread(const Operation& operation)
{
    if (machine_.Halted()) {
        return;  // the manager's thread never runs again
    }
    // On the manager's own thread the operation runs inline; posting and waiting there would wait
    // on itself.
    if (machine_.CurrentActivity() == thread_ && thread_ != nullptr) {
        operation();
        return;
    }
    // The posted lambda refers to the event and the operation on this stack, which is why this
    // call waits for the event before returning.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    Post([&] {
        operation();
        KeSetEvent(&done, 0, FALSE);
    });
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

void PnpManager::WaitIdle()
{
    // Loops because a wake only means the queue was once empty, and new work may have come since;
    // a halted machine ends the wait.
    while ((!operations_.empty() || busy_) && !machine_.Halted()) {
        idleWaiters_.push_back(machine_.CurrentActivity());
        machine_.Block("the Plug and Play manager to finish");
    }
}

// --- requests ---

NTSTATUS PnpManager::Send(DeviceNode& node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& prepare,
                          ULONG_PTR* information)
{
    // Requests go to the top of the stack; the reference taken here is released on both return
    // paths.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node.pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // An IRP that no driver completes with its own status reports STATUS_NOT_SUPPORTED with zero
    // information.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    // prepare fills the minor-specific parameters of the first stack location the top driver will
    // see.
    if (prepare) {
        prepare(next);
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The routine runs on success, error and cancel. Its status keeps the IRP alive, so IoStatus
    // can be read and the IRP freed here.
    IoSetCompletionRoutine(irp, SignalAndKeep, &done, TRUE, TRUE, TRUE);
    // Waits only when the call pended; otherwise completion has already run and IoStatus is final.
    if (IoCallDriver(top, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    const NTSTATUS status = irp->IoStatus.Status;
    if (information != nullptr) {
        *information = irp->IoStatus.Information;
    }
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

NTSTATUS PnpManager::SendRequest(PDEVICE_OBJECT pdo, UCHAR minor,
                                 const std::function<void(PIO_STACK_LOCATION)>& prepare, ULONG_PTR* information)
{
    // Stays STATUS_NO_SUCH_DEVICE when the PDO is not in the tree, or when the machine is halted
    // and nothing runs.
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    RunOnManagerThread([&] {
        if (DeviceNode* node = Find(pdo)) {
            status = Send(*node, minor, prepare, information);
        }
    });
    return status;
}

// --- enumeration and installation ---

DeviceNode* PnpManager::Find(PDEVICE_OBJECT pdo)
{
    for (auto& node : nodes_) {
        if (node->pdo == pdo) {
            return node.get();
        }
    }
    return nullptr;
}

DeviceNode* PnpManager::FindByInstance(const std::u16string& instancePath)
{
    for (auto& node : nodes_) {
        if (node->instancePath == instancePath) {
            return node.get();
        }
    }
    return nullptr;
}

std::vector<DeviceNode*> PnpManager::Nodes() const
{
    std::vector<DeviceNode*> result;
    for (const auto& node : nodes_) {
        result.push_back(node.get());
    }
    return result;
}

PDEVICE_OBJECT PnpManager::CreateRootDevice(const std::u16string& hardwareId)
{
    PDEVICE_OBJECT pdo = nullptr;
    RunOnManagerThread([&] {
        // rootDevices_ numbers root devices and advances on each attempt, including one that
        // fails.
        pdo = CreateRootPdo(machine_, hardwareId, rootDevices_++);
        if (pdo == nullptr) {
            return;
        }
        ObReferenceObject(pdo);  // the device tree holds its PDOs
        DeviceNode* node = AddChild(&root_, pdo);
        // Identification, installation and, through Install, start and enumeration all finish
        // before CreateRootDevice returns.
        Identify(*node);
        Install(*node);
    });
    return pdo;
}

DeviceNode* PnpManager::AddChild(DeviceNode* parent, PDEVICE_OBJECT pdo)
{
    auto node = std::make_unique<DeviceNode>();
    node->pdo = pdo;
    node->parent = parent;
    // The parent keeps a raw pointer, while nodes_ owns the node.
    parent->children.push_back(node.get());
    nodes_.push_back(std::move(node));
    return nodes_.back().get();
}

void PnpManager::Identify(DeviceNode& node)
{
    ULONG_PTR information = 0;
    auto queryId = [&](BUS_QUERY_ID_TYPE type) {
        // Resetting information makes a stack that leaves it untouched yield null, which the Take
        // helpers turn into empty results.
        information = 0;
        Send(node, IRP_MN_QUERY_ID, [type](PIO_STACK_LOCATION location) { location->Parameters.QueryId.IdType = type; },
             &information);
        return information;
    };
    const std::u16string deviceId = TakeString(queryId(BusQueryDeviceID));
    node.hardwareIds = TakeMultiString(queryId(BusQueryHardwareIDs));
    const std::u16string instanceId = TakeString(queryId(BusQueryInstanceID));
    // For example, device id ROOT\X and instance id 0000 give ROOT\X\0000, which DeviceInstances
    // then binds to the PDO.
    node.instancePath = deviceId + u"\\" + instanceId;
    machine_.Service<DeviceInstances>().Bind(node.pdo, node.instancePath);
}

void PnpManager::Install(DeviceNode& node)
{
    const InstallDescription* install = nullptr;
    // Hardware ids are tried in the order the bus reported them, and the first with a registered
    // install wins.
    for (const auto& id : node.hardwareIds) {
        auto found = installs_.find(id);
        if (found != installs_.end()) {
            install = &found->second;
            break;
        }
    }
    if (install == nullptr) {
        Fail(node, "no driver installed", STATUS_SUCCESS);  // the device stays a bare PDO
        return;
    }
    Registry& registry = Registry::Of(machine_);
    // The hardware key values are written to the registry before any driver loads, and install
    // hooks are then given the same values.
    for (const InstallValue& value : install->hardwareKey) {
        registry.SetDeviceValue(node.instancePath, value.name, value.type, value.data);
    }
    for (auto& hook : installHooks_) {
        hook(node.instancePath, install->hardwareKey);
    }
    // When AddDrivers fails after some driver attached, the stack gets IRP_MN_REMOVE_DEVICE. The
    // node is then failed, and drivers no other node uses are unloaded.
    if (!AddDrivers(node, *install)) {
        if (node.pdo->AttachedDevice != nullptr) {
            Send(node, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
        }
        node.state = DeviceNodeState::Failed;  // AddDrivers recorded the problem
        UnloadUnusedDrivers(node.drivers);
        return;
    }
    Start(node);
}

PDRIVER_OBJECT PnpManager::LoadDriver(const DriverImage& image)
{
    // Drivers are cached by image name, so one loaded driver serves every node that uses that
    // image.
    auto found = drivers_.find(image.name);
    if (found != drivers_.end()) {
        return found->second;
    }
    // The service key is named after the image name's last path component. For example, an image
    // named \x\foo gives ...\Services\foo.
    PDRIVER_OBJECT driver =
        IoManager::Of(machine_).LoadDriver(image.name, image.entry, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" +
                                                                        image.name.substr(image.name.rfind(u'\\') + 1));
    // A failed load is not cached, so a later node using the same image tries the load again.
    if (driver != nullptr) {
        drivers_[image.name] = driver;
        images_[driver] = image;
    }
    return driver;
}

const DriverImage* PnpManager::ImageOf(PDRIVER_OBJECT driver) const
{
    auto found = images_.find(driver);
    return found != images_.end() ? &found->second : nullptr;
}

bool PnpManager::AddDrivers(DeviceNode& node, const InstallDescription& install)
{
    // Each AddDevice attaches to the top of the stack so far, so the order of
    // the calls is the order of the stack from the bottom.
    std::vector<const DriverImage*> images;
    for (const auto& filter : install.lowerFilters) {
        images.push_back(&filter);
    }
    images.push_back(&install.functionDriver);
    for (const auto& filter : install.upperFilters) {
        images.push_back(&filter);
    }
    // Each driver is added to node.drivers before its AddDevice runs, so a driver whose AddDevice
    // fails is still considered for unloading.
    for (const DriverImage* image : images) {
        PDRIVER_OBJECT driver = LoadDriver(*image);
        if (driver == nullptr) {
            Fail(node, "DriverEntry of " + sim::ToUtf8(image->name), STATUS_UNSUCCESSFUL);
            return false;
        }
        node.drivers.push_back(driver);
        PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
        // A driver without an AddDevice routine fails the node with STATUS_NOT_IMPLEMENTED.
        NTSTATUS status = STATUS_NOT_IMPLEMENTED;
        if (addDevice != nullptr) {
            DriverCallScope inDriver(driver);
            status = addDevice(driver, node.pdo);
        }
        if (!NT_SUCCESS(status)) {
            Fail(node, "AddDevice of " + sim::ToUtf8(image->name), status);
            return false;
        }
    }
    return true;
}

void PnpManager::Start(DeviceNode& node)
{
    // A failed start runs the gone hooks and sends a remove. It then records the start status as
    // the node's problem and unloads drivers no longer used.
    const NTSTATUS status = Send(node, IRP_MN_START_DEVICE, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        for (auto& hook : goneHooks_) {
            hook(node.pdo);
        }
        Send(node, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
        Fail(node, "IRP_MN_START_DEVICE", status);
        UnloadUnusedDrivers(node.drivers);
        return;
    }
    // Only a node that started is asked for its capabilities and its children.
    node.state = DeviceNodeState::Started;
    QueryCapabilities(node);
    Enumerate(node);
}

void PnpManager::Fail(DeviceNode& node, std::string step, NTSTATUS status)
{
    node.state = DeviceNodeState::Failed;
    node.problem = std::move(step);
    node.problemStatus = status;
}

void PnpManager::QueryCapabilities(DeviceNode& node)
{
    // Size and Version are set, and Address and UINumber are preset to all ones before the stack
    // fills what it knows; the reply is not kept.
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof(capabilities);
    capabilities.Version = 1;
    capabilities.Address = 0xFFFFFFFF;
    capabilities.UINumber = 0xFFFFFFFF;
    Send(node, IRP_MN_QUERY_CAPABILITIES,
         [&](PIO_STACK_LOCATION location) { location->Parameters.DeviceCapabilities.Capabilities = &capabilities; },
         nullptr);
}

void PnpManager::InvalidateBusRelations(PDEVICE_OBJECT busDevice)
{
    // Runs later on the manager thread. busDevice may be any object in a stack; the walk finds the
    // node whose stack contains it.
    Post([this, busDevice] {
        for (auto& node : nodes_) {
            for (PDEVICE_OBJECT device = node->pdo; device != nullptr; device = device->AttachedDevice) {
                if (device == busDevice) {
                    // Only a started node is enumerated, but the search stops at the first stack
                    // containing the device either way.
                    if (node->state == DeviceNodeState::Started) {
                        Enumerate(*node);
                    }
                    return;
                }
            }
        }
    });
}

void PnpManager::Enumerate(DeviceNode& bus)
{
    ULONG_PTR information = 0;
    const NTSTATUS status = Send(
        bus, IRP_MN_QUERY_DEVICE_RELATIONS,
        [](PIO_STACK_LOCATION location) { location->Parameters.QueryDeviceRelations.Type = BusRelations; },
        &information);
    if (!NT_SUCCESS(status)) {
        return;  // not a bus
    }
    std::vector<PDEVICE_OBJECT> present;
    if (auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information)) {
        present.assign(relations->Objects, relations->Objects + relations->Count);
        ExFreePool(relations);
    }
    // Each child absent from the new list is marked missing once and surprise-removed; the flag
    // keeps a later enumeration from repeating this.
    for (DeviceNode* child : std::vector<DeviceNode*>(bus.children)) {
        const bool stillThere = std::find(present.begin(), present.end(), child->pdo) != present.end();
        if (!stillThere && !child->missing) {
            child->missing = true;
            SurpriseRemove(*child);
        }
    }
    for (PDEVICE_OBJECT pdo : present) {
        // The bus driver referenced each object it reported: a new device's
        // reference becomes the tree's own, the others are released.
        if (Find(pdo) != nullptr) {
            ObDereferenceObject(pdo);
            continue;
        }
        // New PDOs are added, identified and installed in the order the bus reported them.
        DeviceNode* node = AddChild(&bus, pdo);
        Identify(*node);
        Install(*node);
    }
    // Any missing, childless node without open files is then removed.
    RemoveWhenUnused();
}

// --- stop and removal ---

NTSTATUS PnpManager::RebalanceDevice(PDEVICE_OBJECT pdo)
{
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    RunOnManagerThread([&] {
        DeviceNode* node = Find(pdo);
        // Only a started node is rebalanced; any other node leaves the status at
        // STATUS_NO_SUCH_DEVICE.
        if (node == nullptr || node->state != DeviceNodeState::Started) {
            return;
        }
        // A refused query-stop is followed by a cancel-stop, and the refusal's status is returned.
        status = Send(*node, IRP_MN_QUERY_STOP_DEVICE, nullptr, nullptr);
        if (!NT_SUCCESS(status)) {
            Send(*node, IRP_MN_CANCEL_STOP_DEVICE, nullptr, nullptr);
            return;
        }
        node->state = DeviceNodeState::StopPending;
        // The stop's own status is not checked. The node is restarted, and the result says whether
        // it reached Started again.
        Send(*node, IRP_MN_STOP_DEVICE, nullptr, nullptr);
        node->state = DeviceNodeState::Stopped;
        Start(*node);
        status = node->state == DeviceNodeState::Started ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    });
    return status;
}

NTSTATUS PnpManager::RemoveDevice(PDEVICE_OBJECT pdo)
{
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    RunOnManagerThread([&] {
        if (DeviceNode* node = Find(pdo)) {
            status = RemoveTree(*node);
        }
    });
    return status;
}

NTSTATUS PnpManager::RemoveTree(DeviceNode& node)
{
    // Children are removed depth first. The first refusal stops the walk, and children removed
    // before it stay removed.
    for (DeviceNode* child : std::vector<DeviceNode*>(node.children)) {
        const NTSTATUS status = RemoveTree(*child);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // Only started or stopped nodes are queried; failed, pending or surprise-removed nodes go
    // straight to FinishRemoval.
    if (node.state == DeviceNodeState::Started || node.state == DeviceNodeState::Stopped) {
        const NTSTATUS status = Send(node, IRP_MN_QUERY_REMOVE_DEVICE, nullptr, nullptr);
        if (!NT_SUCCESS(status)) {
            Send(node, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr, nullptr);
            return status;
        }
        node.state = DeviceNodeState::RemovePending;
    }
    FinishRemoval(node);
    return STATUS_SUCCESS;
}

void PnpManager::SurpriseRemove(DeviceNode& node)
{
    // Children are marked missing and told before their parent.
    for (DeviceNode* child : node.children) {
        child->missing = true;
        SurpriseRemove(*child);
    }
    if (node.state == DeviceNodeState::Failed || node.state == DeviceNodeState::Removed) {
        return;  // nothing above the PDO to tell
    }
    // Gone hooks run before the surprise removal is sent; FinishRemoval later skips them for a
    // node in this state.
    for (auto& hook : goneHooks_) {
        hook(node.pdo);
    }
    Send(node, IRP_MN_SURPRISE_REMOVAL, nullptr, nullptr);
    node.state = DeviceNodeState::SurpriseRemoved;
}

bool PnpManager::HasOpenFiles(const DeviceNode& node) const
{
    // A file open on any device in the stack keeps the node in use.
    for (PDEVICE_OBJECT device = node.pdo; device != nullptr; device = device->AttachedDevice) {
        if (IoManager::State(device).openFiles > 0) {
            return true;
        }
    }
    return false;
}

void PnpManager::FileClosed(PDEVICE_OBJECT device)
{
    UNREFERENCED_PARAMETER(device);
    for (const auto& node : nodes_) {
        // One removal pass is posted if any node is surprise-removed or missing without children;
        // RemoveWhenUnused then decides what can go.
        if (node->state == DeviceNodeState::SurpriseRemoved || (node->missing && node->children.empty())) {
            Post([this] { RemoveWhenUnused(); });
            return;
        }
    }
}

// Surprise-removed devices (and devices that failed and then vanished) are
// removed once nothing has them open, children before parents.
void PnpManager::RemoveWhenUnused()
{
    // The scan restarts after each removal because FinishRemoval may erase entries of nodes_.
    // Removing a leaf can also leave its missing parent childless for the next pass.
    bool removed = true;
    while (removed) {
        removed = false;
        for (const auto& node : nodes_) {
            if (node->missing && node->children.empty() && !HasOpenFiles(*node)) {
                FinishRemoval(*node);
                removed = true;
                break;
            }
        }
    }
}

void PnpManager::FinishRemoval(DeviceNode& node)
{
    // A failed node with nothing attached never had a stack; every other node did.
    const bool hadStack = node.state != DeviceNodeState::Failed || node.pdo->AttachedDevice != nullptr;
    // Surprise-removed nodes already ran the gone hooks.
    if (node.state != DeviceNodeState::SurpriseRemoved) {
        for (auto& hook : goneHooks_) {
            hook(node.pdo);
        }
    }
    if (hadStack || node.missing || node.parent == &root_) {
        // The PDO also sees the removal; a bus driver deletes a PDO it no
        // longer reports, and the root bus deletes its own.
        Send(node, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
    }
    node.state = DeviceNodeState::Removed;
    // Children removed before their bus go with it: their PDOs belong to the
    // bus driver, which has just been told to go.
    for (DeviceNode* child : std::vector<DeviceNode*>(node.children)) {
        // Only children already removed or failed are forgotten here; the others keep their nodes.
        if (child->state == DeviceNodeState::Removed || child->state == DeviceNodeState::Failed) {
            ForgetNode(*child);
        }
    }
    // The list is copied before the node may be forgotten, because ForgetNode destroys the node.
    const std::vector<PDRIVER_OBJECT> drivers = node.drivers;
    node.drivers.clear();
    // A node the bus still reports stays in the tree as Removed unless it hangs off the root.
    if (node.missing || node.parent == &root_) {
        ForgetNode(node);
    }
    UnloadUnusedDrivers(drivers);
}

// Releases the tree's reference on the PDO and destroys the node, so the node must not be touched
// after the nodes_ erase.
void PnpManager::ForgetNode(DeviceNode& node)
{
    // Interfaces registered on a PDO that is gone go with it.
    ObjectNames::Of(machine_).RemoveInterfacesOf(node.pdo);
    PowerManager::Of(machine_).Forget(node.pdo);
    machine_.Service<DeviceInstances>().Unbind(node.pdo);
    ObDereferenceObject(node.pdo);
    auto& siblings = node.parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), &node), siblings.end());
    nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(), [&](const auto& owned) { return owned.get() == &node; }),
                 nodes_.end());
}

void PnpManager::UnloadUnusedDrivers(const std::vector<PDRIVER_OBJECT>& drivers)
{
    for (PDRIVER_OBJECT driver : drivers) {
        // A driver that still owns device objects is kept.
        if (driver->DeviceObject != nullptr) {
            continue;
        }
        bool stillUsed = false;
        for (const auto& node : nodes_) {
            // A driver listed by any remaining node is kept.
            stillUsed = stillUsed || std::find(node->drivers.begin(), node->drivers.end(), driver) != node->drivers.end();
        }
        if (stillUsed) {
            continue;
        }
        // Only drivers this manager loaded are unloaded, and the image record is dropped with each
        // one.
        for (auto it = drivers_.begin(); it != drivers_.end(); ++it) {
            if (it->second == driver) {
                drivers_.erase(it);
                images_.erase(driver);
                IoManager::Of(machine_).UnloadDriver(driver);
                break;
            }
        }
    }
}

}  // namespace sim

void IoInvalidateDeviceRelations(DEVICE_OBJECT* DeviceObject, DEVICE_RELATION_TYPE Type)
{
    sim::RequireIrqlAtMost("IoInvalidateDeviceRelations", DISPATCH_LEVEL);
    // Only bus relations are acted on; other relation types are accepted and ignored.
    if (Type == BusRelations) {
        sim::PnpManager::Of(sim::Machine::Current()).InvalidateBusRelations(DeviceObject);
    }
}
