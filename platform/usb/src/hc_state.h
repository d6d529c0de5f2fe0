// The host controller's own records: its bus and port device extensions,
// the devices on its ports with their pipes, and the transfers in flight.
// Private to platform/usb/src.
//
// Locking: everything below marked "guarded by the bus lock" is read and
// written only with HostControllerState::lock_ held. Requests are never
// completed with it held: the code collects them under the lock and completes
// them after releasing it. Device models are called with it held, at
// DISPATCH_LEVEL; what they may call back (HostLink) takes no lock.
#pragma once

#include "kernel/wdm.h"
#include "usb/usbdi.h"
#include "usbsim/bus_capture.h"
#include "usbsim/device_model.h"
#include "usbsim/host_controller.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace usbsim::detail {

constexpr ULONG kHubPoolTag = PoolTag("SHub");
constexpr const char16_t* kHostControllerHardwareId = u"ROOT\\SIMUSBHC";
constexpr const char16_t* kHubDriverName = u"\\Driver\\SimUsbHub";

class HostControllerState;
struct AttachedDevice;
struct Transfer;

// Both kinds of device object of the hub driver start with their kind, so a
// dispatch routine can tell the bus device from a port's PDO.
enum class ExtensionKind : ULONG { Bus = 0x42757344, Port = 0x506F7274 };

struct BusExtension {
    ExtensionKind kind;
    HostControllerState* state;
    PDEVICE_OBJECT lower;
    KDPC serviceDpc;  // the host controller's pass over its pipes
    KDPC frameDpc;    // the same pass at a frame boundary
    KTIMER frameTimer;
};

struct PortExtension {
    ExtensionKind kind;
    HostControllerState* state;
    AttachedDevice* device;  // owned by the state; lives as long as the PDO
};

ExtensionKind KindOf(PDEVICE_OBJECT device);

// One pipe of a device: the default pipe or an endpoint of a selected
// interface. Its fields are guarded by the bus lock.
struct Pipe {
    AttachedDevice* device = nullptr;
    USB_ENDPOINT_DESCRIPTOR endpoint{};
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    ULONG handle = 0;  // 0 for the default pipe, which has none
    ULONG maximumTransferSize = 0;
    bool halted = false;
    // The head transfer got Nak: the pipe waits for the device to be ready.
    bool waitingForDevice = false;
    // Timing model: the first bus interval in which an interrupt pipe may be
    // served again.
    std::uint64_t nextServiceInterval = 0;
    // The frame after the last one scheduled for an isochronous transfer.
    ULONG nextIsochronousFrame = 0;
    std::deque<Transfer*> queue;  // in submission order

    bool IsIn() const { return USB_ENDPOINT_DIRECTION_IN(endpoint.bEndpointAddress); }
    USHORT MaxPacket() const { return static_cast<USHORT>(endpoint.wMaxPacketSize & 0x7FF); }
    UCHAR Address() const { return endpoint.bEndpointAddress; }
};

struct InterfaceState {
    UCHAR number = 0;
    UCHAR alternateSetting = 0;
    ULONG handle = 0;
    std::vector<std::unique_ptr<Pipe>> pipes;
};

class DeviceHostLink : public HostLink {
public:
    explicit DeviceHostLink(AttachedDevice& device) : device_(device) {}
    void EndpointReady(UCHAR endpointAddress) override;
    bool SignalRemoteWakeup() override;
    BusSpeed Speed() const override;

private:
    AttachedDevice& device_;
};

