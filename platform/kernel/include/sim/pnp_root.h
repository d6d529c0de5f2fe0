// The root bus: the Plug and Play manager's own bus driver, whose PDOs stand
// for devices that no other bus enumerates (the simulated host controllers,
// test buses).
#pragma once

#include "kernel/objects.h"
#include "kernel/pnp.h"

struct IRP;

#include <string>
#include <vector>

namespace sim {

class Machine;

// A new root-enumerated PDO answering IRP_MN_QUERY_ID with `hardwareId` and
// instance number `index`; it deletes itself at IRP_MN_REMOVE_DEVICE.
PDEVICE_OBJECT CreateRootPdo(Machine& machine, const std::u16string& hardwareId, int index);

// What a bus PDO with no power hardware of its own does with a power request:
// set and query succeed, anything else keeps its status.
NTSTATUS CompleteBusPdoPower(PDEVICE_OBJECT device, IRP* irp);

// What a bus driver reports of one child in IRP_MN_QUERY_ID.
struct BusIds {
    std::u16string deviceId;
    std::vector<std::u16string> hardwareIds;  // most specific first
    std::vector<std::u16string> compatibleIds;
    std::u16string instanceId;
};

// Answers IRP_MN_QUERY_ID from `ids` with a pool string (one string, or a
// list ended by an empty string) in Information; returns the status to
// complete with (unchanged for identifier types the bus does not report).
NTSTATUS AnswerQueryId(IRP* irp, const BusIds& ids);
// A pool-allocated DEVICE_RELATIONS naming `children`, each referenced for the
// Plug and Play manager, which frees the record and releases the references.
DEVICE_RELATIONS* AllocateBusRelations(const std::vector<PDEVICE_OBJECT>& children, ULONG tag);

}  // namespace sim
