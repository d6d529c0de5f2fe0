// What the host controller tests share: a host controller with a small
// function driver installed above each plugged device, and the requests a
// function driver sends down (URBs, port requests) built the way drivers
// build them.
#pragma once

#include "sim_test.h"

#include "kernel/wdm.h"
#include "sim/pnp_manager.h"
#include "testdevice/configurable_device.h"
#include "usb/descriptor_builder.h"
#include "usb/usbdi.h"
#include "usbsim/host_controller.h"

#include <memory>
#include <numeric>
#include <vector>

namespace usbtest {

// --- a function driver that only passes requests down ------------------------

struct PassThroughExtension {
    // The device that IoAttachDeviceToDeviceStack returned; every handler below forwards its IRP
    // to it.
    PDEVICE_OBJECT lower;
};

// Forwards each PnP IRP unchanged; after forwarding a remove, it detaches from the stack and
// deletes its own device object.
inline NTSTATUS PassThroughPnp(PDEVICE_OBJECT device, PIRP irp)
{
    PDEVICE_OBJECT lower = static_cast<PassThroughExtension*>(device->DeviceExtension)->lower;
    // The minor code is read before forwarding, because once IoCallDriver returns the IRP may
    // already be completed and its stack location no longer readable.
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // Skipping lets the lower driver see the same stack location, and no completion routine is set
    // here.
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(lower, irp);
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

// Forwards internal device control (URBs, port requests) and system control IRPs unchanged.
inline NTSTATUS PassThroughDown(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(static_cast<PassThroughExtension*>(device->DeviceExtension)->lower, irp);
}

// Forwards power IRPs, calling PoStartNextPowerIrp before passing each one down and sending it
// with PoCallDriver.
inline NTSTATUS PassThroughPower(PDEVICE_OBJECT device, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<PassThroughExtension*>(device->DeviceExtension)->lower, irp);
}

// AddDevice creates an unnamed FDO with room for the extension and attaches it above the PDO; it
// returns the creation failure if there is one.
inline NTSTATUS PassThroughAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    const NTSTATUS status =
        IoCreateDevice(driver, sizeof(PassThroughExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    static_cast<PassThroughExtension*>(fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Until DO_DEVICE_INITIALIZING is cleared, the I/O manager does not let requests be sent to
    // the new FDO.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

inline NTSTATUS PassThroughEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Only these four major functions and AddDevice are set by this entry routine.
    driver->MajorFunction[IRP_MJ_PNP] = PassThroughPnp;
    driver->MajorFunction[IRP_MJ_POWER] = PassThroughPower;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = PassThroughDown;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = PassThroughDown;
    driver->DriverExtension->AddDevice = PassThroughAddDevice;
    return STATUS_SUCCESS;
}

inline sim::InstallDescription PassThroughInstall()
{
    return sim::InstallDescription{sim::DriverImage{u"\\Driver\\UsbTestFunction", PassThroughEntry}, {}, {}};
}

// --- requests ---------------------------------------------------------------------

// One internal request of the test's own, sent to the top of a device stack
// and kept by the test: its completion routine only signals.
class InternalRequest {
public:
    // The target is the top of the stack, and the IRP gets as many stack locations as that
    // device's StackSize; the notification event stays signalled until it is cleared.
    explicit InternalRequest(PDEVICE_OBJECT pdo) : target_(IoGetAttachedDevice(pdo))
    {
        irp_ = IoAllocateIrp(target_->StackSize, FALSE);
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
    }
    // Freeing here works because Signal returns STATUS_MORE_PROCESSING_REQUIRED, so the I/O
    // manager never frees the IRP itself.
    ~InternalRequest() { IoFreeIrp(irp_); }
    InternalRequest(const InternalRequest&) = delete;
    InternalRequest& operator=(const InternalRequest&) = delete;

    // Sends the kept IRP to the top of the stack; the return value may be STATUS_PENDING, and the
    // final status comes from Wait.
    NTSTATUS Send(ULONG ioControlCode, PVOID argument)
    {
        KeClearEvent(&done_);
        // A freshly allocated IRP is ready to use; from the second send on, IoReuseIrp resets it
        // first.
        if (sent_) {
            IoReuseIrp(irp_, STATUS_NOT_SUPPORTED);
        }
        sent_ = true;
        // The next stack location is filled because IoAllocateIrp leaves the current location
        // above the first one.
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
        // Argument1 carries the URB for IOCTL_INTERNAL_USB_SUBMIT_URB, or the port request's
        // argument, such as a ULONG for the port status.
        next->Parameters.Others.Argument1 = argument;
        // The routine runs on success, error and cancel, so Wait is released in every case.
        IoSetCompletionRoutine(irp_, Signal, this, TRUE, TRUE, TRUE);
        return IoCallDriver(target_, irp_);
    }
    NTSTATUS SendUrb(PURB urb) { return Send(IOCTL_INTERNAL_USB_SUBMIT_URB, urb); }

    NTSTATUS Wait()
    {
        // Blocks until Signal has run, then returns the status the IRP completed with.
        KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
        return irp_->IoStatus.Status;
    }
    // Checks the event without blocking, for tests that look for a still-pending request.
    bool Done() { return KeReadStateEvent(&done_) != 0; }
    // Who ran the completion: a DPC's processor activity, or a thread.
    sim::ActivityKind CompletedBy() const { return completedBy_; }
    void Cancel() { IoCancelIrp(irp_); }
    PIRP Irp() const { return irp_; }

private:
    // Records which kind of activity completed the IRP, releases Wait, and keeps the IRP for reuse
    // or freeing.
    static NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        auto* self = static_cast<InternalRequest*>(context);
        self->completedBy_ = sim::Machine::Current().CurrentActivity()->Kind();
        KeSetEvent(&self->done_, 0, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PDEVICE_OBJECT target_;
    PIRP irp_;
    KEVENT done_;
    bool sent_ = false;
    // Stays Thread until a completion overwrites it.
    sim::ActivityKind completedBy_ = sim::ActivityKind::Thread;
};

// Sends a URB and waits for it; the request's final status.
inline NTSTATUS SubmitUrb(PDEVICE_OBJECT pdo, PURB urb)
{
    // The request lives on the stack, and its destructor frees the IRP only after Wait has
    // returned.
    InternalRequest request(pdo);
    request.SendUrb(urb);
    return request.Wait();
}

// The argument defaults to null, which suits the enable, reset and cycle requests; a port-status
// request passes the ULONG it fills.
inline NTSTATUS SendPortRequest(PDEVICE_OBJECT pdo, ULONG ioControlCode, PVOID argument = nullptr)
{
    InternalRequest request(pdo);
    request.Send(ioControlCode, argument);
    return request.Wait();
}

// The URB points at the caller's buffer, without an MDL or a linked URB, and is returned by value.
inline URB BulkUrb(USBD_PIPE_HANDLE pipe, PVOID buffer, ULONG length, ULONG flags)
{
    URB urb{};
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer, nullptr,
                                           length, flags, nullptr);
    return urb;
}

// Flags of a bulk or interrupt read that may end at a short packet.
constexpr ULONG kReadFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

// One bulk or interrupt transfer kept by a test.
struct Transfer {
    // Members are built in declaration order, so `buffer` exists before the URB takes its address;
    // `request` comes last.
    Transfer(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, std::size_t length, ULONG flags)
        : buffer(length), urb(BulkUrb(pipe, buffer.data(), static_cast<ULONG>(length), flags)), request(pdo)
    {
    }

    NTSTATUS Send() { return request.SendUrb(&urb); }
    // Before sending, this is the requested length; on completion the host writes the number of
    // bytes moved into the same field.
    ULONG Moved() const { return urb.UrbBulkOrInterruptTransfer.TransferBufferLength; }
    USBD_STATUS UsbdStatus() const { return urb.UrbHeader.Status; }
    // The bytes moved, for a read.
    std::vector<UCHAR> Data() const { return std::vector<UCHAR>(buffer.begin(), buffer.begin() + Moved()); }

    std::vector<UCHAR> buffer;
    URB urb;
    InternalRequest request;
};

// `length` bytes counting up from `first`.
inline std::vector<UCHAR> Ramp(std::size_t length, UCHAR first = 0)
{
    // For example, Ramp(4, 0xFE) gives FE FF 00 01, since the UCHAR wraps around after 0xFF.
    std::vector<UCHAR> bytes(length);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// `function` picks the vendor or class request and its recipient; the reserved bits are 0 and no
// MDL or link is set.
inline URB VendorUrb(USHORT function, ULONG flags, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                     ULONG length)
{
    URB urb{};
    UsbBuildVendorRequest(&urb, function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), flags, 0, request, value,
                          index, buffer, nullptr, length, nullptr);
    return urb;
}

// Builds a zeroed pipe request, such as a reset, for one pipe handle.
inline URB PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe)
{
    URB urb{};
    urb.UrbPipeRequest.Hdr.Function = function;
    urb.UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    urb.UrbPipeRequest.PipeHandle = pipe;
    return urb;
}

// --- device power requests -------------------------------------------------------

// The outcome of a power request the test asked the power manager for.
struct PowerResult {
    KEVENT done;
    // STATUS_PENDING until the power callback stores the real status.
    NTSTATUS status = STATUS_PENDING;

    PowerResult() { KeInitializeEvent(&done, NotificationEvent, FALSE); }

    // Power completion callback: copies the IRP's final status and then signals, so Wait reads the
    // stored value.
    static void Completed(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, IO_STATUS_BLOCK* ioStatus)
    {
        auto* result = static_cast<PowerResult*>(context);
        result->status = ioStatus->Status;
        KeSetEvent(&result->done, 0, FALSE);
    }
    bool Done() { return KeReadStateEvent(&done) != 0; }
    NTSTATUS Wait()
    {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return status;
    }
};

inline NTSTATUS SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state)
{
    PowerResult result;
    POWER_STATE power;
    power.DeviceState = state;
    // The synchronous return value is not used; the result comes only through the callback.
    PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, power, PowerResult::Completed, &result, nullptr);
    return result.Wait();
}

