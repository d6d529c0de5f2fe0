// Requests of the WMI component's consumers (tests, tools) to the registered
// providers: the WNODE each request carries, and what its reply says.
#include "sim/wmi.h"

#include "kernel/irql.h"
#include "sim/case_insensitive.h"
#include "sim/machine.h"
#include "sim/verifier.h"
#include "wmi_send.h"
#include "wnode_layout.h"

#include <cstring>
#include <type_traits>

namespace sim {
namespace {

// The fixed part of a WNODE that names one instance: the header, the name
// right after the record, and the data block's offset after the name.
template <class Wnode>
ULONG DataOffsetAfterName(std::u16string_view name)
{
    // A counted name is a USHORT length followed by the characters, so a 10-character name adds 2
    // + 20 = 22 bytes to the fixed record before AlignWnode aligns the sum into the data block's
    // offset.
    return AlignWnode(static_cast<ULONG>(sizeof(Wnode) + sizeof(USHORT) + name.size() * sizeof(char16_t)));
}

// Builds the whole request in one buffer: the fixed record, the counted name at sizeof(Wnode),
// then dataSize zeroed bytes at the aligned data offset. For a query, dataSize is the room the
// provider may fill; for a change, it is the size of the new data.
template <class Wnode>
WnodeBuffer InstanceWnode(const GUID& guid, ULONG flags, ULONG instanceIndex, std::u16string_view name,
                          ULONG dataSize)
{
    const ULONG dataOffset = DataOffsetAfterName<Wnode>(name);
    WnodeBuffer buffer(dataOffset + dataSize);
    auto* wnode = buffer.As<Wnode>();
    wnode->WnodeHeader.BufferSize = buffer.Size();
    wnode->WnodeHeader.Guid = guid;
    // The library's CheckInstance answers STATUS_WMI_INSTANCE_NOT_FOUND to any request without
    // WNODE_FLAG_STATIC_INSTANCE_NAMES, so this flag is what lets it accept InstanceIndex.
    wnode->WnodeHeader.Flags = flags | WNODE_FLAG_STATIC_INSTANCE_NAMES;
    wnode->OffsetInstanceName = sizeof(Wnode);
    wnode->InstanceIndex = instanceIndex;
    wnode->DataBlockOffset = dataOffset;
    // The name is built separately and then copied in; DataOffsetAfterName reserved room for its
    // length prefix and characters ahead of the data block.
    std::vector<UCHAR> counted;
    AppendCountedString(counted, name);
    std::memcpy(buffer.Bytes() + sizeof(Wnode), counted.data(), counted.size());
    return buffer;
}

// A set request's WNODE: the instance, then the new data after its name.
template <class Wnode>
WnodeBuffer ChangeWnode(const GUID& guid, ULONG instanceIndex, std::u16string_view instanceName,
                        ULONG Wnode::*sizeField, std::span<const UCHAR> data)
{
    // Change has already refused anything above kLargestBlock, so this cast keeps the full size.
    const auto size = static_cast<ULONG>(data.size());
    const ULONG flags = std::is_same_v<Wnode, WNODE_SINGLE_ITEM> ? WNODE_FLAG_SINGLE_ITEM : WNODE_FLAG_SINGLE_INSTANCE;
    WnodeBuffer request = InstanceWnode<Wnode>(guid, flags, instanceIndex, instanceName, size);
    auto* wnode = request.As<Wnode>();
    // sizeField picks SizeDataItem or SizeDataBlock, the size field that each record type carries
    // for its data.
    wnode->*sizeField = size;
    std::memcpy(request.Bytes() + wnode->DataBlockOffset, data.data(), size);
    return request;
}

// A reply whose WNODE says the buffer was too small.
bool ToldTooSmall(WnodeBuffer& reply, const WmiCompletion& completion)
{
    // The library's too-small answer completes with success and sizeof(WNODE_TOO_SMALL) bytes, so
    // the flag is read only when the status succeeded and at least that record came back.
    return NT_SUCCESS(completion.status) && completion.information >= sizeof(WNODE_TOO_SMALL) &&
           (reply.As<WNODE_HEADER>()->Flags & WNODE_FLAG_TOO_SMALL) != 0;
}

ULONG NeededBeyond(WnodeBuffer& reply, ULONG dataOffset)
{
    // SizeNeeded counts from the start of the WNODE, and removing the data offset leaves only the
    // data bytes. For example, SizeNeeded 100 with dataOffset 64 gives 36, and a SizeNeeded that
    // does not reach past the offset gives 0.
    const ULONG needed = reply.As<WNODE_TOO_SMALL>()->SizeNeeded;
    return needed > dataOffset ? needed - dataOffset : 0;
}

// Bytes [offset, offset + length) of a reply of `replied` bytes, if they lie inside it.
std::optional<std::vector<UCHAR>> BlockOf(const WnodeBuffer& reply, ULONG_PTR replied, ULONG offset, ULONG length)
{
    // The limit is the smaller of the replied bytes and the buffer size. Comparing length with end
    // - offset keeps offset + length from wrapping: with replied 80, offset 72 and length 16, the
    // check fails because 16 exceeds 8.
    const ULONG_PTR end = std::min<ULONG_PTR>(replied, reply.Size());
    if (offset > end || length > end - offset) {
        return std::nullopt;
    }
    return std::vector<UCHAR>(reply.Bytes() + offset, reply.Bytes() + offset + length);
}

void RequireRequestContext(const char* routine)
{
    // Each consumer request ends in SendWmiRequest, which may wait for the completion and so needs
    // PASSIVE_LEVEL.
    RequireIrqlAtMost(routine, PASSIVE_LEVEL);
}

// A WNODE's size is a ULONG: a data block must leave room for the fixed
// record and an instance name (a counted string of at most 64 KB).
constexpr std::size_t kLargestBlock = 0xFFFFFFFFu - 0x20000u;

bool BlockTooLarge(std::size_t size)
{
    // This is checked before any WNODE is built, so dataOffset + size in InstanceWnode stays
    // inside a ULONG.
    return size > kLargestBlock;
}

}  // namespace

// Returns the first registration the iteration reaches whose blocks list the GUID; when several
// providers register the same GUID, the others are not seen here.
const WmiRegistration* Wmi::FindProvider(const GUID& guid) const
{
    for (const auto& [device, registration] : registrations_) {
        for (const WmiGuidRegistration& block : registration.guids) {
            if (IsEqualGUID(block.guid, guid)) {
                return &registration;
            }
        }
    }
    return nullptr;
}

NTSTATUS Wmi::FindTarget(const GUID& guid, std::u16string_view instanceName, Target* target) const
{
    // Several providers register the same GUID (one per device a driver
    // serves), each with instances of its own: the instance name picks one.
    bool guidFound = false;
    for (const auto& [device, registration] : registrations_) {
        for (const WmiGuidRegistration& block : registration.guids) {
            if (!IsEqualGUID(block.guid, guid)) {
                continue;
            }
            guidFound = true;
            // Names are compared without case, and the first match settles both the provider and
            // the index it receives as InstanceIndex.
            for (std::size_t i = 0; i < block.instanceNames.size(); ++i) {
                if (SameNameIgnoringCase(block.instanceNames[i], instanceName)) {
                    *target = Target{&registration, static_cast<ULONG>(i), block.instanceNames[i]};
                    return STATUS_SUCCESS;
                }
            }
        }
    }
    // Keeping an unknown GUID apart from an unknown instance name lets the caller see which of the
    // two was wrong.
    return guidFound ? STATUS_WMI_INSTANCE_NOT_FOUND : STATUS_WMI_GUID_NOT_FOUND;
}

WmiResult Wmi::QueryDataBlock(const GUID& guid, std::u16string_view instanceName, ULONG bufferSize)
{
    RequireRequestContext("sim::Wmi::QueryDataBlock");
    if (BlockTooLarge(bufferSize)) {
        return {STATUS_INVALID_PARAMETER, {}, 0};
    }
    Target target;
    if (const NTSTATUS status = FindTarget(guid, instanceName, &target); !NT_SUCCESS(status)) {
        return {status, {}, 0};
    }
    WnodeBuffer request = InstanceWnode<WNODE_SINGLE_INSTANCE>(guid, WNODE_FLAG_SINGLE_INSTANCE, target.instanceIndex,
                                                               target.instanceName, bufferSize);
    // Read before sending, because a too-small reply writes a WNODE_TOO_SMALL over the WNODE and
    // NeededBeyond needs the offset as it was requested.
    const ULONG dataOffset = request.As<WNODE_SINGLE_INSTANCE>()->DataBlockOffset;
    const WmiCompletion completion =
        SendWmiRequest(target.registration->device, IRP_MN_QUERY_SINGLE_INSTANCE, &guid, request);
    if (ToldTooSmall(request, completion)) {
        return {STATUS_BUFFER_TOO_SMALL, {}, NeededBeyond(request, dataOffset)};
    }
    if (!NT_SUCCESS(completion.status)) {
        return {completion.status, {}, 0};
    }
    const auto* reply = request.As<WNODE_SINGLE_INSTANCE>();
    // DataBlockOffset and SizeDataBlock come back from the provider, so BlockOf confines them to
    // the bytes it replied; a block outside them fails the reply-overrun rule.
    auto block = BlockOf(request, completion.information, reply->DataBlockOffset, reply->SizeDataBlock);
    if (!block) {
        Machine::Current().Checks().Fail(rule::kWmiReplyOverrun, "a single-instance reply names data outside it");
        return {STATUS_INVALID_PARAMETER, {}, 0};
    }
    return {completion.status, std::move(*block), 0};
}

WmiResult Wmi::SetDataBlock(const GUID& guid, std::u16string_view instanceName, std::span<const UCHAR> data)
{
    RequireRequestContext("sim::Wmi::SetDataBlock");
    return Change(IRP_MN_CHANGE_SINGLE_INSTANCE, guid, instanceName, 0, data);
}

WmiResult Wmi::SetDataItem(const GUID& guid, std::u16string_view instanceName, ULONG itemId,
                           std::span<const UCHAR> data)
{
    RequireRequestContext("sim::Wmi::SetDataItem");
    return Change(IRP_MN_CHANGE_SINGLE_ITEM, guid, instanceName, itemId, data);
}

WmiResult Wmi::Change(UCHAR minor, const GUID& guid, std::u16string_view instanceName, ULONG itemId,
                      std::span<const UCHAR> data)
{
    if (BlockTooLarge(data.size())) {
        return {STATUS_INVALID_PARAMETER, {}, 0};
    }
    Target target;
    if (const NTSTATUS status = FindTarget(guid, instanceName, &target); !NT_SUCCESS(status)) {
        return {status, {}, 0};
    }
    WnodeBuffer request =
        minor == IRP_MN_CHANGE_SINGLE_ITEM
            ? ChangeWnode(guid, target.instanceIndex, target.instanceName, &WNODE_SINGLE_ITEM::SizeDataItem, data)
            : ChangeWnode(guid, target.instanceIndex, target.instanceName, &WNODE_SINGLE_INSTANCE::SizeDataBlock, data);
    if (minor == IRP_MN_CHANGE_SINGLE_ITEM) {
        // ChangeWnode takes no item ID, so the item is named here, after the shared record has
        // been built.
        request.As<WNODE_SINGLE_ITEM>()->ItemId = itemId;
    }
    // Sets return no data, so only the provider's status is passed on.
    return {SendWmiRequest(target.registration->device, minor, &guid, request).status, {}, 0};
}

WmiAllDataResult Wmi::QueryAllData(const GUID& guid, ULONG bufferSize)
{
    RequireRequestContext("sim::Wmi::QueryAllData");
    // FindProvider returns a registration only when one of its blocks has this GUID, so the loop
    // below always sets block.
    const WmiRegistration* registration = FindProvider(guid);
    if (registration == nullptr) {
        return {STATUS_WMI_GUID_NOT_FOUND, {}, 0};
    }
    const WmiGuidRegistration* block = nullptr;
    for (const WmiGuidRegistration& candidate : registration->guids) {
        // Each match replaces the previous one, so a registration listing the GUID twice has its
        // last entry's instance names used.
        block = IsEqualGUID(candidate.guid, guid) ? &candidate : block;
    }
    const auto count = static_cast<ULONG>(block->instanceNames.size());
    const ULONG dataOffset = AllDataOffset(count);
    // Keeps dataOffset + bufferSize, the size of the buffer built next, from wrapping past the
    // largest ULONG.
    if (bufferSize > 0xFFFFFFFFu - dataOffset) {
        return {STATUS_INVALID_PARAMETER, {}, 0};
    }
    WnodeBuffer request(dataOffset + bufferSize);
    // Only the header is filled here; the library writes InstanceCount and DataBlockOffset, and
    // the provider writes the data.
    auto* wnode = request.As<WNODE_ALL_DATA>();
    wnode->WnodeHeader.BufferSize = request.Size();
    wnode->WnodeHeader.Guid = guid;
    wnode->WnodeHeader.Flags = WNODE_FLAG_ALL_DATA;
    const WmiCompletion completion = SendWmiRequest(registration->device, IRP_MN_QUERY_ALL_DATA, &guid, request);
    if (ToldTooSmall(request, completion)) {
        return {STATUS_BUFFER_TOO_SMALL, {}, NeededBeyond(request, dataOffset)};
    }
    if (!NT_SUCCESS(completion.status)) {
        return {completion.status, {}, 0};
    }
    return {completion.status, ReadInstances(request, completion.information, *block), 0};
}

std::vector<WmiInstanceData> Wmi::ReadInstances(WnodeBuffer& reply, ULONG_PTR replied,
                                                const WmiGuidRegistration& block) const
{
    std::vector<WmiInstanceData> instances;
    const auto* wnode = reply.As<WNODE_ALL_DATA>();
    // Taking the smaller count keeps i inside the registered names, which are paired with the
    // reply's entries by index.
    const ULONG count = std::min<ULONG>(wnode->InstanceCount, static_cast<ULONG>(block.instanceNames.size()));
    for (ULONG i = 0; i < count; ++i) {
        // The + 0 turns the array member into a pointer, so index i reads the i-th pair of the
        // table. WmiCompleteRequest has already turned each reported length into an
        // offset-and-length pair.
        const OFFSET_AND_LENGTH where = (wnode->OffsetInstanceDataAndLength + 0)[i];
        auto data = BlockOf(reply, replied, where.OffsetInstanceData, where.LengthInstanceData);
        if (!data) {
            machine_.Checks().Fail(rule::kWmiReplyOverrun, "an all-instances reply names data outside it");
            // One entry outside the reply discards every instance, not only that one.
            return {};
        }
        instances.push_back({block.instanceNames[i], std::move(*data)});
    }
    return instances;
}

}  // namespace sim
