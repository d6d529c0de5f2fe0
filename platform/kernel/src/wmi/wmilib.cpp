// The WMI library's dispatcher: decodes an IRP_MJ_SYSTEM_CONTROL request,
// checks that it is meant for this provider, finds the data block by GUID and
// the instance by index, and hands it to the provider's routine. The data
// routines finish the request with WmiCompleteRequest.
#include "kernel/wmilib.h"

#include "kernel/irql.h"
#include "kernel/status.h"
#include "sim/verifier.h"
#include "reginfo_answer.h"
#include "wnode_layout.h"

namespace {

// Everything a request handler needs.
struct WmiRequest {
    PWMILIB_CONTEXT context;
    PDEVICE_OBJECT device;
    PIRP irp;
    PIO_STACK_LOCATION location;
    ULONG guidIndex;
    PSYSCTL_IRP_DISPOSITION disposition;
};

// A request the library refuses before any provider routine ran: the status
// is set and the caller completes it.
NTSTATUS LeaveForCaller(const WmiRequest& request, NTSTATUS status)
{
    request.irp->IoStatus.Status = status;
    request.irp->IoStatus.Information = 0;
    *request.disposition = IrpNotCompleted;
    return status;
}

// A request the library answers for a provider that has no routine for it.
NTSTATUS CompleteForProvider(const WmiRequest& request, NTSTATUS status)
{
    *request.disposition = IrpProcessed;
    return WmiCompleteRequest(request.device, request.irp, status, 0, IO_NO_INCREMENT);
}

bool FindGuidIndex(const WMILIB_CONTEXT& context, const void* dataPath, ULONG* index)
{
    if (dataPath == nullptr) {
        return false;
    }
    for (ULONG i = 0; i < context.GuidCount; ++i) {
        if (IsEqualGUID(*context.GuidList[i].Guid, *static_cast<const GUID*>(dataPath))) {
            *index = i;
            return true;
        }
    }
    return false;
}

// The request's WNODE when the buffer holds at least its fixed part.
template <class Wnode>
Wnode* WnodeOf(const WmiRequest& request)
{
    const auto& wmi = request.location->Parameters.WMI;
    return wmi.Buffer != nullptr && wmi.BufferSize >= sizeof(Wnode) ? static_cast<Wnode*>(wmi.Buffer) : nullptr;
}

// A data region [offset, offset + size) inside the buffer, after the fixed part.
bool RegionFits(const WmiRequest& request, std::size_t fixedSize, ULONG offset, ULONG size)
{
    const ULONG bufferSize = request.location->Parameters.WMI.BufferSize;
    return offset >= fixedSize && offset <= bufferSize && size <= bufferSize - offset;
}

// Instances are named by the WMI component (static or PDO names), so the
// request identifies one by index; dynamic names are the provider's own
// business and are not served by the library.
NTSTATUS CheckInstance(const WmiRequest& request, const WNODE_HEADER& header, ULONG instanceIndex)
{
    if ((header.Flags & WNODE_FLAG_STATIC_INSTANCE_NAMES) == 0 ||
        instanceIndex >= request.context->GuidList[request.guidIndex].InstanceCount) {
        return STATUS_WMI_INSTANCE_NOT_FOUND;
    }
    return STATUS_SUCCESS;
}

NTSTATUS QueryAllData(const WmiRequest& request)
{
    auto* wnode = static_cast<PWNODE_ALL_DATA>(request.location->Parameters.WMI.Buffer);
    const ULONG bufferSize = request.location->Parameters.WMI.BufferSize;
    const ULONG count = request.context->GuidList[request.guidIndex].InstanceCount;
    const ULONG dataOffset = sim::AllDataOffset(count);
    if (wnode == nullptr || bufferSize < dataOffset) {
        // Not even room for the instance table: ask for that much first.
        if (wnode != nullptr && bufferSize >= sizeof(WNODE_TOO_SMALL)) {
            wnode->DataBlockOffset = dataOffset;
        }
        return CompleteForProvider(request, STATUS_BUFFER_TOO_SMALL);
    }
    if (request.context->QueryWmiDataBlock == nullptr) {
        return CompleteForProvider(request, STATUS_INVALID_DEVICE_REQUEST);
    }
    wnode->InstanceCount = count;
    wnode->DataBlockOffset = dataOffset;
    // The provider fills one length per instance; WmiCompleteRequest turns
    // them into the offset-and-length pairs in the same place.
    auto* lengths = reinterpret_cast<PULONG>(&wnode->OffsetInstanceDataAndLength[0]);
    std::memset(lengths, 0, count * sizeof(ULONG));
    *request.disposition = IrpProcessed;
    return request.context->QueryWmiDataBlock(request.device, request.irp, request.guidIndex, 0, count, lengths,
                                              bufferSize - dataOffset, reinterpret_cast<PUCHAR>(wnode) + dataOffset);
}

NTSTATUS QuerySingleInstance(const WmiRequest& request)
{
    auto* wnode = WnodeOf<WNODE_SINGLE_INSTANCE>(request);
    if (wnode == nullptr || !RegionFits(request, sizeof(*wnode), wnode->DataBlockOffset, 0)) {
        return LeaveForCaller(request, STATUS_INVALID_PARAMETER);
    }
    if (const NTSTATUS status = CheckInstance(request, wnode->WnodeHeader, wnode->InstanceIndex);
        !NT_SUCCESS(status)) {
        return LeaveForCaller(request, status);
    }
    if (request.context->QueryWmiDataBlock == nullptr) {
        return CompleteForProvider(request, STATUS_INVALID_DEVICE_REQUEST);
    }
    const ULONG available = request.location->Parameters.WMI.BufferSize - wnode->DataBlockOffset;
    *request.disposition = IrpProcessed;
    return request.context->QueryWmiDataBlock(request.device, request.irp, request.guidIndex, wnode->InstanceIndex,
                                              1, &wnode->SizeDataBlock, available,
                                              reinterpret_cast<PUCHAR>(wnode) + wnode->DataBlockOffset);
}

NTSTATUS ChangeSingleInstance(const WmiRequest& request)
{
    auto* wnode = WnodeOf<WNODE_SINGLE_INSTANCE>(request);
    if (wnode == nullptr || !RegionFits(request, sizeof(*wnode), wnode->DataBlockOffset, wnode->SizeDataBlock)) {
        return LeaveForCaller(request, STATUS_INVALID_PARAMETER);
    }
    if (const NTSTATUS status = CheckInstance(request, wnode->WnodeHeader, wnode->InstanceIndex);
        !NT_SUCCESS(status)) {
        return LeaveForCaller(request, status);
    }
    if (request.context->SetWmiDataBlock == nullptr) {
        return CompleteForProvider(request, STATUS_WMI_READ_ONLY);
    }
    *request.disposition = IrpProcessed;
    return request.context->SetWmiDataBlock(request.device, request.irp, request.guidIndex, wnode->InstanceIndex,
                                            wnode->SizeDataBlock,
                                            reinterpret_cast<PUCHAR>(wnode) + wnode->DataBlockOffset);
}

NTSTATUS ChangeSingleItem(const WmiRequest& request)
{
    auto* wnode = WnodeOf<WNODE_SINGLE_ITEM>(request);
    if (wnode == nullptr || !RegionFits(request, sizeof(*wnode), wnode->DataBlockOffset, wnode->SizeDataItem)) {
        return LeaveForCaller(request, STATUS_INVALID_PARAMETER);
    }
    if (const NTSTATUS status = CheckInstance(request, wnode->WnodeHeader, wnode->InstanceIndex);
        !NT_SUCCESS(status)) {
        return LeaveForCaller(request, status);
    }
    if (request.context->SetWmiDataItem == nullptr) {
        return CompleteForProvider(request, STATUS_WMI_READ_ONLY);
    }
    *request.disposition = IrpProcessed;
    return request.context->SetWmiDataItem(request.device, request.irp, request.guidIndex, wnode->InstanceIndex,
                                           wnode->ItemId, wnode->SizeDataItem,
                                           reinterpret_cast<PUCHAR>(wnode) + wnode->DataBlockOffset);
}

NTSTATUS ExecuteMethod(const WmiRequest& request)
{
    auto* wnode = WnodeOf<WNODE_METHOD_ITEM>(request);
    if (wnode == nullptr || !RegionFits(request, sizeof(*wnode), wnode->DataBlockOffset, wnode->SizeDataBlock)) {
        return LeaveForCaller(request, STATUS_INVALID_PARAMETER);
    }
    if (const NTSTATUS status = CheckInstance(request, wnode->WnodeHeader, wnode->InstanceIndex);
        !NT_SUCCESS(status)) {
        return LeaveForCaller(request, status);
    }
    if (request.context->ExecuteWmiMethod == nullptr) {
        return CompleteForProvider(request, STATUS_INVALID_DEVICE_REQUEST);
    }
    const ULONG available = request.location->Parameters.WMI.BufferSize - wnode->DataBlockOffset;
    *request.disposition = IrpProcessed;
    return request.context->ExecuteWmiMethod(request.device, request.irp, request.guidIndex, wnode->InstanceIndex,
                                             wnode->MethodId, wnode->SizeDataBlock, available,
                                             reinterpret_cast<PUCHAR>(wnode) + wnode->DataBlockOffset);
}

// Event and collection control: a provider without a routine for it does not
// need to know, and the request succeeds.
NTSTATUS FunctionControl(const WmiRequest& request)
{
    const UCHAR minor = request.location->MinorFunction;
    if (request.context->WmiFunctionControl == nullptr) {
        return CompleteForProvider(request, STATUS_SUCCESS);
    }
    const bool events = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_DISABLE_EVENTS;
    const bool enable = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_ENABLE_COLLECTION;
    *request.disposition = IrpProcessed;
    return request.context->WmiFunctionControl(request.device, request.irp, request.guidIndex,
                                               events ? WmiEventControl : WmiDataBlockControl,
                                               enable ? TRUE : FALSE);
}

NTSTATUS DispatchDataRequest(const WmiRequest& request)
{
    switch (request.location->MinorFunction) {
    case IRP_MN_QUERY_ALL_DATA:
        return QueryAllData(request);
    case IRP_MN_QUERY_SINGLE_INSTANCE:
        return QuerySingleInstance(request);
    case IRP_MN_CHANGE_SINGLE_INSTANCE:
        return ChangeSingleInstance(request);
    case IRP_MN_CHANGE_SINGLE_ITEM:
        return ChangeSingleItem(request);
    case IRP_MN_EXECUTE_METHOD:
        return ExecuteMethod(request);
    default:
        return FunctionControl(request);
    }
}

}  // namespace

