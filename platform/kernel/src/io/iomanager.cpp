// The I/O manager's bookkeeping: request records and their history, drivers,
// device names, file objects, and the leak checks at shutdown.
#include "sim/iomanager.h"

#include "sim/fault_injection.h"

#include "kernel/mdl.h"
#include "kernel/status.h"
#include "sim/driver_calls.h"
#include "sim/machine.h"
#include "sim/verifier.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>

namespace sim {
namespace {

// Number of freed requests ReleaseIrp keeps, filled with kFreedPattern, before handing the oldest
// to RetireIrp: the 1025th release retires the first one released.
constexpr std::size_t kQuarantineLength = 1024;
// At most this many retired requests, counted across all stack sizes, wait in spareIrps_ for
// AllocateIrp to reuse; beyond that RetireIrp deletes them.
constexpr std::size_t kSpareIrps = 64;
// Byte written over the whole of a request when it is released.
constexpr unsigned char kFreedPattern = 0xDD;

// Folds only ASCII a to z; names are stored and looked up in this form, so FindDevice,
// RegisterDeviceName and UnregisterDeviceName ignore ASCII case only.
std::u16string UpperCase(const std::u16string& text)
{
    std::u16string upper = text;
    for (auto& c : upper) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return upper;
}

}  // namespace

const char* IrpStateName(IrpState state)
{
    switch (state) {
    case IrpState::Allocated:
        return "allocated";
    case IrpState::Dispatched:
        return "dispatched";
    case IrpState::Completing:
        return "completing";
    case IrpState::Stopped:
        return "stopped by its completion routine";
    case IrpState::Finished:
        return "finished";
    case IrpState::Freed:
        return "freed";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

IoManager::IoManager(Machine& machine) : machine_(machine)
{
    // Registers the shutdown leak check with the machine.
    machine_.OnShutdown([this] { CheckLeaksAtShutdown(); });
}

IoManager::~IoManager()
{
    // Whatever is left belongs to a machine that stopped early; its memory is
    // returned without further checks.
    for (auto& [irp, record] : records_) {
        ::operator delete(static_cast<void*>(irp));
    }
    // File names were allocated with new[] in CreateFileObject, so they are released with delete[]
    // before the object itself.
    for (PFILE_OBJECT file : files_) {
        delete[] reinterpret_cast<char16_t*>(file->FileName.Buffer);
        delete file;
    }
    // A device's DeviceObjectState sits behind its DeviceObjectExtension, so it is deleted through
    // State before the device's raw storage.
    for (PDEVICE_OBJECT device : devices_) {
        delete &State(device);
        ::operator delete(static_cast<void*>(device));
    }
    for (PDRIVER_OBJECT driver : drivers_) {
        delete driverNames_[driver];
        delete driver->DriverExtension;
        delete driver;
    }
}

IoManager& IoManager::Of(Machine& machine)
{
    return machine.Service<IoManager>();
}

void IoManager::FailIrpAllocation(std::uint64_t nth)
{
    FaultInjection& faults = FaultInjection::Of(machine_);
    // Removing the previous rule first means only the latest FailIrpAllocation applies.
    faults.Remove(failAtRule_);
    failAtRule_ = faults.Add(FaultRule{.call = FaultCall::IrpAllocation, .nth = nth});
}

void IoManager::SetIrpFailureProbability(double probability)
{
    FaultInjection& faults = FaultInjection::Of(machine_);
    // Likewise, only the latest probability stays in force.
    faults.Remove(failProbabilityRule_);
    failProbabilityRule_ =
        faults.Add(FaultRule{.call = FaultCall::IrpAllocation, .nth = 0, .probability = probability});
}

PIRP IoManager::AllocateIrp(CCHAR stackSize, IrpOwner owner, const void* site)
{
    // A halted machine hands out no requests, and the call is not counted.
    if (machine_.Halted()) {
        return nullptr;
    }
    ++allocations_;
    // Counted before injection decides, so a request that fails still counts as an allocation.
    if (InjectedFailure(FaultCall::IrpAllocation, site)) {
        return nullptr;
    }
    const USHORT size = IoSizeOfIrp(stackSize);
    // A spare of the same stack size has the same size, and its record is still in records_ from
    // before, so records_[irp] finds and renews it instead of adding one.
    PIRP spare = TakeSpareIrp(stackSize);
    PIRP irp = spare != nullptr ? spare : static_cast<PIRP>(::operator new(size));
    IrpRecord& record = records_[irp];
    IoInitializeIrp(irp, size, stackSize);
    record.Renew(stackSize);
    record.serial = nextSerial_++;
    record.owner = owner;
    // The driver whose routine is running, or null for a request asked for from outside the
    // drivers; IoCompleteRequest runs the top completion routine as this driver and counts
    // progress only when it is null.
    record.allocatedBy = CurrentDriver();
    ++live_;
    Note(irp, "allocated");
    return irp;
}

// Freed and spare requests keep their records, so they are found here; only a request deleted by
// RetireIrp, or never allocated, is reported as irp-unknown.
IrpRecord& IoManager::Record(PIRP irp, const char* routine)
{
    auto found = records_.find(irp);
    if (found == records_.end()) {
        char text[128];
        std::snprintf(text, sizeof(text), "%s on %p, which is not a request of this machine", routine,
                      static_cast<void*>(irp));
        machine_.Checks().Fail("irp-unknown", text);
    }
    return found->second;
}

void IoManager::Note(PIRP irp, const char* what)
{
    Note(irp, what, nullptr, 0);
}

void IoManager::Note(PIRP irp, const char* what, PIO_STACK_LOCATION location, NTSTATUS status)
{
    auto found = records_.find(irp);
    // Unlike Record, an unknown request is skipped silently, so noting never reports a failure.
    if (found == records_.end()) {
        return;
    }
    const Activity* self = machine_.CurrentActivity();
    // Time since boot, which Format divides by 10 and prints as microseconds.
    IrpEvent event{machine_.Now() - machine_.BootTime(),
                   self != nullptr ? self->Name().c_str() : "interrupt",
                   what,
                   location != nullptr ? location->MajorFunction : UCHAR{0},
                   location != nullptr ? location->MinorFunction : UCHAR{0},
                   location != nullptr,
                   location != nullptr ? location->DeviceObject : nullptr,
                   status};
    found->second.history.Add(event);
}

void IoManager::Observe(IrpStep step, PIRP irp, NTSTATUS status, PIO_STACK_LOCATION at)
{
    // With no observer nothing is computed, not even the record lookup.
    if (!observer_) {
        return;
    }
    // With no location given, the current one is used while it is within the stack; past the top
    // (CurrentLocation above StackCount) the observation carries an empty location.
    if (at == nullptr && irp->CurrentLocation <= irp->StackCount) {
        at = IoGetCurrentIrpStackLocation(irp);
    }
    // Copied, so the observer keeps the location as it was even after the completion walk clears
    // it.
    const IO_STACK_LOCATION location = at != nullptr ? *at : IO_STACK_LOCATION{};
    observer_(IrpObservation{step, Record(irp, "IRP observer").serial, irp, location.DeviceObject, location, status,
                             irp->IoStatus.Information});
}

namespace {

std::string Format(const IrpEvent& event)
{
    char text[200];
    if (event.hasLocation) {
        std::snprintf(text, sizeof(text), "%lld us %s: %s major 0x%02X minor 0x%02X device %p status %s",
                      static_cast<long long>(event.time / 10), event.activity, event.what, event.major, event.minor,
                      static_cast<void*>(event.device), NtStatusName(event.status));
    } else {
        std::snprintf(text, sizeof(text), "%lld us %s: %s", static_cast<long long>(event.time / 10), event.activity,
                      event.what);
    }
    return text;
}

}  // namespace

// The record's serial, state and whole history are appended, so the failure shows how the request
// got there; an unknown request gets the detail alone.
void IoManager::Fail(PIRP irp, const char* rule, const std::string& detail)
{
    std::ostringstream text;
    text << detail;
    auto found = records_.find(irp);
    if (found != records_.end()) {
        text << "; request #" << found->second.serial << " (" << IrpStateName(found->second.state)
             << "), history:";
        found->second.history.ForEach([&text](const IrpEvent& event) { text << "\n    " << Format(event); });
    }
    machine_.Checks().Fail(rule, text.str());
}

// Keeps the storage of the three vectors across the reset, so a reused request allocates nothing
// for them. locations covers indices 0 to stackSize + 1, the highest being CurrentLocation one
// past the top: for stackSize 3 it has 5 entries, each cleared.
void IrpRecord::Renew(CCHAR stackSize)
{
    std::vector<IrpLocationRecord> keptLocations = std::move(locations);
    std::vector<std::uint64_t> keptRunning = std::move(runningDispatches);
    std::vector<std::uint64_t> keptWalked = std::move(walkedUnmarked);
    *this = IrpRecord{};
    locations = std::move(keptLocations);
    locations.resize(static_cast<std::size_t>(stackSize) + 2);
    for (IrpLocationRecord& location : locations) {
        location.Clear();
    }
    runningDispatches = std::move(keptRunning);
    runningDispatches.clear();
    walkedUnmarked = std::move(keptWalked);
    walkedUnmarked.clear();
}

// The location holds a reference on its device while the request sits there, replacing any
// reference it held before, so the device object is not freed under the request; an index Location
// does not cover is ignored.
void IoManager::HoldDevice(PIRP irp, std::size_t location, PDEVICE_OBJECT device)
{
    IrpLocationRecord* at = Record(irp, "IoCallDriver").Location(location);
    if (at == nullptr) {
        return;
    }
    DropDevice(*at);
    ReferenceDevice(device);
    at->deviceReference = device;
}

void IoManager::DropDevice(PIRP irp, std::size_t location)
{
    if (IrpLocationRecord* at = Record(irp, "IoCompleteRequest").Location(location)) {
        DropDevice(*at);
    }
}

void IoManager::DropDevice(IrpLocationRecord& location)
{
    // The field is cleared before dereferencing, because DereferenceDevice may free the device.
    if (PDEVICE_OBJECT device = location.deviceReference) {
        location.deviceReference = nullptr;
        DereferenceDevice(device);
    }
}

// Unlike Renew, keeps serial, owner, allocatedBy, history, generation and the dispatch count; only
// per-location state and completion bookkeeping start again.
void IoManager::ResetRecord(PIRP irp)
{
    IrpRecord& record = Record(irp, "IoInitializeIrp");
    for (IrpLocationRecord& location : record.locations) {
        DropDevice(location);
        location.Clear();
    }
    record.state = IrpState::Allocated;
    record.runningDispatches.clear();
    record.walkedUnmarked.clear();
    record.priorityBoost = IO_NO_INCREMENT;
    record.completed = false;
    record.completedBy = nullptr;
    record.stoppedBy = nullptr;
}

void IoManager::ReleaseIrp(PIRP irp)
{
    IrpRecord& record = Record(irp, "IoFreeIrp");
    for (IrpLocationRecord& location : record.locations) {
        DropDevice(location);
    }
    record.state = IrpState::Freed;
    Note(irp, "freed");
    --live_;
    // irp->Size is read as an argument before memset overwrites it; afterwards the request's
    // fields hold pattern bytes, which is why RetireIrp takes the stack size from the record.
    std::memset(static_cast<void*>(irp), kFreedPattern, irp->Size);
    quarantine_.push_back(irp);
    if (quarantine_.size() > kQuarantineLength) {
        PIRP oldest = quarantine_.front();
        quarantine_.pop_front();
        RetireIrp(oldest);
    }
}

// Out of quarantine: kept for reuse while there is room, else gone. A
// spare stays in the table of records, still freed.
void IoManager::RetireIrp(PIRP irp)
{
    // The request itself holds the freed pattern; its record knows its size.
    auto found = records_.find(irp);
    // locations has stackSize + 2 entries (see Renew), so this recovers the stack size; every
    // quarantined request kept its record, so found is in records_.
    const std::size_t stackSize = found->second.locations.size() - 2;
    // A spare keeps its record with state Freed, so the shutdown leak check skips it and Record
    // still recognises it.
    if (spareCount_ < kSpareIrps) {
        if (stackSize >= spareIrps_.size()) {
            spareIrps_.resize(stackSize + 1);
        }
        spareIrps_[stackSize].push_back(irp);
        ++spareCount_;
        return;
    }
    // Only here does a request leave records_; any later use of this address is reported as
    // irp-unknown.
    records_.erase(found);
    ::operator delete(static_cast<void*>(irp));
}

// A spare request of the same stack size, or null when there is none.
PIRP IoManager::TakeSpareIrp(CCHAR stackSize)
{
    const auto index = static_cast<std::size_t>(stackSize);
    // A negative stack size would wrap to a huge index, so it is rejected before the index is
    // used.
    if (stackSize < 0 || index >= spareIrps_.size() || spareIrps_[index].empty()) {
        return nullptr;
    }
    PIRP irp = spareIrps_[index].back();
    spareIrps_[index].pop_back();
    --spareCount_;
    return irp;
}

DeviceObjectState& IoManager::State(PDEVICE_OBJECT device)
{
    return *reinterpret_cast<DeviceObjectState*>(device->DeviceObjectExtension);
}

void IoManager::ReferenceDevice(PDEVICE_OBJECT device)
{
    ++State(device).references;
}

void IoManager::DereferenceDevice(PDEVICE_OBJECT device)
{
    DeviceObjectState& state = State(device);
    // At the last reference the device must already be marked deleted, else
    // device-over-dereferenced is reported; either way its state and storage are freed and it
    // leaves devices_.
    if (--state.references > 0) {
        return;
    }
    if (!state.deleted) {
        machine_.Checks().Fail("device-over-dereferenced", "a device object lost its last reference before deletion");
    }
    // The whole allocation is checked for anything still armed before the memory goes.
    machine_.Checks().CheckNothingArmedIn(device, state.allocationSize, "a deleted device object");
    delete &state;
    devices_.erase(device);
    ::operator delete(static_cast<void*>(device));
}

PDEVICE_OBJECT IoManager::FindDevice(const std::u16string& name) const
{
    auto found = namedDevices_.find(UpperCase(name));
    return found == namedDevices_.end() ? nullptr : found->second;
}

bool IoManager::RegisterDeviceName(const std::u16string& name, PDEVICE_OBJECT device)
{
    return namedDevices_.emplace(UpperCase(name), device).second;
}

void IoManager::UnregisterDeviceName(const std::u16string& name)
{
    namedDevices_.erase(UpperCase(name));
}

std::u16string IoManager::AutomaticDeviceName()
{
    char text[32];
    // The counter is printed as eight hex digits: 26 gives \Device\0000001A. The ASCII text is
    // then widened character by character.
    std::snprintf(text, sizeof(text), "\\Device\\%08X", nextAutomaticName_++);
    return std::u16string(text, text + std::strlen(text));
}

PFILE_OBJECT IoManager::CreateFileObject(PDEVICE_OBJECT device, const std::u16string& fileName)
{
    auto* file = new FILE_OBJECT{};
    file->Type = 5;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    // The name is copied into a NUL-terminated buffer owned by the file object; Length counts
    // bytes without the NUL and MaximumLength with it: 4 characters give 8 and 10.
    auto* name = new char16_t[fileName.size() + 1];
    std::memcpy(name, fileName.data(), fileName.size() * sizeof(char16_t));
    name[fileName.size()] = 0;
    file->FileName.Buffer = reinterpret_cast<PWSTR>(name);
    file->FileName.Length = static_cast<USHORT>(fileName.size() * sizeof(WCHAR));
    file->FileName.MaximumLength = static_cast<USHORT>(file->FileName.Length + sizeof(WCHAR));
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    files_.insert(file);
    // Each open file holds a device reference and counts in openFiles; DeleteFileObject undoes
    // both.
    ReferenceDevice(device);
    ++State(device).openFiles;
    return file;
}

void IoManager::DeleteFileObject(PFILE_OBJECT file)
{
    files_.erase(file);
    PDEVICE_OBJECT device = file->DeviceObject;
    --State(device).openFiles;
    delete[] reinterpret_cast<char16_t*>(file->FileName.Buffer);
    delete file;
    // The hooks run after the file is gone but before its reference is dropped, so the device is
    // still alive when they see it.
    for (auto& hook : fileClosedHooks_) {
        hook(device);
    }
    // May free the device if this was its last reference.
    DereferenceDevice(device);
}

void IoManager::RunDeviceDeletedHooks(PDEVICE_OBJECT device)
{
    for (auto& hook : deviceDeletedHooks_) {
        hook(device);
    }
}

void IoManager::CheckLeaksAtShutdown()
{
    std::ostringstream text;
    // Serials are gathered into an ordered map so the report lists them in allocation order, e.g.
    // "2 request(s) still allocated: #3 (dispatched) #7 (finished); ". Spares are Freed and not
    // listed.
    if (live_ != 0) {
        text << live_ << " request(s) still allocated:";
        std::map<std::uint64_t, IrpState> leaked;  // in the order they were allocated
        for (const auto& [irp, record] : records_) {
            if (record.state != IrpState::Freed) {
                leaked.emplace(record.serial, record.state);
            }
        }
        for (const auto& [serial, state] : leaked) {
            text << " #" << serial << " (" << IrpStateName(state) << ")";
        }
        text << "; ";
    }
    if (!files_.empty()) {
        text << files_.size() << " file object(s) still open; ";
    }
    const std::string leaks = text.str();
    // Nothing is reported when there are neither live requests nor open files.
    if (!leaks.empty()) {
        machine_.Checks().Fail("io-leak", "at shutdown: " + leaks);
    }
}

// The first MDL of a request becomes its MdlAddress; a secondary one is
// chained behind the others.
void AttachMdlToIrp(IRP* irp, MDL* mdl, BOOLEAN secondary)
{
    // A non-secondary MDL replaces MdlAddress whatever it held; a secondary one on a request with
    // no MDL also becomes the first.
    if (!secondary || irp->MdlAddress == nullptr) {
        irp->MdlAddress = mdl;
        return;
    }
    MDL* last = irp->MdlAddress;
    // Walks to the end of the chain, so attaching takes time linear in its length.
    while (last->Next != nullptr) {
        last = last->Next;
    }
    last->Next = mdl;
}

}  // namespace sim
