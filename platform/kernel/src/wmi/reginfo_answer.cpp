// The WMIREGINFO reply: one WMIREGGUID per data block, then the counted
// strings it points at (registry path, MOF resource name, instance base name).
#include "reginfo_answer.h"

#include "kernel/pool.h"
#include "kernel/status.h"
#include "kernel/unicode.h"
#include "wnode_layout.h"

#include <cstring>
#include <vector>

namespace sim {
namespace {

// What the provider's QueryWmiRegInfo said.
struct ProviderAnswer {
    ULONG regFlags = 0;
    UNICODE_STRING instanceName{};
    PUNICODE_STRING registryPath = nullptr;
    UNICODE_STRING mofResourceName{};
    PDEVICE_OBJECT pdo = nullptr;
};

// Appends a counted string and returns its offset, or 0 for an empty one.
ULONG AppendString(std::vector<UCHAR>& reply, const UNICODE_STRING* text)
{
    if (text == nullptr || text->Length == 0 || text->Buffer == nullptr) {
        return 0;
    }
    reply.resize(AlignWnode(static_cast<ULONG>(reply.size())), 0);
    const auto offset = static_cast<ULONG>(reply.size());
    AppendCountedString(reply, View(*text));
    return offset;
}

std::vector<UCHAR> BuildReply(const WMILIB_CONTEXT& context, const ProviderAnswer& answer)
{
    const std::size_t guidsOffset = offsetof(WMIREGINFOW, WmiRegGuid);
    std::vector<UCHAR> reply(guidsOffset + context.GuidCount * sizeof(WMIREGGUIDW), 0);
    WMIREGINFOW header{};
    header.GuidCount = context.GuidCount;
    header.RegistryPath = AppendString(reply, answer.registryPath);
    header.MofResourceName = AppendString(reply, &answer.mofResourceName);
    const ULONG baseName = AppendString(reply, &answer.instanceName);
    for (ULONG i = 0; i < context.GuidCount; ++i) {
        WMIREGGUIDW guid{};
        guid.Guid = *context.GuidList[i].Guid;
        guid.Flags = context.GuidList[i].Flags | answer.regFlags;
        guid.InstanceCount = context.GuidList[i].InstanceCount;
        if ((guid.Flags & WMIREG_FLAG_INSTANCE_PDO) != 0) {
            guid.Pdo = reinterpret_cast<ULONG_PTR>(answer.pdo);
        } else {
            guid.BaseNameOffset = baseName;
        }
        std::memcpy(reply.data() + guidsOffset + i * sizeof(WMIREGGUIDW), &guid, sizeof(guid));
    }
    header.BufferSize = static_cast<ULONG>(reply.size());
    std::memcpy(reply.data(), &header, guidsOffset);
    return reply;
}

// A buffer too small gets the size needed in its first ULONG, so the WMI
// component can ask again with enough room.
void WriteReply(PIRP irp, const std::vector<UCHAR>& reply)
{
    const auto& wmi = IoGetCurrentIrpStackLocation(irp)->Parameters.WMI;
    const auto needed = static_cast<ULONG>(reply.size());
    if (wmi.Buffer != nullptr && wmi.BufferSize >= needed) {
        std::memcpy(wmi.Buffer, reply.data(), needed);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = needed;
        return;
    }
    irp->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
    irp->IoStatus.Information = 0;
    if (wmi.Buffer != nullptr && wmi.BufferSize >= sizeof(ULONG)) {
        std::memcpy(wmi.Buffer, &needed, sizeof(ULONG));
        irp->IoStatus.Information = sizeof(ULONG);
    }
}

}  // namespace

NTSTATUS AnswerRegInfo(const WMILIB_CONTEXT& context, PDEVICE_OBJECT device, PIRP irp)
{
    ProviderAnswer answer;
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (context.QueryWmiRegInfo != nullptr) {
        status = context.QueryWmiRegInfo(device, &answer.regFlags, &answer.instanceName, &answer.registryPath,
                                         &answer.mofResourceName, &answer.pdo);
    }
    if (NT_SUCCESS(status)) {
        WriteReply(irp, BuildReply(context, answer));
    } else {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
    }
    // A provider's instance base name is pool it hands over to the library.
    if (answer.instanceName.Buffer != nullptr) {
        ExFreePool(answer.instanceName.Buffer);
    }
    return irp->IoStatus.Status;
}

}  // namespace sim
