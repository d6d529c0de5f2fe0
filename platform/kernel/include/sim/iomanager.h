// The I/O manager's own state: the life of every request, driver and device
// object it knows, and the checks that guard them. Drivers never include this;
// the platform's other layers (Plug and Play manager, application API, tests)
// do.
#pragma once

#include "kernel/irp.h"

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

class Machine;

// Who frees a request when its completion has walked the whole stack.
enum class IrpOwner {
    Driver,     // IoAllocateIrp, IoBuildAsynchronousFsdRequest: the builder frees it
    IoManager,  // IoBuildDeviceIoControlRequest, IoBuildSynchronousFsdRequest, applications
};

enum class IrpState {
    Allocated,   // built, not yet sent
    Dispatched,  // sent to a driver and not completed
    Completing,  // IoCompleteRequest is walking the stack
    Stopped,     // a completion routine returned STATUS_MORE_PROCESSING_REQUIRED
    Finished,    // the walk reached the top; the I/O manager finished it
    Freed,
};

const char* IrpStateName(IrpState state);

// One step in a request's life, kept raw so that recording costs little.
struct IrpEvent {
    std::int64_t time;
    const char* activity;  // names live as long as the machine
    const char* what;
    UCHAR major;
    UCHAR minor;
    bool hasLocation;
    PDEVICE_OBJECT device;
    NTSTATUS status;
};

// The latest events of a request, in a fixed ring: recording one costs a
// copy, never an allocation.
class IrpHistory {
public:
    static constexpr std::size_t kLength = 24;

    void Add(const IrpEvent& event) { events_[added_++ % kLength] = event; }
    // Oldest first.
    template <class Visit>
    void ForEach(Visit visit) const
    {
        for (std::size_t index = added_ > kLength ? added_ - kLength : 0; index < added_; ++index) {
            visit(events_[index % kLength]);
        }
    }

private:
    std::array<IrpEvent, kLength> events_{};
    std::size_t added_ = 0;
};

// What the I/O manager follows at one stack location of a request.
struct IrpLocationRecord {
    // A dispatch routine that returns STATUS_PENDING must have marked its
    // location pending by the time the completion walks past it (its
    // completion routine may mark it later).
    bool markedPending = false;
    bool returnedPendingUnmarked = false;
    bool walkedPast = false;
    // The request's status as the completion walk passed this location,
    // before the routine stored there ran: what the dispatch routine that
    // had the request here must return, unless STATUS_PENDING.
    NTSTATUS statusAtWalk = 0;  // STATUS_SUCCESS
    // The serial of the latest dispatch at this location.
    std::uint64_t dispatchAt = 0;
    // The reference the location holds on the device it was sent to.
    PDEVICE_OBJECT deviceReference = nullptr;
    // Power requests (several devices share one location when a driver
    // skips its own): the devices that received the request through
    // PoCallDriver, and those that released the next one with
    // PoStartNextPowerIrp.
    std::vector<PDEVICE_OBJECT> powerReceivers;
    std::vector<PDEVICE_OBJECT> powerReleasers;

    // Back to a location nothing has reached, keeping the vectors' storage.
    void Clear()
    {
        markedPending = false;
        returnedPendingUnmarked = false;
        walkedPast = false;
        statusAtWalk = 0;
        dispatchAt = 0;
        deviceReference = nullptr;
        powerReceivers.clear();
        powerReleasers.clear();
    }
};

struct IrpRecord {
    std::uint64_t serial = 0;
    IrpOwner owner = IrpOwner::Driver;
    IrpState state = IrpState::Allocated;
    // Bumped by every send and completion, so a completion walk can tell that a
    // routine sent or completed the request again.
    std::uint64_t generation = 0;
    // By stack location, 1-based (StackCount + 2 entries), kept with the
    // record: a reused request allocates none of it again.
    std::vector<IrpLocationRecord> locations;
    // A completion routine may send the request to the same location again
    // before the dispatch routine that first had it there has returned; its
    // return value then speaks of a use that is over. So each dispatch has a
    // serial: the latest one at each location, those still running, and
    // those running whose location the completion walked past unmarked
    // (a handful at most: small vectors, not trees).
    std::uint64_t dispatches = 0;
    std::vector<std::uint64_t> runningDispatches;
    std::vector<std::uint64_t> walkedUnmarked;
    IrpHistory history;  // formatted only for reports
    // Run when the I/O manager finishes a request it owns, before freeing it
    // (the application API completes its overlapped operations here).
    std::function<void(PIRP)> onFinish;
    // Taken by a caller that must still touch the request after it may have
    // finished (CancelIo cancelling it); a finished request is freed when the
    // last hold goes.
    int holds = 0;
    bool freeWhenUnheld = false;
    // The priority boost of the latest IoCompleteRequest on the request
    // (IO_SERIAL_INCREMENT for serial completions, say), for tests to check.
    CCHAR priorityBoost = IO_NO_INCREMENT;
    bool completed = false;  // IoCompleteRequest has been called at least once
    // The driver whose code made the latest IoCompleteRequest, and the one
    // whose completion routine last stopped the walk with
    // STATUS_MORE_PROCESSING_REQUIRED (NULL: not a driver's code). After
    // such a stop the request is the stopping driver's again; the driver
    // that completed it has no more claim to it.
    PDRIVER_OBJECT completedBy = nullptr;
    PDRIVER_OBJECT stoppedBy = nullptr;
    // The driver whose code allocated the request, if any: its completion
    // routine at the top of the stack is that driver's code.
    PDRIVER_OBJECT allocatedBy = nullptr;

