// What the zevusbdv tests share: a host controller with zevusbdv installed
// for the test devices, an observer filter above it that records how each
// Plug and Play request came back (and can hold a start), and requests built
// the way clients build them.
#pragma once

#include "sim_test.h"

#include "kernel/wdm.h"
#include "sim/io_open.h"
#include "sim/iomanager.h"
#include "sim/pnp_manager.h"
#include "sim/pool_control.h"
#include "sim/power_manager.h"
#include "sim/registry.h"
#include "testdevice/configurable_device.h"
#include "udv_routines.h"
#include "usb/descriptor_builder.h"
#include "usbsim/host_controller.h"
#include "zevusbdv.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace udvtest {

// --- the observer filter ------------------------------------------------------

struct PnpOutcome {
    UCHAR minor;
    NTSTATUS status;
};

// What the filter saw; one per test, reached through `observed`.
struct FilterLog {
    std::vector<PnpOutcome> pnp;
    bool holdStart = false;
    KEVENT startArrived;
    KEVENT startReleased;
    PDEVICE_OBJECT functionDevice = nullptr;  // the device below the filter

    FilterLog()
    {
        KeInitializeEvent(&startArrived, NotificationEvent, FALSE);
        KeInitializeEvent(&startReleased, NotificationEvent, FALSE);
    }

    // The status the last request of `minor` came back with.
    NTSTATUS Last(UCHAR minor) const
    {
        for (auto it = pnp.rbegin(); it != pnp.rend(); ++it) {
            if (it->minor == minor) {
                return it->status;
            }
        }
        return STATUS_NOT_FOUND;
    }
};
inline FilterLog* observed = nullptr;

struct FilterExtension {
    PDEVICE_OBJECT lower;
};

inline PDEVICE_OBJECT FilterLower(PDEVICE_OBJECT device)
{
    return static_cast<FilterExtension*>(device->DeviceExtension)->lower;
}

inline NTSTATUS FilterRecord(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    observed->pnp.push_back({static_cast<UCHAR>(reinterpret_cast<ULONG_PTR>(context)), irp->IoStatus.Status});
    return STATUS_SUCCESS;
}

inline NTSTATUS FilterPnp(PDEVICE_OBJECT device, PIRP irp)
{
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_START_DEVICE && observed->holdStart) {
        KeSetEvent(&observed->startArrived, 0, FALSE);
        KeWaitForSingleObject(&observed->startReleased, Executive, KernelMode, FALSE, nullptr);
    }
    PDEVICE_OBJECT lower = FilterLower(device);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, FilterRecord, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(minor)), TRUE, TRUE,
                           TRUE);
    const NTSTATUS status = IoCallDriver(lower, irp);
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

inline NTSTATUS FilterPassDown(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(FilterLower(device), irp);
}

inline NTSTATUS FilterPower(PDEVICE_OBJECT device, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(FilterLower(device), irp);
}

inline NTSTATUS FilterAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    const NTSTATUS status =
        IoCreateDevice(driver, sizeof(FilterExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(device, pdo);
    static_cast<FilterExtension*>(device->DeviceExtension)->lower = lower;
    observed->functionDevice = lower;
    device->Flags |= DO_DIRECT_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

inline NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        driver->MajorFunction[major] = FilterPassDown;
    }
    driver->MajorFunction[IRP_MJ_PNP] = FilterPnp;
    driver->MajorFunction[IRP_MJ_POWER] = FilterPower;
    driver->DriverExtension->AddDevice = FilterAddDevice;
    return STATUS_SUCCESS;
}

// --- devices ------------------------------------------------------------------

// Interface 0 of the vendor class: bulk IN 0x81, bulk OUT 0x01, interrupt IN 0x82.
inline std::vector<UCHAR> SerialConfiguration()
{
    return usbsim::ConfigurationBuilder()
        .Interface(0, 0, 0xFF, 0, 0)
        .Bulk(0x81, 64)
        .Bulk(0x01, 64)
        .Interrupt(0x82, 8, 4)
        .Build();
}