NTSTATUS WmiSystemControl(PWMILIB_CONTEXT WmiLibInfo, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                          PSYSCTL_IRP_DISPOSITION IrpDisposition)
{
    sim::RequireIrqlAtMost("WmiSystemControl", PASSIVE_LEVEL);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    if (location->MajorFunction != IRP_MJ_SYSTEM_CONTROL || location->MinorFunction > IRP_MN_EXECUTE_METHOD) {
        *IrpDisposition = IrpNotWmi;
        return Irp->IoStatus.Status;
    }
    // Requests travel down the whole stack; each provider answers only those
    // that name its own device object.
    if (location->Parameters.WMI.ProviderId != IoWMIDeviceObjectToProviderId(DeviceObject)) {
        *IrpDisposition = IrpForward;
        return Irp->IoStatus.Status;
    }
    WmiRequest request{WmiLibInfo, DeviceObject, Irp, location, 0, IrpDisposition};
    if (location->MinorFunction == IRP_MN_REGINFO) {
        // The WMI component completes its own registration requests.
        *IrpDisposition = IrpNotCompleted;
        return sim::AnswerRegInfo(*WmiLibInfo, DeviceObject, Irp);
    }
    if (!FindGuidIndex(*WmiLibInfo, location->Parameters.WMI.DataPath, &request.guidIndex)) {
        return LeaveForCaller(request, STATUS_WMI_GUID_NOT_FOUND);
    }
    return DispatchDataRequest(request);
}