// A device on a port, from its enumeration until its PDO is deleted. A device
// that was unplugged (or cycled) stays here, disconnected, until the Plug
// and Play manager has removed its stack. Guarded by the bus lock unless a
// field says otherwise.
struct AttachedDevice {
    HostControllerState* host = nullptr;
    std::uint64_t serial = 0;  // tells a device from a later one on the same port
    std::shared_ptr<DeviceModel> model;  // null once disconnected
    int port = 0;
    UCHAR address = 0;
    PDEVICE_OBJECT pdo = nullptr;
    USB_DEVICE_DESCRIPTOR descriptor{};
    bool identified = false;  // the device descriptor was read at enumeration
    UCHAR interfaceClass[3] = {};  // of the first interface, for compatible IDs
    bool connected = true;
    bool enabled = true;      // the port's enable bit
    // The hub is still enumerating the device: it is not reported to the
    // Plug and Play manager yet, and an unplug leaves its deletion to the
    // enumeration, which holds it.
    bool enumerating = false;
    // The hub is resetting the port and addressing the device again: the
    // host controller leaves its transfers queued until it is done.
    bool resetting = false;
    // IOCTL_INTERNAL_USB_ENABLE_PORT fails with enableFailure this many more
    // times (-1: every time), leaving the port as it was.
    int enableFailuresLeft = 0;
    NTSTATUS enableFailure = 0;
    bool reported = false;    // returned in bus relations at least once
    bool started = false;
    DEVICE_POWER_STATE powerState = PowerDeviceD0;
    PIRP waitWake = nullptr;
    // Set from any context (the model's interrupt-time events), taken by the
    // host controller's DPC: atomic, not lock-guarded.
    std::atomic<bool> wakeSignalled{false};
    std::atomic<std::uint32_t> readyEndpoints{0};
    Pipe defaultPipe;
    ULONG configurationHandle = 0;
    UCHAR configurationValue = 0;
    std::vector<UCHAR> configuration;  // the selected descriptor set, as the driver passed it
    std::vector<InterfaceState> interfaces;
    std::unique_ptr<DeviceHostLink> link;

    bool Suspended() const { return powerState != PowerDeviceD0; }
};

// One request in the host controller's hands: a transfer on a pipe, or an
// abort waiting for the transfers it flushed to complete first.
struct Transfer {
    enum class Kind { Control, Bulk, Interrupt, Isochronous, Abort };

    Kind kind = Kind::Control;
    PIRP irp = nullptr;
    PURB urb = nullptr;
    AttachedDevice* device = nullptr;  // valid until the request is finished
    UCHAR deviceAddress = 0;           // for the capture, which may record it later
    int port = 0;
    Pipe* pipe = nullptr;  // null once off its pipe's queue
    bool in = false;
    UCHAR* buffer = nullptr;
    ULONG length = 0;  // bytes asked for
    ULONG done = 0;    // bytes moved so far
    USB_DEFAULT_PIPE_SETUP_PACKET setup{};
    UCHAR endpointAddress = 0;
    ULONG startFrame = 0;  // isochronous
    ULONG packetsDone = 0;
    // Outcome, once finished.
    bool finished = false;
    USBD_STATUS usbdStatus = USBD_STATUS_PENDING;
    NTSTATUS status = STATUS_PENDING;
    sim::Time completeAt = 0;
    // The cancel protocol: who owns the request once it is finished.
    bool cancellable = true;
    bool cancelRoutineTaken = false;  // the host controller took the cancel routine back
    bool cancelRoutineRan = false;    // IoCancelIrp ran it; it leaves the completion to the DPC
};

// What a finished request reports, and the NTSTATUS that goes with it.
struct Outcome {
    USBD_STATUS usbd;
    NTSTATUS status;
};
Outcome OutcomeOf(USBD_STATUS usbd);

// Bus timing constants (USB 2.0, 5.11.3 and tables 5-3 to 5-11): an
// interval's bus time and each transaction's protocol overhead, in byte
// times. A full-speed frame holds 19 bulk transactions of 64 bytes, a
// high-speed micro-frame 13 of 512.
constexpr sim::Time kFrame = sim::kMillisecond;
constexpr sim::Time kMicroFrame = sim::kMillisecond / 8;
constexpr int kFullSpeedFrameBytes = 1500;
constexpr int kHighSpeedMicroFrameBytes = 7500;
constexpr int kFullSpeedTransactionOverhead = 13;
constexpr int kHighSpeedTransactionOverhead = 55;
constexpr int kFullSpeedControlOverhead = 45;
constexpr int kHighSpeedControlOverhead = 173;
static_assert(kFullSpeedFrameBytes / (64 + kFullSpeedTransactionOverhead) == 19);
static_assert(kHighSpeedMicroFrameBytes / (512 + kHighSpeedTransactionOverhead) == 13);
// How much bus time a late pass may make up.
constexpr sim::Time kCatchUp = 20 * sim::kMillisecond;
// How far ahead an isochronous transfer may be scheduled.
constexpr ULONG kIsochronousScheduleFrames = 1024;

