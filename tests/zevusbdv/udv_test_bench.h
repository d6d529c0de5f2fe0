// What the zevusbdv tests share: a host controller with zevusbdv installed
// for the test devices, with the observer filter above it (which records
// every request and how it came back, and can hold a start), and the
// driver's own pool faults.
#pragma once

#include "client_irp.h"
#include "observer_filter.h"
#include "pool_faults.h"
#include "sim_test.h"
#include "udv_request_count.h"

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

using simtest::Bytes;
using simtest::ClientIrp;
using simtest::IrpBuffers;
using simtest::MdlOver;
using simtest::RequestBuffer;
using simtest::RequestOutcome;
using simtest::SendControl;
using simtest::SendIrp;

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

// --- the bench ----------------------------------------------------------------

using Values = std::vector<sim::InstallValue>;

inline PUDV_DEVICE_EXTENSION ExtensionOf(PDEVICE_OBJECT functionDevice)
{
    return UdvExtension(functionDevice);
}

// A host controller on the running machine with zevusbdv, and the observer
// filter above it, installed for each device it plugs.
struct UdvBench {
    UdvBench()
        : machine(sim::Machine::Current()), pnp(sim::PnpManager::Of(machine)),
          host(usbsim::HostController::Create(machine))
    {
        host.Capture().KeepRecords(true);  // tests read the bus back
        simtest::currentObserverLog = &log;
    }
    ~UdvBench() { simtest::currentObserverLog = nullptr; }

    static sim::InstallDescription Install(Values values)
    {
        return sim::InstallDescription{sim::DriverImage{u"\\Driver\\zevusbdv", UdvDriverEntry},
                                       {sim::DriverImage{u"\\Driver\\UdvObserver", simtest::ObserverEntry}},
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
    simtest::ObserverLog log;
    PDEVICE_OBJECT pdo = nullptr;
    simtest::RequestCountWatch counts{machine, {simtest::CountedZevusbdv()}};
};

// --- requests -------------------------------------------------------------------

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
    return simtest::SendIrp(lower, IRP_MJ_INTERNAL_DEVICE_CONTROL, nullptr, [&urb](PIO_STACK_LOCATION location) {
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
