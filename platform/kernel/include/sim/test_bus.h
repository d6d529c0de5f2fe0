// A small root-enumerated bus whose children tests plug and unplug at will,
// reported to the Plug and Play manager as any bus driver reports them.
#pragma once

#include "kernel/objects.h"

#include <string>
#include <vector>

namespace sim {

class Machine;

class TestBus {
public:
    explicit TestBus(Machine& machine) : machine_(machine) {}

    // Installs and starts the bus itself (once per machine).
    void Start();
    // A new child answering IRP_MN_QUERY_ID with `hardwareId` and
    // `instanceId`; waits until the Plug and Play manager has installed it.
    PDEVICE_OBJECT Plug(const std::u16string& hardwareId, const std::u16string& instanceId = u"1");
    // The child is gone: the manager surprise-removes its stack and removes it
    // once its handles are closed; the PDO deletes itself at that removal.
    void Unplug(PDEVICE_OBJECT child);
    PDEVICE_OBJECT BusPdo() const { return busPdo_; }
    // After the bus itself was removed, a later Start installs it afresh.
    void Forget() { busPdo_ = nullptr; }

    // For the bus driver's routines.
    struct Child {
        PDEVICE_OBJECT pdo;
        std::u16string hardwareId;
        std::u16string instanceId;
        bool present;
    };
    std::vector<Child>& Children() { return children_; }
    PDEVICE_OBJECT busFdo = nullptr;

private:
    Machine& machine_;
    PDEVICE_OBJECT busPdo_ = nullptr;
    PDRIVER_OBJECT childDriver_ = nullptr;
    std::vector<Child> children_;
};

}  // namespace sim