// Asks for a wait-wake IRP and returns it so that the test can cancel it; the refusals seen in the
// tests also arrive through the callback, after STATUS_PENDING.
inline PIRP RequestWaitWake(PDEVICE_OBJECT pdo, PowerResult& result)
{
    POWER_STATE power;
    // A wait-wake request names in SystemState the lowest system state from which the device
    // should wake the system.
    power.SystemState = PowerSystemSleeping3;
    PIRP irp = nullptr;
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_WAIT_WAKE, power, PowerResult::Completed, &result, &irp), STATUS_PENDING);
    return irp;
}

// A selected configuration: the select-configuration request the USBD
// library built, with every interface at alternate setting 0 (or the
// settings asked for), kept while the test runs.
class Configuration {
public:
    // Picks one interface descriptor per interface number, builds the select-configuration URB
    // with the USBD library, sets each pipe's maximum transfer size, and submits the URB; the
    // outcome is kept rather than thrown.
    Configuration(PDEVICE_OBJECT pdo, std::vector<UCHAR> descriptor, ULONG maximumTransferSize = 4096,
                  std::vector<UCHAR> alternateSettings = {})
        : descriptor_(std::move(descriptor))
    {
        const PUSB_CONFIGURATION_DESCRIPTOR configuration = usbsim::AsConfiguration(descriptor_);
        for (UCHAR number = 0; number < configuration->bNumInterfaces; ++number) {
            // Interfaces beyond the given list use setting 0; with {1}, interface 0 gets setting 1
            // and any others get 0.
            const UCHAR alternate = number < alternateSettings.size() ? alternateSettings[number] : 0;
            // Passing -1 for class, subclass and protocol makes the parser match on interface
            // number and alternate setting alone.
            list_.push_back({USBD_ParseConfigurationDescriptorEx(configuration, configuration, number, alternate, -1,
                                                                 -1, -1),
                             nullptr});
        }
        // The library reads the list up to this null entry.
        list_.push_back({nullptr, nullptr});
        urb_ = USBD_CreateConfigurationRequestEx(configuration, list_.data());
        // `index + 1` stops before the terminator; each entry's Interface points into the URB,
        // where the completed selection writes the pipe handles that Handle returns.
        for (std::size_t index = 0; index + 1 < list_.size(); ++index) {
            for (ULONG pipe = 0; pipe < list_[index].Interface->NumberOfPipes; ++pipe) {
                list_[index].Interface->Pipes[pipe].MaximumTransferSize = maximumTransferSize;
            }
        }
        status_ = SubmitUrb(pdo, urb_);
    }
    // The URB came from USBD_CreateConfigurationRequestEx, hence ExFreePool.
    ~Configuration() { ExFreePool(urb_); }
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    NTSTATUS Status() const { return status_; }
    PURB Urb() const { return urb_; }
    USBD_INTERFACE_INFORMATION& Interface(std::size_t index) const { return *list_.at(index).Interface; }
    USBD_PIPE_INFORMATION& Pipe(std::size_t interface, std::size_t pipe) const
    {
        return Interface(interface).Pipes[pipe];
    }
    USBD_PIPE_HANDLE Handle(std::size_t interface, std::size_t pipe) const { return Pipe(interface, pipe).PipeHandle; }

private:
    // Declared first so that it is filled before the list's interface-descriptor pointers into it
    // are taken.
    std::vector<UCHAR> descriptor_;
    std::vector<USBD_INTERFACE_LIST_ENTRY> list_;
    PURB urb_ = nullptr;
    NTSTATUS status_ = STATUS_UNSUCCESSFUL;
};