inline std::shared_ptr<usbdevices::ConfigurableDevice> MakeDevice(std::vector<UCHAR> configuration)
{
    return usbdevices::ConfigurableDevice::Make(usbsim::MakeDeviceDescriptor(0x0547, 0x1002),
                                                std::move(configuration));
}

// `count` bytes counting up from 1, so a byte out of place shows.
inline std::vector<UCHAR> Bytes(ULONG count)
{
    std::vector<UCHAR> bytes(count);
    std::iota(bytes.begin(), bytes.end(), static_cast<UCHAR>(1));
    return bytes;
}

// --- pool faults --------------------------------------------------------------

// Allocation requests of this driver so far.
inline std::uint64_t DriverAllocations(sim::Machine& machine)
{
    std::uint64_t requests = 0;
    for (const sim::PoolSite& site : sim::PoolSitesSeen(machine)) {
        if (site.tag == UDV_POOL_TAG) {
            requests += site.requests;
        }
    }
    return requests;
}

// Fails the driver's allocation `fromNow` from now (1 is the next).
inline void FailDriverAllocation(sim::Machine& machine, std::uint64_t fromNow)
{
    sim::PoolFaultPlan plan;
    plan.failTag = UDV_POOL_TAG;
    plan.failTagAllocationNumber = DriverAllocations(machine) + fromNow;
    sim::SetPoolFaults(machine, plan);
}

// Runs `life` on a machine of its own once for each allocation with `tag` it
// makes, failing the n-th in the n-th run, until a run makes fewer than n
// such allocations (300 runs at most); no run may stop the machine. Returns
// how many runs failed one.
inline int FailEachAllocationOf(ULONG tag, const std::function<void()>& life)
{
    int failed = 0;
    for (std::uint64_t nth = 1; nth < 300; ++nth) {
        sim::Machine machine(sim::MachineOptions::ForTest());
        sim::PoolFaultPlan plan;
        plan.failTag = tag;
        plan.failTagAllocationNumber = nth;
        sim::SetPoolFaults(machine, plan);
        const sim::RunResult result = machine.Run(life);
        EXPECT_FALSE(result.stopped) << sim::PoolTagName(tag) << " allocation " << nth << ": "
                                     << result.report.message;
        if (sim::PoolInjectedFailures(machine) == 0) {
            break;
        }
        ++failed;
    }
    return failed;
}

// --- the bench ----------------------------------------------------------------

using Values = std::vector<sim::InstallValue>;

inline PUDV_DEVICE_EXTENSION ExtensionOf(PDEVICE_OBJECT functionDevice)
{
    return UdvExtension(functionDevice);
}

struct RequestOutcome {
    NTSTATUS status;
    ULONG_PTR information;
};

// A host controller on the running machine with zevusbdv, and the observer
// filter above it, installed for each device it plugs.
struct UdvBench {
    UdvBench()
        : machine(sim::Machine::Current()), pnp(sim::PnpManager::Of(machine)),
          host(usbsim::HostController::Create(machine))
    {
        observed = &log;
    }
    ~UdvBench() { observed = nullptr; }

    static sim::InstallDescription Install(Values values)
    {
        return sim::InstallDescription{sim::DriverImage{u"\\Driver\\zevusbdv", UdvDriverEntry},
                                       {sim::DriverImage{u"\\Driver\\UdvObserver", FilterEntry}},
                                       std::move(values)};
    }

    // Plugs `model` into `port`; returns once its stack is installed and
    // started (or failed to start).
    PDEVICE_OBJECT Plug(std::shared_ptr<usbsim::DeviceModel> model, Values values = {}, int port = 1)
    {
        pdo = host.Plug(port, std::move(model), Install(std::move(values)));
        return pdo;
    }

