// The root bus driver.
#include "sim/pnp_root.h"

#include "kernel/ioctl.h"
#include "kernel/irp.h"
#include "kernel/pool.h"
#include "kernel/power.h"
#include "kernel/status.h"
#include "sim/iomanager.h"
#include "sim/machine.h"

#include <cstdio>
#include <cstring>

namespace sim {

// Declared ahead of the unnamed namespace so that RootBusEntry can install it before its
// definition below. It is defined outside that namespace, and the test bus children use it as
// their power routine too.
NTSTATUS CompleteBusPdoPower(PDEVICE_OBJECT device, PIRP irp);

namespace {

constexpr ULONG kIdTag = PoolTag("PnId");

// IDs longer than this are cut to this many characters when CreateRootPdo copies them. The array
// below has one more slot than this.
constexpr std::size_t kMaximumIdLength = 200;

// Plain storage, so nothing is left to free when a stopped machine abandons it.
struct RootPdoExtension {
    char16_t hardwareId[kMaximumIdLength + 1];
    int index;
};

// Per-machine state reached through machine.Service. It holds only the driver object, which
// CreateRootPdo loads on its first call; every later root PDO reuses it.
struct RootBus {
    explicit RootBus(Machine&) {}
    PDRIVER_OBJECT driver = nullptr;
};

// Puts a NUL after each ID; a list gets one more NUL to end the multi-string. For example,
// {"A","B"} as a list becomes "A\0B\0\0", five characters, while a single "A" becomes "A\0". An
// empty input still yields one NUL, so the buffer is never zero bytes. The caller owns the
// paged-pool buffer. The result is nullptr when the allocation fails.
PWCHAR AllocateIds(const std::vector<std::u16string>& ids, bool list)
{
    std::u16string joined;
    for (const auto& id : ids) {
        joined += id;
        joined += u'\0';
    }
    if (list || joined.empty()) {
        joined += u'\0';
    }
    const std::size_t bytes = joined.size() * sizeof(WCHAR);
    auto* buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, kIdTag));
    if (buffer != nullptr) {
        std::memcpy(buffer, joined.data(), bytes);
    }
    return buffer;
}

// The stored hardware ID serves as both the device ID and the only hardware ID, and there are no
// compatible IDs. The instance ID is the index padded to at least four digits: 7 gives "0007" and
// 12345 gives "12345". Sixteen characters hold any int.
BusIds RootIds(const RootPdoExtension& extension)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%04d", extension.index);
    return BusIds{extension.hardwareId, {extension.hardwareId}, {}, std::u16string(text, text + std::strlen(text))};
}

// A root PDO is the bottom of its stack, so it completes every PnP request itself. State changes
// succeed, and ID queries are answered from the extension. Any other minor function is completed
// with the status it arrived with, so a status set by a driver above stands.
NTSTATUS RootPdoPnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto& extension = *static_cast<RootPdoExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (location->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_ID:
        status = AnswerQueryId(irp, RootIds(extension));
        break;
    // The request is completed before IoDeleteDevice, and the routine returns at once. After
    // deletion neither the device nor its extension may be touched.
    case IRP_MN_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoDeleteDevice(device);
        return STATUS_SUCCESS;
    default:
        break;  // not ours to answer: the status stays as it came
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Installs the PnP and power routines for root PDOs. It sets no AddDevice.
NTSTATUS RootBusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = RootPdoPnp;
    driver->MajorFunction[IRP_MJ_POWER] = CompleteBusPdoPower;
    return STATUS_SUCCESS;
}

}  // namespace

// Calls PoStartNextPowerIrp first, so the power manager can send this device's next waiting set or
// query request. Set and query succeed. Other power minors, such as wait-wake, complete with the
// status they came with.
NTSTATUS CompleteBusPdoPower(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (location->MinorFunction == IRP_MN_SET_POWER || location->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Sets the answer but does not complete the request; the caller does. On success, Information
// carries the pool buffer with the request. Device and instance IDs are single strings; hardware
// and compatible IDs are multi-strings. An empty compatible list, or an ID type not handled here,
// returns the existing status and leaves Information unchanged.
NTSTATUS AnswerQueryId(PIRP irp, const BusIds& ids)
{
    PWCHAR answer = nullptr;
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        answer = AllocateIds({ids.deviceId}, false);
        break;
    case BusQueryHardwareIDs:
        answer = AllocateIds(ids.hardwareIds, true);
        break;
    case BusQueryCompatibleIDs:
        if (ids.compatibleIds.empty()) {
            return irp->IoStatus.Status;
        }
        answer = AllocateIds(ids.compatibleIds, true);
        break;
    case BusQueryInstanceID:
        answer = AllocateIds({ids.instanceId}, false);
        break;
    default:
        return irp->IoStatus.Status;
    }
    if (answer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(answer);
    return STATUS_SUCCESS;
}

// Counts the children and takes a reference on each one, as bus relations require. An empty vector
// gives Count 0. If the allocation fails, it returns nullptr and has taken no references.
PDEVICE_RELATIONS AllocateBusRelations(const std::vector<PDEVICE_OBJECT>& children, ULONG tag)
{
    const std::size_t size = sizeof(DEVICE_RELATIONS) + children.size() * sizeof(PDEVICE_OBJECT);
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, tag));
    if (relations == nullptr) {
        return nullptr;
    }
    relations->Count = static_cast<ULONG>(children.size());
    for (std::size_t index = 0; index < children.size(); ++index) {
        ObReferenceObject(children[index]);
        relations->Objects[index] = children[index];
    }
    return relations;
}

// The driver is loaded on the first call for a machine. The result is nullptr if the device cannot
// be created. The PDO leaves here with DO_DEVICE_INITIALIZING cleared, so it can be used at once.
PDEVICE_OBJECT CreateRootPdo(Machine& machine, const std::u16string& hardwareId, int index)
{
    RootBus& bus = machine.Service<RootBus>();
    if (bus.driver == nullptr) {
        bus.driver = IoManager::Of(machine).LoadDriver(u"\\Driver\\PnpManager", RootBusEntry);
    }
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(bus.driver, sizeof(RootPdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo))) {
        return nullptr;
    }
    auto& extension = *static_cast<RootPdoExtension*>(pdo->DeviceExtension);
    hardwareId.copy(extension.hardwareId, kMaximumIdLength);
    extension.index = index;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return pdo;
}

}  // namespace sim
