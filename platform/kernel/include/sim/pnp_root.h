// The root bus: the Plug and Play manager's own bus driver, whose PDOs stand
// for devices that no other bus enumerates (the simulated host controllers,
// test buses).
#pragma once

#include "kernel/objects.h"

struct IRP;

#include <string>

namespace sim {

class Machine;

// A new root-enumerated PDO answering IRP_MN_QUERY_ID with `hardwareId` and
// instance number `index`; it deletes itself at IRP_MN_REMOVE_DEVICE.
PDEVICE_OBJECT CreateRootPdo(Machine& machine, const std::u16string& hardwareId, int index);

// What a bus PDO with no power hardware of its own does with a power request:
// set and query succeed, anything else keeps its status.
NTSTATUS CompleteBusPdoPower(PDEVICE_OBJECT device, IRP* irp);

// Pool copies of identifier strings, as bus drivers return them from
// IRP_MN_QUERY_ID: one string, or a list ended by an empty string.
PWCHAR AllocateIdString(const std::u16string& text);
PWCHAR AllocateIdList(const std::u16string& text);

}  // namespace sim