// --- devices ------------------------------------------------------------------------

// Interface 0 (vendor class): bulk OUT 0x01, bulk IN 0x81, interrupt IN 0x82.
inline std::vector<UCHAR> BulkConfiguration(USHORT maxPacketSize = 64)
{
    return usbsim::ConfigurationBuilder()
        .Interface(0, 0, 0xFF, 0, 0)
        .Bulk(0x01, maxPacketSize)
        .Bulk(0x81, maxPacketSize)
        .Interrupt(0x82, 8, 4)
        .Build();
}

// These pipe indexes follow the endpoint order in BulkConfiguration: OUT, then IN, then interrupt.
constexpr std::size_t kBulkOut = 0;
constexpr std::size_t kBulkIn = 1;
constexpr std::size_t kInterruptIn = 2;

inline std::shared_ptr<usbdevices::ConfigurableDevice> MakeBulkDevice(USHORT maxPacketSize = 64,
                                                                        USHORT productId = 0x1002)
{
    return usbdevices::ConfigurableDevice::Make(usbsim::MakeDeviceDescriptor(0x0547, productId),
                                                BulkConfiguration(maxPacketSize));
}

// A host controller on the running machine, with the pass-through function
// driver installed for each device it plugs.
struct HubBench {
    // Must run on a simulated machine's thread, since it binds to the current machine.
    explicit HubBench(usbsim::HostControllerOptions options = {})
        : machine(sim::Machine::Current()), pnp(sim::PnpManager::Of(machine)),
          host(usbsim::HostController::Create(machine, options))
    {
        // Without kept records, Capture().Records() would give the tests nothing to inspect.
        host.Capture().KeepRecords(true);  // tests read the bus back
    }

