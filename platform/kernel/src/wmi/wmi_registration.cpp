// The WMI component's registrations: IoWMIRegistrationControl asks the
// provider for its blocks with IRP_MN_REGINFO and keeps the answer until the
// provider deregisters, which it must do before its device object goes.
#include "sim/wmi.h"

#include "kernel/irql.h"
#include "kernel/status.h"
#include "kernel/unicode.h"
#include "sim/device_instances.h"
#include "sim/fault_injection.h"
#include "sim/iomanager.h"
#include "sim/machine.h"
#include "sim/pnp_manager.h"
#include "sim/verifier.h"
#include "wmi_send.h"
#include "wnode_layout.h"

#include <cstring>
#include <string>

namespace sim {
namespace {

// Room for a provider's first answer; a bigger one is asked for again.
constexpr ULONG kFirstRegInfoSize = 512;

std::u16string DecimalText(ULONG value)
{
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

// Instance names: "<PDO instance path>_<index>" when the PDO names them,
// "<base name><index>" otherwise.
NTSTATUS NameInstances(const WMIREGGUIDW& guid, const WnodeBuffer& reply, WmiRegistration& registration,
                       WmiGuidRegistration& block)
{
    std::u16string prefix;
    if ((guid.Flags & WMIREG_FLAG_INSTANCE_PDO) != 0) {
        registration.pdo = reinterpret_cast<PDEVICE_OBJECT>(guid.Pdo);
        prefix = Machine::Current().Service<DeviceInstances>().PathOf(registration.pdo);
        if (prefix.empty()) {
            return STATUS_INVALID_DEVICE_REQUEST;  // not a PDO the Plug and Play manager enumerated
        }
        prefix += u'_';
    } else {
        prefix = ReadCountedString(reply.Bytes(), reply.Size(), guid.BaseNameOffset);
        if (prefix.empty()) {
            return STATUS_INVALID_PARAMETER;  // a provider must name its instances one way or the other
        }
    }
    for (ULONG i = 0; i < guid.InstanceCount; ++i) {
        block.instanceNames.push_back(prefix + DecimalText(i));
    }
    return STATUS_SUCCESS;
}

NTSTATUS ParseRegInfo(const WnodeBuffer& reply, ULONG_PTR length, WmiRegistration& registration)
{
    WMIREGINFOW header{};
    const std::size_t guidsOffset = offsetof(WMIREGINFOW, WmiRegGuid);
    if (length < guidsOffset || length > reply.Size()) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(&header, reply.Bytes(), guidsOffset);
    if (header.GuidCount > (length - guidsOffset) / sizeof(WMIREGGUIDW)) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto size = static_cast<ULONG>(length);
    registration.registryPath = ReadCountedString(reply.Bytes(), size, header.RegistryPath);
    registration.mofResourceName = ReadCountedString(reply.Bytes(), size, header.MofResourceName);
    for (ULONG i = 0; i < header.GuidCount; ++i) {
        WMIREGGUIDW guid{};
        std::memcpy(&guid, reply.Bytes() + guidsOffset + i * sizeof(WMIREGGUIDW), sizeof(guid));
        WmiGuidRegistration block{guid.Guid, guid.Flags, {}};
        if (const NTSTATUS status = NameInstances(guid, reply, registration, block); !NT_SUCCESS(status)) {
            return status;
        }
        registration.guids.push_back(std::move(block));
    }
    return STATUS_SUCCESS;
}

// IRP_MN_REGINFO, once more with the size the provider asked for when the
// first buffer was too small.
WmiCompletion AskRegInfo(PDEVICE_OBJECT device, WnodeBuffer& reply)
{
    WmiCompletion completion = SendWmiRequest(device, IRP_MN_REGINFO, nullptr, reply);
    if (completion.status == STATUS_BUFFER_TOO_SMALL && completion.information == sizeof(ULONG)) {
        ULONG needed = 0;
        std::memcpy(&needed, reply.Bytes(), sizeof(ULONG));
        reply = WnodeBuffer(needed);
        completion = SendWmiRequest(device, IRP_MN_REGINFO, nullptr, reply);
    }
    return completion;
}

}  // namespace

Wmi::Wmi(Machine& machine) : machine_(machine)
{
    IoManager::Of(machine_).OnDeviceDeleted([this](PDEVICE_OBJECT device) { CheckDeviceDeleted(device); });
    machine_.OnShutdown([this] { CheckLeaksAtShutdown(); });
}

Wmi& Wmi::Of(Machine& machine)
{
    return machine.Service<Wmi>();
}

NTSTATUS Wmi::Register(PDEVICE_OBJECT device)
{
    if (failNextRegistration_) {
        const NTSTATUS status = *failNextRegistration_;
        failNextRegistration_.reset();
        return status;
    }
    if (registrations_.count(device) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    WnodeBuffer reply(kFirstRegInfoSize);
    const WmiCompletion completion = AskRegInfo(device, reply);
    if (!NT_SUCCESS(completion.status)) {
        return completion.status;
    }
    WmiRegistration registration;
    registration.device = device;
    if (const NTSTATUS status = ParseRegInfo(reply, completion.information, registration); !NT_SUCCESS(status)) {
        return status;
    }
    registrations_[device] = std::move(registration);
    return STATUS_SUCCESS;
}

NTSTATUS Wmi::Deregister(PDEVICE_OBJECT device)
{
    return registrations_.erase(device) != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

std::vector<const WmiRegistration*> Wmi::Registrations() const
{
    std::vector<const WmiRegistration*> all;
    for (const auto& [device, registration] : registrations_) {
        all.push_back(&registration);
    }
    return all;
}

const WmiRegistration* Wmi::RegistrationOf(PDEVICE_OBJECT device) const
{
    auto found = registrations_.find(device);
    return found != registrations_.end() ? &found->second : nullptr;
}

const DriverResource* Wmi::MofResource(const WmiRegistration& registration) const
{
    if (registration.mofResourceName.empty()) {
        return nullptr;
    }
    const DriverImage* image = PnpManager::Of(machine_).ImageOf(registration.device->DriverObject);
    return image != nullptr ? image->FindResource(u"MOFDATA", registration.mofResourceName) : nullptr;
}

void Wmi::CheckDeviceDeleted(PDEVICE_OBJECT device)
{
    if (registrations_.count(device) != 0) {
        machine_.Checks().Fail(rule::kWmiRegistrationLeak,
                               "IoDeleteDevice on a device of " + ToUtf8(device->DriverObject->DriverName) +
                                   " still registered with WMI (deregister it with IoWMIRegistrationControl and "
                                   "WMIREG_ACTION_DEREGISTER first)");
    }
}

void Wmi::CheckLeaksAtShutdown()
{
    if (registrations_.empty()) {
        return;
    }
    std::string detail = "at shutdown: " + std::to_string(registrations_.size()) + " WMI registration(s) left:";
    for (const auto& [device, registration] : registrations_) {
        detail += " device of " + ToUtf8(device->DriverObject->DriverName) + ";";
    }
    machine_.Checks().Fail(rule::kWmiRegistrationLeak, detail);
}

}  // namespace sim

// The return address identifies the caller's site for fault injection.
[[gnu::noinline]] NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action)
{
    sim::RequireIrqlAtMost("IoWMIRegistrationControl", PASSIVE_LEVEL);
    sim::Machine& machine = sim::Machine::Current();
    machine.SwitchPoint();
    // A deregistration gives back what the registration took and needs
    // nothing to do so: a real system does not fail it for want of
    // resources, and a failure made here would only leave a registration no
    // driver could ever take back.
    if (Action != WMIREG_ACTION_DEREGISTER) {
        if (auto failure =
                sim::InjectedFailure(sim::FaultCall::WmiRegistrationControl, __builtin_return_address(0))) {
            return *failure;
        }
    }
    switch (Action) {
    case WMIREG_ACTION_REGISTER:
        return sim::Wmi::Of(machine).Register(DeviceObject);
    case WMIREG_ACTION_DEREGISTER:
        return sim::Wmi::Of(machine).Deregister(DeviceObject);
    default:
        sim::NotImplemented("IoWMIRegistrationControl with an action other than register or deregister");
        return STATUS_NOT_IMPLEMENTED;
    }
}