    IrpLocationRecord* Location(std::size_t index)
    {
        return index < locations.size() ? &locations[index] : nullptr;
    }
    // A fresh record for a request of `stackSize` locations, keeping the
    // storage of the one before.
    void Renew(CCHAR stackSize);
};

// A step of a request as the I/O manager passes it on, for a tracer. The
// stack is not touched: a traced run is the run untraced.
enum class IrpStep {
    Dispatch,          // IoCallDriver is about to call the device's dispatch routine
    DispatchReturned,  // the routine returned `status` (the request may be gone)
    Complete,          // IoCompleteRequest at the device's location, with the request's status
    Completed,         // the completion reached the location of a device above the completer
    Cancel,            // IoCancelIrp
};

struct IrpObservation {
    IrpStep step;
    std::uint64_t serial;           // the request's record serial
    PIRP irp;                       // not to be read for DispatchReturned: it may be freed
    PDEVICE_OBJECT device;          // where the request is
    IO_STACK_LOCATION location;     // a copy of its stack location there
    NTSTATUS status;                // returned (DispatchReturned) or completed with (Complete)
    ULONG_PTR information;          // IoStatus.Information, for Complete
};

// Kernel-private part of each device object.
struct DeviceObjectState {
    PDEVICE_OBJECT attachedTo = nullptr;  // the device directly below
    LONG references = 1;                  // the creation reference until IoDeleteDevice
    bool deleted = false;
    std::u16string name;                  // "\Device\..." or empty
    std::size_t allocationSize = 0;
    int openFiles = 0;
};

class IoManager {
public:
    explicit IoManager(Machine& machine);
    ~IoManager();

    static IoManager& Of(Machine& machine);

    // --- requests ---
    // `site` is the caller's, for fault injection (NULL: the platform's own).
    PIRP AllocateIrp(CCHAR stackSize, IrpOwner owner, const void* site);
    // The record of a live (or recently freed) request; an unknown address stops the machine.
    IrpRecord& Record(PIRP irp, const char* routine);
    bool Known(PIRP irp) const { return records_.count(irp) != 0; }
    void Note(PIRP irp, const char* what);
    // The same, with the stack location the event concerns and the status.
    void Note(PIRP irp, const char* what, PIO_STACK_LOCATION location, NTSTATUS status);
    void Fail(PIRP irp, const char* rule, const std::string& detail);
    void ReleaseIrp(PIRP irp);
    // Keeps a request the I/O manager owns allocated while the caller uses it.
    void HoldIrp(PIRP irp);
    void UnholdIrp(PIRP irp);
    // Back to a fresh allocation, as when its owner initialises it again.
    void ResetRecord(PIRP irp);
    // The reference a stack location holds on the device it was sent to.
    void HoldDevice(PIRP irp, std::size_t location, PDEVICE_OBJECT device);
    void DropDevice(PIRP irp, std::size_t location);
    void DropDevice(IrpLocationRecord& location);
    std::size_t LiveIrps() const { return live_; }
    // Set by PoCallDriver for the one IoCallDriver it makes: power requests
    // must not travel any other way.
    bool passingPowerRequest = false;
    // Fault injection (rules of sim/fault_injection.h, each call replacing
    // its own earlier rule): the n-th IRP allocation from now fails (1 = the
    // next), and each allocation fails with a seeded probability.
    void FailIrpAllocation(std::uint64_t nth);
    void SetIrpFailureProbability(double probability);
    // Called at each step of every request, on the thread taking it, until
    // set back to empty.
    void ObserveIrps(std::function<void(const IrpObservation&)> observer) { observer_ = std::move(observer); }
    // Tells the observer, if any, of a step of `irp` at `location` (null: its
    // current one).
    void Observe(IrpStep step, PIRP irp, NTSTATUS status, PIO_STACK_LOCATION location = nullptr);
    // The same for a step taken down before the request may have gone.
    void ObserveReturn(const IrpObservation& observation)
    {
        if (observer_) {
            observer_(observation);
        }
    }