    // Returns the new PDO, with the pass-through driver installed above it.
    PDEVICE_OBJECT Plug(int port, std::shared_ptr<usbsim::DeviceModel> model)
    {
        return host.Plug(port, std::move(model), PassThroughInstall());
    }

    sim::Machine& machine;
    sim::PnpManager& pnp;
    usbsim::HostController& host;
};

// A device on port 1 configured with interface 0 at alternate setting 1
// (bulk IN 0x81 and bulk OUT 0x02; setting 0 has bulk IN 0x81 alone).
struct AlternateSettingDevice {
    // Each member's initializer uses the one declared before it: the descriptor builds the device,
    // the device is plugged into port 1 for the PDO, and the PDO is configured with interface 0 at
    // setting 1.
    explicit AlternateSettingDevice(HubBench& bench)
        : descriptor(usbsim::ConfigurationBuilder()
                         .Interface(0, 0, 0xFF, 0, 0)
                         .Bulk(0x81, 64)
                         .Interface(0, 1, 0xFF, 0, 1)
                         .Bulk(0x81, 64)
                         .Bulk(0x02, 64)
                         .Build()),
          device(usbdevices::ConfigurableDevice::Make(usbsim::MakeDeviceDescriptor(0x0547, 0x1004), descriptor)),
          pdo(bench.Plug(1, device)), configuration(pdo, descriptor, 4096, {1})
    {
        // EXPECT rather than ASSERT, because an ASSERT cannot return from a constructor; a failed
        // selection is still reported.
        EXPECT_EQ(configuration.Status(), STATUS_SUCCESS);
    }

    std::vector<UCHAR> descriptor;
    std::shared_ptr<usbdevices::ConfigurableDevice> device;
    PDEVICE_OBJECT pdo;
    Configuration configuration;
};

}  // namespace usbtest