// The hub's timing of a port (USB 2.0, 7.1.7.3, 7.1.7.5, 9.2.6.3): the
// connection settles (TATTDB) before the first reset; reset signalling
// lasts TDRST (10 to 20 ms; the shortest), after which the device may take
// TRSTRCY before it must answer; after SET_ADDRESS it may take TDSETADDR
// before it answers at the new address.
constexpr sim::Time kConnectDebounce = 100 * sim::kMillisecond;
constexpr sim::Time kResetSignalling = 10 * sim::kMillisecond;
constexpr sim::Time kResetRecovery = 10 * sim::kMillisecond;
constexpr sim::Time kSetAddressRecovery = 2 * sim::kMillisecond;
// A standard request with a data stage completes within 500 ms (USB 2.0,
// 9.2.6.4); the hub gives up on one the device keeps answering Nak after that.
constexpr sim::Time kHubRequestTimeLimit = 500 * sim::kMillisecond;
// The default pipe's packet size before the device descriptor has told the
// real one: the largest a full- or high-speed device may have, so that the
// device's first packet, whatever its size, ends the data stage.
constexpr USHORT kFirstDefaultPacketSize = 64;

class HostControllerState {
public:
    HostControllerState(sim::Machine& machine, HostControllerOptions options, int busNumber);
    ~HostControllerState();

    sim::Machine& Machine() const { return machine_; }
    const HostControllerOptions& Options() const { return options_; }
    int BusNumber() const { return busNumber_; }
    BusCapture& Capture() { return capture_; }
    BusExtension* Bus() const { return bus_; }
    PDEVICE_OBJECT BusFdo() const { return busFdo_; }
    void AttachBus(PDEVICE_OBJECT fdo, BusExtension* bus)
    {
        busFdo_ = fdo;
        bus_ = bus;
    }
    // The bus device goes: its timer and DPCs stop, the PDOs left are deleted.
    void DetachBus();

    // --- ports and devices (host_controller.cpp, enumeration.cpp) ----------
    AttachedDevice* Enumerate(int port, std::shared_ptr<DeviceModel> model);
    void Disconnect(AttachedDevice& device);
    AttachedDevice* DeviceOnPort(int port) const;
    std::vector<PDEVICE_OBJECT> ReportChildren();
    void DeleteDevice(AttachedDevice& device);
    // IOCTL_INTERNAL_USB_CYCLE_PORT, after the request completed: the device
    // leaves its port and comes back as a new device with a new PDO.
    void CyclePort(int port, std::uint64_t serial);
    void CycleRequested();
    void WaitForCycles();
    bool DeviceIsOnPort(int port, std::uint64_t serial) const;
    // IOCTL_INTERNAL_USB_RESET_PORT, at PASSIVE_LEVEL: reset signalling and
    // recovery, the address, configuration and alternate settings restored
    // through control requests, halts cleared, pipe handles kept. False when
    // the device did not take them back or left its port.
    bool ResetPort(AttachedDevice& device);
    KSPIN_LOCK& Lock() { return lock_; }

    // --- the hub's own work on a port (hub_port_sequence.cpp) --------------
    // At PASSIVE_LEVEL, each step taking its time on the bus. One port at a
    // time is reset and addressed, as only one device may answer at
    // address 0.
    void BeginPortSequence();
    void EndPortSequence();
    // Drives reset on the port and waits out the device's recovery; false
    // when the device left its port meanwhile.
    bool ResetSignalling(AttachedDevice& device);
    // One control transfer of the hub's own to `address` on the device's
    // default pipe, recorded in the capture: sent in the current frame,
    // asked again each frame while the device answers Nak, and done at the
    // end of the frame it finished in.
    ControlReply HubTransfer(AttachedDevice& device, UCHAR address, const USB_DEFAULT_PIPE_SETUP_PACKET& setup);
    // Waits `delay` of virtual time; false when the device left its port meanwhile.
    bool WaitOnPort(AttachedDevice& device, sim::Time delay);

    // --- URBs (urb_submit.cpp, urb_configuration.cpp) ---------------------
    NTSTATUS SubmitUrb(AttachedDevice& device, PIRP irp, PURB urb);
    Outcome SelectConfiguration(AttachedDevice& device, PURB urb);
    Outcome SelectInterface(AttachedDevice& device, PURB urb);
    Outcome ResetPipe(AttachedDevice& device, Pipe& pipe);
    // Drops the device's configuration: its pipes' transfers finish as
    // aborted, their handles become stale.
    void Deconfigure(AttachedDevice& device);
    Pipe* FindPipe(AttachedDevice& device, ULONG handle);
    ULONG NewHandle() { return nextHandle_++; }

