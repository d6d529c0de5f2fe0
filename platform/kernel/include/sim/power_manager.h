// The power manager: serialisation of power requests per device object,
// delivery at PASSIVE_LEVEL to pagable stacks, requests on behalf of drivers,
// and system sleep and wake for every device stack.
#pragma once

#include "kernel/irp.h"
#include "kernel/power.h"

#include <deque>
#include <map>
#include <utility>

namespace sim {

struct DeviceNode;

class Machine;

class PowerManager {
public:
    explicit PowerManager(Machine& machine) : machine_(machine) {}

    static PowerManager& Of(Machine& machine);

    // Takes the whole machine to a sleeping state: a query to every started
    // device stack, children before parents, then the set. A vetoed query
    // aborts the transition and returns the veto (the devices queried get a
    // set to the working state). Waits until done.
    NTSTATUS Sleep(SYSTEM_POWER_STATE state);
    // Back to the working state, parents before children.
    NTSTATUS Wake();
    SYSTEM_POWER_STATE SystemState() const { return systemState_; }
    // What a driver last reported with PoSetPowerState.
    DEVICE_POWER_STATE DeviceState(PDEVICE_OBJECT device) const;

    // --- for the kernel routines ---
    NTSTATUS Call(PDEVICE_OBJECT device, PIRP irp);
    void StartNext(PIRP irp);
    POWER_STATE SetState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);
    void Forget(PDEVICE_OBJECT device);

private:
    struct Lane {
        PIRP active = nullptr;
        std::deque<PIRP> waiting;
    };
    Lane& LaneOf(PDEVICE_OBJECT device, PIRP irp);
    void Deliver(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS SendToStack(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state);
    bool StillStarted(const DeviceNode* node) const;

    Machine& machine_;
    // Per device object: one lane for system requests, one for device requests.
    std::map<std::pair<PDEVICE_OBJECT, int>, Lane> lanes_;
    std::map<PDEVICE_OBJECT, DEVICE_POWER_STATE> deviceStates_;
    SYSTEM_POWER_STATE systemState_ = PowerSystemWorking;
};

}  // namespace sim