    // --- drivers and devices ---
    // Creates a driver object with every dispatch slot set to refuse the
    // request, and runs DriverEntry. NULL if DriverEntry fails.
    PDRIVER_OBJECT LoadDriver(const std::u16string& name, PDRIVER_INITIALIZE driverEntry,
                              const std::u16string& registryPath = u"");
    // Calls DriverUnload and frees the driver object; its devices must be gone.
    void UnloadDriver(PDRIVER_OBJECT driver);
    static DeviceObjectState& State(PDEVICE_OBJECT device);
    void ReferenceDevice(PDEVICE_OBJECT device);
    void DereferenceDevice(PDEVICE_OBJECT device);
    PDEVICE_OBJECT FindDevice(const std::u16string& name) const;
    // Device names are unique; case does not matter.
    bool RegisterDeviceName(const std::u16string& name, PDEVICE_OBJECT device);
    void UnregisterDeviceName(const std::u16string& name);
    std::u16string AutomaticDeviceName();
    // Every device object not yet freed, so a machine that stopped early can
    // return their memory.
    void TrackDevice(PDEVICE_OBJECT device) { devices_.insert(device); }

    // --- file objects the I/O manager makes for opens ---
    PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, const std::u16string& fileName);
    void DeleteFileObject(PFILE_OBJECT file);
    // Called after a file object is gone, with the device it was opened on
    // (surprise-removed devices are removed once their last handle closes).
    void OnFileClosed(std::function<void(PDEVICE_OBJECT)> hook) { fileClosedHooks_.push_back(std::move(hook)); }
    // Called by IoDeleteDevice, with the device still intact.
    void OnDeviceDeleted(std::function<void(PDEVICE_OBJECT)> hook) { deviceDeletedHooks_.push_back(std::move(hook)); }
    // Called after a driver's DriverUnload returned, before its object goes:
    // the leak checks of what a driver must undo before it unloads.
    void OnDriverUnloaded(std::function<void(PDRIVER_OBJECT)> hook) { driverUnloadedHooks_.push_back(std::move(hook)); }
    void RunDeviceDeletedHooks(PDEVICE_OBJECT device);
    std::size_t LiveFileObjects() const { return files_.size(); }

private:
    void CheckLeaksAtShutdown();

    Machine& machine_;
    void RetireIrp(PIRP irp);
    PIRP TakeSpareIrp(CCHAR stackSize);

    // Every request whose memory the I/O manager holds: live, quarantined
    // or spare. A spare keeps its entry, so reusing it touches no table.
    std::unordered_map<PIRP, IrpRecord> records_;
    std::deque<PIRP> quarantine_;  // freed requests kept unusable for a while, to catch late use
    // Requests out of quarantine, by stack size, memory and record reused
    // by the next allocation of that size, so a long run does not allocate
    // and free them for every request.
    std::vector<std::vector<PIRP>> spareIrps_;
    std::size_t spareCount_ = 0;
    std::size_t live_ = 0;
    std::uint64_t nextSerial_ = 1;
    std::uint64_t allocations_ = 0;
    int failAtRule_ = 0;
    int failProbabilityRule_ = 0;
    std::set<PDRIVER_OBJECT> drivers_;
    std::map<PDRIVER_OBJECT, std::u16string*> driverNames_;
    std::map<std::u16string, PDEVICE_OBJECT> namedDevices_;
    std::set<PFILE_OBJECT> files_;
    std::set<PDEVICE_OBJECT> devices_;
    std::vector<std::function<void(PDEVICE_OBJECT)>> fileClosedHooks_;
    std::vector<std::function<void(PDEVICE_OBJECT)>> deviceDeletedHooks_;
    std::vector<std::function<void(PDRIVER_OBJECT)>> driverUnloadedHooks_;
    std::function<void(const IrpObservation&)> observer_;
    std::uint32_t nextAutomaticName_ = 1;
};

}  // namespace sim
