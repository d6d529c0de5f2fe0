// WmiCompleteRequest: turns a data routine's status and byte count into the
// WNODE reply the caller reads, and completes the request.
#include "kernel/wmilib.h"

#include "kernel/status.h"
#include "sim/iomanager.h"
#include "sim/machine.h"
#include "sim/wmi.h"
#include "wnode_layout.h"

#include <cstring>
#include <vector>

namespace {

struct Reply {
    NTSTATUS status;
    ULONG_PTR information;
};

// A provider that reports more bytes than the buffer it was given has
// written past it.
void CheckFits(PIRP irp, ULONG end, ULONG bufferSize)
{
    if (end > bufferSize) {
        sim::IoManager::Of(sim::Machine::Current())
            .Fail(irp, sim::rule::kWmiReplyOverrun,
                  "WmiCompleteRequest with a reply of " + std::to_string(end) + " bytes in a buffer of " +
                      std::to_string(bufferSize));
    }
}

// The caller learns the size needed (the data block's offset plus the bytes
// the provider asked for) from a WNODE_TOO_SMALL reply, written over the
// request's WNODE; the request itself succeeds. A buffer that cannot hold
// even that fails the request.
template <class Wnode>
Reply TooSmall(const IO_STACK_LOCATION& location, ULONG used)
{
    const auto& wmi = location.Parameters.WMI;
    if (wmi.Buffer == nullptr || wmi.BufferSize < sizeof(WNODE_TOO_SMALL) ||
        wmi.BufferSize < offsetof(Wnode, DataBlockOffset) + sizeof(ULONG)) {
        return {STATUS_BUFFER_TOO_SMALL, 0};
    }
    const ULONG sizeNeeded = static_cast<const Wnode*>(wmi.Buffer)->DataBlockOffset + used;
    auto* wnode = static_cast<PWNODE_TOO_SMALL>(wmi.Buffer);
    wnode->WnodeHeader.BufferSize = sizeof(WNODE_TOO_SMALL);
    wnode->WnodeHeader.Flags |= WNODE_FLAG_TOO_SMALL;
    wnode->SizeNeeded = sizeNeeded;
    return {STATUS_SUCCESS, sizeof(WNODE_TOO_SMALL)};
}

Reply FinishAllData(PIRP irp, const IO_STACK_LOCATION& location, NTSTATUS status, ULONG used)
{
    if (status == STATUS_BUFFER_TOO_SMALL) {
        return TooSmall<WNODE_ALL_DATA>(location, used);
    }
    const auto& wmi = location.Parameters.WMI;
    auto* wnode = static_cast<PWNODE_ALL_DATA>(wmi.Buffer);
    if (!NT_SUCCESS(status)) {
        return {status, 0};
    }
    CheckFits(irp, wnode->DataBlockOffset + used, wmi.BufferSize);
    const auto* lengths = reinterpret_cast<const ULONG*>(&wnode->OffsetInstanceDataAndLength[0]);
    const std::vector<ULONG> instanceLengths(lengths, lengths + wnode->InstanceCount);
    ULONG offset = wnode->DataBlockOffset;
    for (std::size_t i = 0; i < instanceLengths.size(); ++i) {
        (wnode->OffsetInstanceDataAndLength + 0)[i] = OFFSET_AND_LENGTH{offset, instanceLengths[i]};
        offset += sim::AlignWnode(instanceLengths[i]);
    }
    wnode->WnodeHeader.Flags &= ~WNODE_FLAG_FIXED_INSTANCE_SIZE;
    wnode->WnodeHeader.BufferSize = wnode->DataBlockOffset + used;
    return {status, wnode->WnodeHeader.BufferSize};
}

// Single-instance queries and methods: one block at DataBlockOffset.
template <class Wnode>
Reply FinishOneBlock(PIRP irp, const IO_STACK_LOCATION& location, NTSTATUS status, ULONG used)
{
    if (status == STATUS_BUFFER_TOO_SMALL) {
        return TooSmall<Wnode>(location, used);
    }
    auto* wnode = static_cast<Wnode*>(location.Parameters.WMI.Buffer);
    if (!NT_SUCCESS(status)) {
        return {status, 0};
    }
    CheckFits(irp, wnode->DataBlockOffset + used, location.Parameters.WMI.BufferSize);
    wnode->SizeDataBlock = used;
    wnode->WnodeHeader.BufferSize = wnode->DataBlockOffset + used;
    return {status, wnode->WnodeHeader.BufferSize};
}

}  // namespace

NTSTATUS WmiCompleteRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status, ULONG BufferUsed,
                            CCHAR PriorityBoost)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    const IO_STACK_LOCATION& location = *IoGetCurrentIrpStackLocation(Irp);
    Reply reply{Status, 0};  // sets and controls return no data
    switch (location.MinorFunction) {
    case IRP_MN_QUERY_ALL_DATA:
        reply = FinishAllData(Irp, location, Status, BufferUsed);
        break;
    case IRP_MN_QUERY_SINGLE_INSTANCE:
        reply = FinishOneBlock<WNODE_SINGLE_INSTANCE>(Irp, location, Status, BufferUsed);
        break;
    case IRP_MN_EXECUTE_METHOD:
        reply = FinishOneBlock<WNODE_METHOD_ITEM>(Irp, location, Status, BufferUsed);
        break;
    default:
        break;
    }
    Irp->IoStatus.Status = reply.status;
    Irp->IoStatus.Information = reply.information;
    IoCompleteRequest(Irp, PriorityBoost);
    return reply.status;
}
