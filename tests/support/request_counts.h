// A driver's own count of the requests it has in flight, which the verifier
// cannot see: a bench watches it for the drivers it names. When one of their
// device objects is deleted the count must be zero (a request still counted
// would reach a freed record); when the test ends with the device present
// and no handle open on its stack, the count must come back to its idle
// value (a lost release holds a later removal for ever, an extra one lets
// it go while a request is still in flight).
#pragma once

#include "sim_test.h"

#include "sim/iomanager.h"
#include "sim/pnp_manager.h"
#include "kernel/unicode.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace simtest {

struct CountedDriver {
    std::u16string name;  // "\Driver\zevusbdv"
    // The count of one of its device objects, and what it is when nothing
    // is in flight; both read the driver's own record.
    std::function<LONG(PDEVICE_OBJECT)> count;
    std::function<LONG(PDEVICE_OBJECT)> idle;
    // Whether the count must be zero when this device object is deleted
    // (a device deleted before it ever counted, in a failed AddDevice, is
    // exempt).
    std::function<bool(PDEVICE_OBJECT)> countedAtDeletion = [](PDEVICE_OBJECT) { return true; };
};

class RequestCountWatch {
public:
    RequestCountWatch(sim::Machine& machine, std::vector<CountedDriver> drivers)
        : machine_(machine), state_(std::make_shared<State>(State{std::move(drivers), true}))
    {
        // Hooks live as long as the machine; the state tells them whether
        // the bench still does.
        sim::IoManager::Of(machine).OnDeviceDeleted([state = state_](PDEVICE_OBJECT device) {
            if (!state->active) {
                return;
            }
            if (const CountedDriver* driver = Find(*state, device); driver && driver->countedAtDeletion(device)) {
                EXPECT_EQ(driver->count(device), 0)
                    << sim::ToUtf8(driver->name) << " deleted a device object with requests still counted";
            }
        });
    }
    RequestCountWatch(const RequestCountWatch&) = delete;
    RequestCountWatch& operator=(const RequestCountWatch&) = delete;

    // At the end of a test: runs the idle check unless the machine stopped
    // (then nothing may call into the kernel any more).
    ~RequestCountWatch()
    {
        if (!machine_.Stopped() && sim::Machine::CurrentOrNull() == &machine_) {
            ExpectIdle();
        }
        state_->active = false;
    }

    // Every watched device on a stack with no handle open comes back to its
    // idle count within a short while of virtual time (a completion may
    // still be on its way from a DPC).
    void ExpectIdle() const
    {
        for (sim::DeviceNode* node : sim::PnpManager::Of(machine_).Nodes()) {
            if (node->pdo == nullptr || HandlesOpen(node->pdo)) {
                continue;
            }
            for (PDEVICE_OBJECT device = node->pdo->AttachedDevice; device != nullptr;
                 device = device->AttachedDevice) {
                const CountedDriver* driver = Find(*state_, device);
                if (driver == nullptr) {
                    continue;
                }
                EXPECT_TRUE(WaitUntil([&] { return driver->count(device) == driver->idle(device); }, 100))
                    << sim::ToUtf8(driver->name) << " counts " << driver->count(device)
                    << " requests in flight at idle, not " << driver->idle(device);
            }
        }
    }

private:
    struct State {
        std::vector<CountedDriver> drivers;
        bool active;
    };

    static const CountedDriver* Find(const State& state, PDEVICE_OBJECT device)
    {
        if (device->DriverObject == nullptr) {
            return nullptr;
        }
        const std::u16string_view name = sim::View(device->DriverObject->DriverName);
        for (const CountedDriver& driver : state.drivers) {
            if (driver.name == name) {
                return &driver;
            }
        }
        return nullptr;
    }

    static bool HandlesOpen(PDEVICE_OBJECT pdo)
    {
        for (PDEVICE_OBJECT device = pdo; device != nullptr; device = device->AttachedDevice) {
            if (sim::IoManager::State(device).openFiles != 0) {
                return true;
            }
        }
        return false;
    }

    sim::Machine& machine_;
    std::shared_ptr<State> state_;
};

}  // namespace simtest
