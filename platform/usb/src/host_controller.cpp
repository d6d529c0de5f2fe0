// The host controller's interface for tests and tools, its per-machine
// registry, and the life of the devices on its ports.
#include "hc_state.h"

#include "sim/pnp_manager.h"
#include "sim/verifier.h"

#include <cstdio>
#include <cstring>

namespace usbsim {

namespace {

// Every host controller of a machine, and the one whose bus device the Plug
// and Play manager is adding right now.
struct HostControllers {
    // The machine argument is unused; each record starts with no controllers and no pending bus
    // device.
    explicit HostControllers(sim::Machine&) {}
    // Owns every controller created on this machine, in creation order; an entry's index plus one
    // is its bus number, and Find looks entries up by that index.
    std::vector<std::unique_ptr<HostController>> controllers;
    // Set by Create just before it asks for the root device, and cleared when taken, so only the
    // controller currently being added can be handed out.
    detail::HostControllerState* awaitingBusDevice = nullptr;
    // Keeps the hub driver's install from being registered more than once per machine.
    bool installed = false;
};

}  // namespace

namespace detail {

// Returns the controller that Create is waiting on and clears the slot, so a second call before
// the next Create returns null.
HostControllerState* TakeControllerAwaitingBusDevice(sim::Machine& machine)
{
    HostControllers& all = machine.Service<HostControllers>();
    HostControllerState* state = all.awaitingBusDevice;
    all.awaitingBusDevice = nullptr;
    return state;
}

// ports_ has one slot more than there are ports, so a port number indexes it directly and slot 0
// stays unused: with 4 ports it has 5 slots, and only ports 1 to 4 are used.
HostControllerState::HostControllerState(sim::Machine& machine, HostControllerOptions options, int busNumber)
    : machine_(machine), options_(options), busNumber_(busNumber),
      ports_(static_cast<std::size_t>(options.ports) + 1, nullptr)
{
    // cyclesDone_ starts signalled, so WaitForCycles returns at once while no cycle is pending;
    // portSequenceFree_ resets itself, so it lets one waiter through at a time.
    KeInitializeEvent(&cyclesDone_, NotificationEvent, TRUE);
    KeInitializeEvent(&portSequenceFree_, SynchronizationEvent, TRUE);
}

// Transfers still here belong to a machine that stopped early.
HostControllerState::~HostControllerState()
{
    for (Transfer* transfer : finished_) {
        delete transfer;
    }
    for (auto& device : devices_) {
        // The default pipe is not in any interface, so it is gathered before the pipes of each
        // interface.
        std::vector<Pipe*> pipes{&device->defaultPipe};
        for (InterfaceState& interface : device->interfaces) {
            for (auto& pipe : interface.pipes) {
                pipes.push_back(pipe.get());
            }
        }
        for (Pipe* pipe : pipes) {
            for (Transfer* transfer : pipe->queue) {
                delete transfer;
            }
        }
    }
}

// Out-of-range ports, including 0 and any port past the last, read as empty: with 4 ports, ports 0
// and 5 both give null.
AttachedDevice* HostControllerState::DeviceOnPort(int port) const
{
    if (port < 1 || static_cast<std::size_t>(port) >= ports_.size()) {
        return nullptr;
    }
    return ports_[static_cast<std::size_t>(port)];
}

// The serial tells apart a device that has since replaced the expected one on the same port.
bool HostControllerState::DeviceIsOnPort(int port, std::uint64_t serial) const
{
    const AttachedDevice* device = DeviceOnPort(port);
    return device != nullptr && device->serial == serial;
}

// With the bus lock held: the device leaves its port. Its transfers fail as
// the device is gone; the record stays until its PDO is deleted.
void HostControllerState::Disconnect(AttachedDevice& device)
{
    // A second disconnect does nothing, so Unplug, CyclePort and DeleteDevice can each call this
    // one.
    if (!device.connected) {
        return;
    }
    device.connected = false;
    // The slot is cleared only if it still holds this device, so a newer device plugged in on that
    // port stays there.
    if (DeviceOnPort(device.port) == &device) {
        ports_[static_cast<std::size_t>(device.port)] = nullptr;
    }
    FinishAllOf(device, USBD_STATUS_DEVICE_GONE);
    // The model is told it is detached and then released. CyclePort reuses the model only because
    // it took its own reference first.
    device.model->Detached();
    device.model.reset();
    KickService();
}

// With the bus lock held. A device still being enumerated is not there yet.
std::vector<PDEVICE_OBJECT> HostControllerState::ReportChildren()
{
    std::vector<PDEVICE_OBJECT> children;
    for (std::size_t port = 1; port < ports_.size(); ++port) {
        AttachedDevice* device = ports_[port];
        if (device != nullptr && !device->enumerating) {
            // Marking the device as reported tells Unplug that the Plug and Play manager knows of
            // it and will remove it itself.
            device->reported = true;
            children.push_back(device->pdo);
        }
    }
    return children;
}

// At PASSIVE_LEVEL, once nothing will send the PDO requests any more.
void HostControllerState::DeleteDevice(AttachedDevice& device)
{
    // owned keeps the record alive until the function returns, so device.pdo can still be read
    // after the record has left devices_.
    std::unique_ptr<AttachedDevice> owned;
    std::vector<Transfer*> completions;
    PIRP waitWake = nullptr;
    {
        BusLock lock(*this);
        Disconnect(device);
        waitWake = TakeWaitWake(device);
        completions = TakeCompletions();
        for (auto it = devices_.begin(); it != devices_.end(); ++it) {
            if (it->get() == &device) {
                owned = std::move(*it);
                devices_.erase(it);
                break;
            }
        }
    }
    // Transfers and the wait-wake request are completed only after the bus lock is released.
    CompleteAll(completions);
    if (waitWake != nullptr) {
        FinishPowerRequest(waitWake, STATUS_NO_SUCH_DEVICE);
    }
    PDEVICE_OBJECT pdo = device.pdo;
    // Requests that still reach the PDO (it lives while referenced) find no device.
    static_cast<PortExtension*>(pdo->DeviceExtension)->device = nullptr;
    IoDeleteDevice(pdo);
}

void HostControllerState::CycleRequested()
{
    BusLock lock(*this);
    // Only the first pending cycle clears the event. With two requested, the count goes from 0 to
    // 2, and only the second CyclePort to finish sets the event again.
    if (pendingCycles_++ == 0) {
        KeClearEvent(&cyclesDone_);
    }
}

void HostControllerState::WaitForCycles()
{
    KeWaitForSingleObject(&cyclesDone_, Executive, KernelMode, FALSE, nullptr);
}

// At PASSIVE_LEVEL, on a system worker thread.
void HostControllerState::CyclePort(int port, std::uint64_t serial)
{
    // The model is copied before Disconnect releases it, so the same model can come back as a new
    // device.
    std::shared_ptr<DeviceModel> model;
    {
        BusLock lock(*this);
        if (DeviceIsOnPort(port, serial)) {
            AttachedDevice& device = *DeviceOnPort(port);
            model = device.model;
            Disconnect(device);
        }
    }
    if (model != nullptr) {  // else it was unplugged meanwhile
        Enumerate(port, std::move(model));
        IoInvalidateDeviceRelations(busFdo_, BusRelations);
    }
    // The count drops even when the device was unplugged meanwhile, so WaitForCycles cannot wait
    // forever.
    BusLock lock(*this);
    if (--pendingCycles_ == 0) {
        KeSetEvent(&cyclesDone_, 0, FALSE);
    }
}

void HostControllerState::DetachBus()
{
    if (bus_ == nullptr) {
        return;
    }
    // The frame timer and both DPCs are stopped before any device is deleted.
    KeCancelTimer(&bus_->frameTimer);
    KeRemoveQueueDpc(&bus_->frameDpc);
    KeRemoveQueueDpc(&bus_->serviceDpc);
    std::vector<AttachedDevice*> left;
    {
        BusLock lock(*this);
        for (auto& device : devices_) {
            left.push_back(device.get());
        }
    }
    for (AttachedDevice* device : left) {
        DeleteDevice(*device);
    }
    // With bus_ null, a later call returns at once.
    bus_ = nullptr;
}

}  // namespace detail

// --- HostController -------------------------------------------------------

HostController& HostController::Create(sim::Machine& machine, HostControllerOptions options)
{
    HostControllers& all = machine.Service<HostControllers>();
    sim::PnpManager& pnp = sim::PnpManager::Of(machine);
    // The hub driver's install is tied to the host controller hardware ID, so it is registered
    // before the first root device is created.
    if (!all.installed) {
        pnp.RegisterInstall(detail::kHostControllerHardwareId,
                            sim::InstallDescription{sim::DriverImage{detail::kHubDriverName, detail::HubDriverEntry},
                                                    {},
                                                    {}});
        all.installed = true;
    }
    // The first controller gets bus number 1, the second gets 2.
    const int busNumber = static_cast<int>(all.controllers.size()) + 1;
    all.controllers.push_back(std::make_unique<HostController>(machine, options, busNumber));
    HostController& controller = *all.controllers.back();
    // Set before CreateRootDevice, so the bus device added during that call can take this
    // controller.
    all.awaitingBusDevice = controller.state_.get();
    pnp.CreateRootDevice(detail::kHostControllerHardwareId);
    // The controller is returned even if its bus device was not added; the verifier records the
    // failure.
    machine.Checks().Check(controller.state_->Bus() != nullptr, sim::rule::kNotImplemented,
                           "the host controller's bus device was not added");
    return controller;
}

HostController* HostController::Find(sim::Machine& machine, int index)
{
    HostControllers& all = machine.Service<HostControllers>();
    if (index < 0 || static_cast<std::size_t>(index) >= all.controllers.size()) {
        return nullptr;
    }
    return all.controllers[static_cast<std::size_t>(index)].get();
}

HostController::HostController(sim::Machine& machine, HostControllerOptions options, int busNumber)
    : machine_(machine), state_(std::make_unique<detail::HostControllerState>(machine, options, busNumber))
{
}

HostController::~HostController() = default;

PDEVICE_OBJECT HostController::Plug(int port, std::shared_ptr<DeviceModel> model)
{
    // Rejects a null model, a port outside 1 to ports, a controller without a bus, and, below, a
    // port that is taken.
    if (model == nullptr || port < 1 || port > state_->Options().ports || state_->Bus() == nullptr) {
        return nullptr;
    }
    {
        detail::BusLock lock(*state_);
        if (state_->DeviceOnPort(port) != nullptr) {
            return nullptr;
        }
    }
    detail::AttachedDevice* device = state_->Enumerate(port, std::move(model));
    if (device == nullptr) {
        return nullptr;
    }
    IoInvalidateDeviceRelations(state_->BusFdo(), BusRelations);
    // Waits for the Plug and Play manager to go idle, so the returned PDO has already been through
    // its start.
    sim::PnpManager::Of(machine_).WaitIdle();
    return device->pdo;
}

PDEVICE_OBJECT HostController::Plug(int port, std::shared_ptr<DeviceModel> model, sim::InstallDescription install)
{
    if (model != nullptr) {
        // The install is tied to the VID/PID hardware ID and is registered even if the Plug below
        // then fails.
        sim::PnpManager::Of(machine_).RegisterInstall(HardwareIdOf(model->DeviceDescriptor()), std::move(install));
    }
    return Plug(port, std::move(model));
}

void HostController::Unplug(int port)
{
    if (machine_.Halted()) {
        return;  // a fixture's teardown after the verifier stopped the machine
    }
    detail::AttachedDevice* device = nullptr;
    bool neverReported = false;
    {
        detail::BusLock lock(*state_);
        device = state_->DeviceOnPort(port);
        if (device == nullptr) {
            return;
        }
        state_->Disconnect(*device);
        // One still being enumerated is deleted by its enumeration.
        neverReported = !device->reported && !device->enumerating;
    }
    if (neverReported) {
        state_->DeleteDevice(*device);  // the Plug and Play manager never saw it
    }
    IoInvalidateDeviceRelations(state_->BusFdo(), BusRelations);
    sim::PnpManager::Of(machine_).WaitIdle();
}

void HostController::WaitForPortChanges()
{
    state_->WaitForCycles();
    sim::PnpManager::Of(machine_).WaitIdle();
}

void HostController::DisablePort(int port)
{
    detail::BusLock lock(*state_);
    if (detail::AttachedDevice* device = state_->DeviceOnPort(port)) {
        // The device stays connected; a later enable request can turn the port back on.
        device->enabled = false;
    }
}

void HostController::FailPortEnable(int port, NTSTATUS status, int times)
{
    detail::BusLock lock(*state_);
    if (detail::AttachedDevice* device = state_->DeviceOnPort(port)) {
        // EnablePort fails while enableFailuresLeft is not 0 and only counts it down when it is
        // positive. With times 2, two enables fail and the third succeeds; a negative count fails
        // every enable.
        device->enableFailure = status;
        device->enableFailuresLeft = times;
    }
}

PortStatus HostController::Port(int port) const
{
    detail::BusLock lock(*state_);
    const detail::AttachedDevice* device = state_->DeviceOnPort(port);
    if (device == nullptr) {
        // An empty port reads as a default PortStatus.
        return {};
    }
    return PortStatus{true, device->enabled};
}

PDEVICE_OBJECT HostController::PortPdo(int port) const
{
    detail::BusLock lock(*state_);
    const detail::AttachedDevice* device = state_->DeviceOnPort(port);
    return device != nullptr ? device->pdo : nullptr;
}

ULONG HostController::FrameNumber() const
{
    return state_->CurrentFrame();
}

BusSpeed HostController::Speed() const
{
    return state_->Options().speed;
}

int HostController::BusNumber() const
{
    return state_->BusNumber();
}

PDEVICE_OBJECT HostController::BusFdo() const
{
    return state_->BusFdo();
}

BusCapture& HostController::Capture()
{
    return state_->Capture();
}

std::u16string HostController::HardwareIdOf(const USB_DEVICE_DESCRIPTOR& descriptor)
{
    char text[40];
    // Each ID has four uppercase hex digits: idVendor 0x1234 and idProduct 0xAB give
    // USB\VID_1234&PID_00AB, which fits the buffer with room to spare.
    std::snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X", descriptor.idVendor, descriptor.idProduct);
    // Widens each ASCII character to a UTF-16 code unit.
    return std::u16string(text, text + std::strlen(text));
}

}  // namespace usbsim
