// Power requests: serialisation per device object, delivery at PASSIVE_LEVEL
// to pagable devices, requests built for drivers, and system transitions.
#include "sim/power_manager.h"

#include "kernel/status.h"
#include "kernel/unicode.h"
#include "sim/driver_calls.h"
#include "sim/fault_injection.h"
#include "sim/iomanager.h"
#include "sim/irp_rules.h"
#include "sim/machine.h"
#include "sim/pnp_manager.h"
#include "sim/verifier.h"
#include "sim/workqueue.h"

#include <algorithm>

namespace sim {
namespace {

bool IsSerialised(PIO_STACK_LOCATION location)
{
    return location->MinorFunction == IRP_MN_SET_POWER || location->MinorFunction == IRP_MN_QUERY_POWER;
}

// A request the power manager builds for a driver: its own completion routine
// (in the top location) calls the driver's callback and frees the request.
struct RequestContext {
    PDEVICE_OBJECT target;  // the PDO named by the caller
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE callback;
    PVOID context;
    // The driver that asked: its callback runs as its own routine, whatever
    // driver the PDO named belongs to.
    PDRIVER_OBJECT requester;
};

NTSTATUS RequestComplete(PDEVICE_OBJECT, PIRP irp, PVOID raw)
{
    auto* request = static_cast<RequestContext*>(raw);
    if (request->callback != nullptr) {
        DriverCallScope inDriver(request->requester);
        request->callback(request->target, request->minor, request->state, request->context, &irp->IoStatus);
    }
    delete request;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID event)
{
    KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

int Depth(const DeviceNode* node)
{
    int depth = 0;
    for (; node->parent != nullptr; node = node->parent) {
        ++depth;
    }
    return depth;
}

bool Released(const IrpLocationRecord& location, PDEVICE_OBJECT device)
{
    const auto& releasers = location.powerReleasers;
    return std::find(releasers.begin(), releasers.end(), device) != releasers.end();
}

// A driver that passes a power request down with nothing of its own to come
// back to it (its location skipped, or copied with no completion routine set)
// never sees the request again: it starts the next one before it lets this
// one go. A driver that sets a completion routine may start it there.
void CheckNextStartedBeforeLeaving(IoManager& io, PIRP irp)
{
    IrpRecord& record = io.Record(irp, "PoCallDriver");
    const auto below = static_cast<std::size_t>(irp->CurrentLocation - 1);
    IrpLocationRecord* sent = record.Location(below);
    IrpLocationRecord* own = record.Location(below + 1);
    IrpLocationRecord* left = nullptr;
    if (sent != nullptr && !sent->walkedPast && !sent->powerReceivers.empty()) {
        left = sent;  // skipped: the driver below gets the sender's own location
    } else if (own != nullptr && !own->walkedPast && !own->powerReceivers.empty() &&
               IoGetNextIrpStackLocation(irp)->CompletionRoutine == nullptr) {
        left = own;
    }
    if (left == nullptr) {
        return;  // the power manager's own send, or a driver that comes back to it
    }
    PDEVICE_OBJECT sender = left->powerReceivers.back();
    if (!Released(*left, sender)) {
        io.Fail(irp, rule::kPowerNextNotStarted,
                ToUtf8(sender->DriverObject->DriverName) +
                    " passed a power request down with PoCallDriver, with no completion routine of its own, "
                    "without calling PoStartNextPowerIrp for it first");
    }
}

}  // namespace

PowerManager& PowerManager::Of(Machine& machine)
{
    return machine.Service<PowerManager>();
}

PowerManager::Lane& PowerManager::LaneOf(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
    return lanes_[{device, location->Parameters.Power.Type == SystemPowerState ? 0 : 1}];
}

NTSTATUS PowerManager::Call(PDEVICE_OBJECT device, PIRP irp)
{
    if (irp->CurrentLocation > 1) {
        CheckNextStartedBeforeLeaving(IoManager::Of(machine_), irp);
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (IsSerialised(next)) {
        Lane& lane = LaneOf(device, irp);
        if (lane.active != nullptr) {
            // Another request of the same kind holds this device: this one
            // waits for PoStartNextPowerIrp.
            IoMarkIrpPending(irp);
            lane.waiting.push_back(irp);
            return STATUS_PENDING;
        }
        lane.active = irp;
    }
    if (KeGetCurrentIrql() > PASSIVE_LEVEL && (device->Flags & DO_POWER_PAGABLE) != 0) {
        // Pagable drivers take power requests at PASSIVE_LEVEL only.
        IoMarkIrpPending(irp);
        machine_.Work().Queue([this, device, irp] { Deliver(device, irp); });
        return STATUS_PENDING;
    }
    IoManager& io = IoManager::Of(machine_);
    io.passingPowerRequest = true;
    return IoCallDriver(device, irp);
}

void PowerManager::Deliver(PDEVICE_OBJECT device, PIRP irp)
{
    IoManager& io = IoManager::Of(machine_);
    io.passingPowerRequest = true;
    IoCallDriver(device, irp);
}

void PowerManager::StartNext(PIRP irp)
{
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    IoManager& io = IoManager::Of(machine_);
    IrpRecord& record = io.Record(irp, "PoStartNextPowerIrp");
    const auto index = static_cast<std::size_t>(irp->CurrentLocation);
    if (sim::IrpLocationRecord* location = record.Location(index)) {
        location->powerReleasers.push_back(current->DeviceObject);
    }
    if (!IsSerialised(current)) {
        return;  // wait-wake and power-sequence requests are not serialised
    }
    auto found = lanes_.find({current->DeviceObject, current->Parameters.Power.Type == SystemPowerState ? 0 : 1});
    if (found == lanes_.end() || found->second.active != irp) {
        return;  // released already
    }
    Lane& lane = found->second;
    lane.active = nullptr;
    if (lane.waiting.empty()) {
        return;
    }
    PIRP next = lane.waiting.front();
    lane.waiting.pop_front();
    lane.active = next;
    PDEVICE_OBJECT device = current->DeviceObject;
    // The next request goes on from a worker thread, never inside the
    // driver's call that released it.
    machine_.Work().Queue([this, device, next] { Deliver(device, next); });
}

POWER_STATE PowerManager::SetState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state)
{
    POWER_STATE previous{};
    if (type == DevicePowerState) {
        auto found = deviceStates_.find(device);
        previous.DeviceState = found == deviceStates_.end() ? PowerDeviceD0 : found->second;
        deviceStates_[device] = state.DeviceState;
    } else {
        previous.SystemState = systemState_;
    }
    return previous;
}

DEVICE_POWER_STATE PowerManager::DeviceState(PDEVICE_OBJECT device) const
{
    auto found = deviceStates_.find(device);
    return found == deviceStates_.end() ? PowerDeviceD0 : found->second;
}

void PowerManager::Forget(PDEVICE_OBJECT device)
{
    deviceStates_.erase(device);
    lanes_.erase({device, 0});
    lanes_.erase({device, 1});
}

// A device removed while the system changes state (an unplug during a sleep)
// leaves the list taken at the start: its node and objects are gone, so it
// is sent nothing more.
bool PowerManager::StillStarted(const DeviceNode* node) const
{
    for (const DeviceNode* live : PnpManager::Of(machine_).Nodes()) {
        if (live == node) {
            return live->state == DeviceNodeState::Started;
        }
    }
    return false;
}

NTSTATUS PowerManager::SendToStack(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    next->Parameters.Power.Type = SystemPowerState;
    next->Parameters.Power.State.SystemState = state;
    next->Parameters.Power.ShutdownType = state == PowerSystemWorking ? PowerActionNone : PowerActionSleep;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (PoCallDriver(top, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

NTSTATUS PowerManager::Sleep(SYSTEM_POWER_STATE state)
{
    std::vector<DeviceNode*> nodes;
    for (DeviceNode* node : PnpManager::Of(machine_).Nodes()) {
        if (node->state == DeviceNodeState::Started) {
            nodes.push_back(node);
        }
    }
    std::stable_sort(nodes.begin(), nodes.end(), [](DeviceNode* a, DeviceNode* b) { return Depth(a) > Depth(b); });
    std::vector<DeviceNode*> queried;
    for (DeviceNode* node : nodes) {
        if (!StillStarted(node)) {
            continue;
        }
        const NTSTATUS status = SendToStack(node->pdo, IRP_MN_QUERY_POWER, state);
        queried.push_back(node);
        if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED) {
            for (DeviceNode* undo : queried) {
                if (StillStarted(undo)) {
                    SendToStack(undo->pdo, IRP_MN_SET_POWER, PowerSystemWorking);
                }
            }
            return status;
        }
    }
    for (DeviceNode* node : nodes) {
        if (StillStarted(node)) {
            SendToStack(node->pdo, IRP_MN_SET_POWER, state);
        }
    }
    systemState_ = state;
    return STATUS_SUCCESS;
}

NTSTATUS PowerManager::Wake()
{
    std::vector<DeviceNode*> nodes;
    for (DeviceNode* node : PnpManager::Of(machine_).Nodes()) {
        if (node->state == DeviceNodeState::Started) {
            nodes.push_back(node);
        }
    }
    std::stable_sort(nodes.begin(), nodes.end(), [](DeviceNode* a, DeviceNode* b) { return Depth(a) < Depth(b); });
    systemState_ = PowerSystemWorking;
    for (DeviceNode* node : nodes) {
        if (StillStarted(node)) {
            SendToStack(node->pdo, IRP_MN_SET_POWER, PowerSystemWorking);
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace sim

NTSTATUS PoCallDriver(DEVICE_OBJECT* DeviceObject, IRP* Irp)
{
    if (sim::Machine::CurrentHalted()) {
        return sim::kRefusedByHaltedMachine;
    }
    sim::RequireIrqlAtMost("PoCallDriver", DISPATCH_LEVEL);
    return sim::PowerManager::Of(sim::Machine::Current()).Call(DeviceObject, Irp);
}

void PoStartNextPowerIrp(IRP* Irp)
{
    sim::RequireIrqlAtMost("PoStartNextPowerIrp", DISPATCH_LEVEL);
    sim::PowerManager::Of(sim::Machine::Current()).StartNext(Irp);
}

POWER_STATE PoSetPowerState(DEVICE_OBJECT* DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    sim::RequireIrqlAtMost("PoSetPowerState", DISPATCH_LEVEL);
    return sim::PowerManager::Of(sim::Machine::Current()).SetState(DeviceObject, Type, State);
}

// The return address identifies the caller's site for fault injection; the
// request allocated here fails (if at all) at that site too.
[[gnu::noinline]] NTSTATUS PoRequestPowerIrp(DEVICE_OBJECT* DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                             PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, IRP** Irp)
{
    sim::RequireIrqlAtMost("PoRequestPowerIrp", DISPATCH_LEVEL);
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    const void* site = __builtin_return_address(0);
    if (auto failure = sim::InjectedFailure(sim::FaultCall::RequestPowerIrp, site)) {
        return *failure;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP irp = nullptr;
    {
        // Only the allocation: what the drivers below do with the request
        // when it is sent is theirs.
        sim::CallerSiteScope atCaller(site);
        irp = IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE);
    }
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The extra top location is the power manager's own: its completion
    // routine calls the driver back and frees the request.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
    own->DeviceObject = DeviceObject;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
    }
    auto* request = new sim::RequestContext{DeviceObject, MinorFunction, PowerState, CompletionFunction, Context,
                                           sim::CurrentDriver()};
    IoSetCompletionRoutine(irp, sim::RequestComplete, request, TRUE, TRUE, TRUE);
    if (Irp != nullptr) {
        *Irp = irp;
    }
    PoCallDriver(top, irp);
    ObDereferenceObject(top);
    return STATUS_PENDING;
}