    // --- transfers (transfer_queue.cpp) ------------------------------------
    // With the bus lock held: queues a validated transfer and arms its cancel
    // routine; false, leaving it to the caller, when it arrived cancelled.
    bool Enqueue(Transfer* transfer);
    // Without the bus lock: completes a transfer Enqueue refused.
    NTSTATUS CompleteArrivedCancelled(std::unique_ptr<Transfer> transfer);
    void Finish(Transfer& transfer, USBD_STATUS usbd);
    void FinishAll(Pipe& pipe, USBD_STATUS usbd);
    void FinishAllOf(AttachedDevice& device, USBD_STATUS usbd);
    // Finished requests whose time has come, taken out for completion.
    std::vector<Transfer*> TakeCompletions();
    void Complete(Transfer* transfer);
    void CompleteAll(const std::vector<Transfer*>& transfers);
    void CancelTransfer(PIRP irp);
    void KickService();

    // --- the bus (bus_engine.cpp, isochronous_engine.cpp) ------------------
    void Service();
    ULONG CurrentFrame() const;
    std::uint64_t CurrentInterval() const;
    sim::Time IntervalLength() const;
    // Isochronous scheduling: validates and places `transfer` in frames.
    Outcome ScheduleIsochronous(Transfer& transfer);
    void ServiceIsochronous(Pipe& pipe);

    // --- power (hub_pdo_power.cpp) -----------------------------------------
    void ServiceWakeSignals(std::vector<PIRP>& woken);

    // --- capture (capture_records.cpp) -------------------------------------
    void RecordSubmission(const Transfer& transfer);
    // A URB answered at once, without going to the bus: its submission and
    // completion.
    void RecordUrbAnswer(AttachedDevice& device, PIRP irp, PURB urb, Outcome outcome);
    void RecordCompletion(const Transfer& transfer);
    void RecordRequest(AttachedDevice& device, PIRP irp, ULONG ioControlCode, CaptureEvent event, NTSTATUS status,
                       ULONG portStatus = 0);
    // A control transfer of the hub's own (enumeration, port reset): at
    // submission, and at completion with the reply the host took in.
    void RecordHubRequest(AttachedDevice& device, UCHAR address, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                          const ControlReply* reply);
    std::uint64_t RequestId(PIRP irp) const;

private:
    // Bus engine steps; `busTime` is in byte times, `packets` limits a
    // bulk pipe's turn.
    bool ServiceHead(Pipe& pipe, int& busTime, int& packets);
    bool MoveControl(Transfer& transfer, int& busTime);
    bool MoveBulkOrInterrupt(Pipe& pipe, Transfer& transfer, int& busTime, int& packets);
    void ServiceDevice(AttachedDevice& device, int& busTime);
    void ServicePipe(Pipe& pipe, int& busTime);
    void ServiceBulk(int& busTime);
    void StartIntervalIfNew();
    int IntervalBytes() const;
    int TransactionOverhead(USBD_PIPE_TYPE type) const;
    int ControlCost(const Pipe& pipe, ULONG dataLength) const;
    std::uint64_t ServicePeriod(const Pipe& pipe) const;
    void TakeReadyEndpoints(AttachedDevice& device);
    void ArmFrameTimer();
    bool HasWork() const;
    sim::Time CompletionTime() const;

    // Enumeration steps (enumeration.cpp).
    bool LearnDefaultPacketSize(AttachedDevice& device);
    bool AssignAddress(AttachedDevice& device);
    void ReadIdentity(AttachedDevice& device);
    void Identify(AttachedDevice& device);
    AttachedDevice* FinishEnumeration(AttachedDevice& device);
    UCHAR FreeAddress() const;