    PDEVICE_OBJECT Fdo() const { return log.functionDevice; }
    PUDV_DEVICE_EXTENSION Extension() const { return ExtensionOf(Fdo()); }
    PUDV_CONFIGURATION Configuration() const { return Extension()->Configuration; }
    PUDV_PIPE_CONTEXT Pipe(ULONG index) const { return &Configuration()->PipeContexts[index]; }
    std::u16string InterfaceName() const { return std::u16string(Extension()->InterfaceName); }

    // Opens the device through its interface with `name` after it ("\PIPE00").
    NTSTATUS Open(const std::u16string& name, PFILE_OBJECT* file) const
    {
        *file = nullptr;
        return sim::OpenFileObject(InterfaceName() + name, sim::OpenParameters{}, file);
    }

    // Opens a pipe that must open.
    PFILE_OBJECT OpenPipe(const std::u16string& name) const
    {
        PFILE_OBJECT file = nullptr;
        const NTSTATUS status = Open(name, &file);
        EXPECT_EQ(status, STATUS_SUCCESS) << sim::ToUtf8(name);
        return file;
    }

    void Close(PFILE_OBJECT file) const
    {
        if (file != nullptr) {
            sim::CloseFileObject(file);
        }
    }

    ULONG LivePoolBlocks() const { return static_cast<ULONG>(sim::PoolUsageOf(machine, UDV_POOL_TAG).liveBlocks); }

    sim::Machine& machine;
    sim::PnpManager& pnp;
    usbsim::HostController& host;
    FilterLog log;
    PDEVICE_OBJECT pdo = nullptr;
};

// --- requests -------------------------------------------------------------------

// Where a test's request carries its data: a system buffer, and an MDL over
// `mdlLength` bytes at `mdlBuffer` (none when null). A kernel client chooses
// both, and they need not agree as the I/O manager would make them.
struct IrpBuffers {
    PVOID systemBuffer = nullptr;
    PVOID mdlBuffer = nullptr;
    ULONG mdlLength = 0;
};

// A request of the test's own, sent the way a kernel client sends one and
// waited for later; the completions it saw are counted. It starts with
// STATUS_NOT_SUPPORTED and Information 0xDEAD, so a driver that completes it
// without filling them in shows. Not copyable: the completion routine holds
// its address.
class ClientIrp {
public:
    // `prepare` fills the stack location after its major code and file.
    ClientIrp(PDEVICE_OBJECT target, UCHAR major, PFILE_OBJECT file, const IrpBuffers& buffers,
              const std::function<void(PIO_STACK_LOCATION)>& prepare = {})
    {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp = IoAllocateIrp(target->StackSize, FALSE);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->IoStatus.Information = 0xDEAD;
        irp->AssociatedIrp.SystemBuffer = buffers.systemBuffer;
        if (buffers.mdlBuffer != nullptr) {
            PMDL mdl = IoAllocateMdl(buffers.mdlBuffer, buffers.mdlLength, FALSE, FALSE, irp);
            MmBuildMdlForNonPagedPool(mdl);
        }
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->FileObject = file;
        if (prepare) {
            prepare(next);
        }
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP, PVOID context) {
                auto* request = static_cast<ClientIrp*>(context);
                ++request->completions;
                KeSetEvent(&request->done, 0, FALSE);
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            this, TRUE, TRUE, TRUE);
        sent = IoCallDriver(target, irp);
    }
    ClientIrp(const ClientIrp&) = delete;
    ClientIrp& operator=(const ClientIrp&) = delete;
    ~ClientIrp()
    {
        if (irp->MdlAddress != nullptr) {
            IoFreeMdl(irp->MdlAddress);
        }
        IoFreeIrp(irp);
    }

    bool Completed() { return KeReadStateEvent(&done) != 0; }
    RequestOutcome Wait()
    {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return {irp->IoStatus.Status, irp->IoStatus.Information};
    }
    // The outcome of a request sent to be waited for at once: a request the
    // driver did not pend is complete when the call returns.
    RequestOutcome Finish()
    {
        if (sent == STATUS_PENDING) {
            return Wait();
        }
        return {irp->IoStatus.Status, irp->IoStatus.Information};
    }

    PIRP irp = nullptr;
    KEVENT done;
    int completions = 0;
    NTSTATUS sent = STATUS_PENDING;  // what IoCallDriver returned
};