    sim::Machine& machine_;
    HostControllerOptions options_;
    int busNumber_;
    PDEVICE_OBJECT busFdo_ = nullptr;
    BusExtension* bus_ = nullptr;
    std::uint64_t nextDeviceSerial_ = 1;
    int pendingCycles_ = 0;  // guarded by the bus lock
    KEVENT cyclesDone_;      // signalled while no cycle is pending
    KEVENT portSequenceFree_;  // a synchronization event: signalled while no port is being reset
    KSPIN_LOCK lock_ = 0;
    BusCapture capture_;
    std::vector<AttachedDevice*> ports_;                    // guarded by the bus lock; index 0 unused
    std::vector<std::unique_ptr<AttachedDevice>> devices_;  // guarded by the bus lock
    std::map<ULONG, Pipe*> pipesByHandle_;                  // guarded by the bus lock
    std::deque<Transfer*> finished_;                        // guarded by the bus lock
    std::uint64_t lastServicedInterval_ = ~0ull;            // guarded by the bus lock
    int busTimeLeft_ = 0;  // byte times left in that interval; guarded by the bus lock
    // Transfers could still move when the last pass ended; guarded by the bus lock.
    bool workWaitedAtLastPass_ = false;
    std::vector<Pipe*> bulkTurns_;  // a pass's bulk pipes in turn; guarded by the bus lock
    std::size_t roundRobin_ = 0;                            // guarded by the bus lock
    ULONG nextHandle_ = 0x00C00001;                          // guarded by the bus lock
};

// Holds the bus lock for a scope. Nothing may be completed or sent down
// while one is alive. Releasing is a switch point, where a stopped machine
// unwinds the activity by an exception: the destructor lets it through.
class BusLock {
public:
    explicit BusLock(HostControllerState& state) : lock_(state.Lock()) { KeAcquireSpinLock(&lock_, &irql_); }
    ~BusLock() noexcept(false) { KeReleaseSpinLock(&lock_, irql_); }
    BusLock(const BusLock&) = delete;
    BusLock& operator=(const BusLock&) = delete;

private:
    KSPIN_LOCK& lock_;
    KIRQL irql_ = PASSIVE_LEVEL;
};

// The eight bytes of the control request a URB stands for, and whether its
// data stage goes device to host; false when the URB is no control request.
bool SetupPacketOf(PURB urb, USB_DEFAULT_PIPE_SETUP_PACKET* setup, bool* in);

// A control request to the device at `address`, as the bus carries it: a
// device that does not answer there stays silent; a device-to-host data
// stage is what the host takes in, in packets of the device's
// bMaxPacketSize0 against the pipe's `pipePacket`. With the bus lock held.
ControlReply ControlAt(AttachedDevice& device, UCHAR address, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                       std::span<const UCHAR> outData, USHORT pipePacket);
// A standard request the hub sends on behalf of a URB (select configuration,
// reset pipe, wake-up) to the device at its address, answered at once
// outside the bus schedule. With the bus lock held.
ControlReply HubControlRequest(AttachedDevice& device, UCHAR bmRequestType, UCHAR request, USHORT value,
                               USHORT index, USHORT length);
// The USBD status of a transaction's handshake; success for Ack and Nak.
USBD_STATUS StatusOfHandshake(Handshake handshake);

// Hardware and instance IDs of a device.
std::u16string DeviceIdOf(const AttachedDevice& device);
std::vector<std::u16string> HardwareIdsOf(const AttachedDevice& device);
std::vector<std::u16string> CompatibleIdsOf(const AttachedDevice& device);
std::u16string InstanceIdOf(const AttachedDevice& device);

// Dispatch entry points of the hub driver.
NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS PortPnp(PortExtension& port, PIRP irp);
NTSTATUS PortPower(PortExtension& port, PIRP irp);
NTSTATUS PortInternalControl(PortExtension& port, PIRP irp);
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
// A URB refused as its device is gone moved nothing: a transfer URB says so
// in its TransferBufferLength, which drivers add to the bytes they report.
void MarkNothingMoved(PURB urb);
// The TransferFlags the driver set in a URB long enough to hold them, for a
// function with the transfer layout; 0 for every other.
ULONG TransferFlagsOf(PURB urb);
// Every power request of the hub driver ends here.
NTSTATUS FinishPowerRequest(PIRP irp, NTSTATUS status);
// Wait-wake of a device that goes away: taken back from its cancel routine,
// or null when that routine already has it. With the bus lock held.
PIRP TakeWaitWake(AttachedDevice& device);

// The host controller that AddDevice binds the next bus device to.
HostControllerState* TakeControllerAwaitingBusDevice(sim::Machine& machine);

}  // namespace usbsim::detail