// The data of a request that keeps its own buffer. A request type derives
// from this first, so the buffer exists before its ClientIrp is sent.
struct RequestBuffer {
    std::vector<UCHAR> buffer;
};

// An MDL over the whole of `buffer`; none when it is empty.
inline IrpBuffers MdlOver(std::vector<UCHAR>& buffer)
{
    return IrpBuffers{nullptr, buffer.empty() ? nullptr : buffer.data(), static_cast<ULONG>(buffer.size())};
}

// Sends a request of the test's own to `target` and waits for it; the
// request's final status and Information. `prepare` fills the stack location.
inline RequestOutcome SendIrp(PDEVICE_OBJECT target, UCHAR major, PFILE_OBJECT file,
                              const std::function<void(PIO_STACK_LOCATION)>& prepare = {})
{
    return ClientIrp(target, major, file, IrpBuffers{}, prepare).Finish();
}

// A device-control request without buffers, as the pipe requests are.
inline RequestOutcome SendControl(PDEVICE_OBJECT target, ULONG code, PFILE_OBJECT file)
{
    return SendIrp(target, IRP_MJ_DEVICE_CONTROL, file, [code](PIO_STACK_LOCATION location) {
        location->Parameters.DeviceIoControl.IoControlCode = code;
    });
}

// How a read of 4096 bytes on bulk IN ends when a cancellation races with
// its segments while the device sends Bytes(64) twice: it completes once,
// cancelled, its Information the bytes the device sent, with those bytes in
// `buffer`. Waits for the reset worker, which may still be finishing.
inline void ExpectCancelledWithTheBytesSent(UdvBench& bench, usbdevices::ConfigurableDevice& device,
                                            ClientIrp& read, const std::vector<UCHAR>& buffer, std::uint64_t seed)
{
    const RequestOutcome outcome = read.Wait();
    EXPECT_TRUE(simtest::WaitUntil([&] { return bench.Extension()->OutstandingIo == 1; })) << "seed " << seed;
    EXPECT_EQ(read.completions, 1) << "seed " << seed;
    EXPECT_EQ(outcome.status, STATUS_CANCELLED) << "seed " << seed;
    const ULONG sent = 128 - static_cast<ULONG>(device.PendingInBytes(0x81));
    EXPECT_EQ(outcome.information, sent) << "seed " << seed;
    std::vector<UCHAR> expected = Bytes(64);
    const std::vector<UCHAR> second = Bytes(64);
    expected.insert(expected.end(), second.begin(), second.end());
    expected.resize(sent);
    EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + sent), expected) << "seed " << seed;
}

// A 64-byte IN transfer on `pipe` sent straight to `lower`, the device
// below zevusbdv, and waited for: a transfer that got past the driver's own
// requests while the driver drains its pipes.
inline RequestOutcome SendTransferBelow(PDEVICE_OBJECT lower, USBD_PIPE_HANDLE pipe)
{
    UCHAR buffer[64];
    URB urb{};
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer, nullptr,
                                           sizeof(buffer), USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                           nullptr);
    return SendIrp(lower, IRP_MJ_INTERNAL_DEVICE_CONTROL, nullptr, [&urb](PIO_STACK_LOCATION location) {
        location->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        location->Parameters.Others.Argument1 = &urb;
    });
}

// The top of the device's stack, where clients send their requests.
inline PDEVICE_OBJECT Top(PDEVICE_OBJECT pdo)
{
    return IoGetAttachedDevice(pdo);
}

}  // namespace udvtest
