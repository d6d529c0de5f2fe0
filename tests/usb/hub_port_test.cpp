// The hub's port requests: status, enable, reset (the configuration and
// pipe handles survive it) and cycle (the device leaves and comes back with a
// new PDO beside the old one), each recorded in the bus capture.
#include "hub_test_bench.h"

#include "sim/iomanager.h"

#include <algorithm>

using namespace simtest;
using namespace usbtest;

namespace {

ULONG PortStatusOf(PDEVICE_OBJECT pdo)
{
    ULONG status = 0xFFFFFFFF;
    // The all-ones start value can never equal a real bit combination, so a port-status request
    // that leaves the ULONG untouched fails every comparison below; the `0u` checks then also
    // prove that the hub writes a zero.
    EXPECT_EQ(SendPortRequest(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
    return status;
}

// Makes one bulk IN read of up to 64 bytes and waits for it, returning the request's NTSTATUS;
// `usbd` may be null when only that NTSTATUS matters.
NTSTATUS ReadOne(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, USBD_STATUS* usbd = nullptr)
{
    UCHAR buffer[64];
    // With USBD_SHORT_TRANSFER_OK, a packet shorter than the 64-byte buffer ends the read
    // successfully instead of as an error, so a single queued byte is enough.
    URB urb = BulkUrb(pipe, buffer, sizeof(buffer), USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    const NTSTATUS status = SubmitUrb(pdo, &urb);
    // The URB's own status is copied out only when asked for, so callers can tell a device that
    // does not respond from other failures.
    if (usbd != nullptr) {
        *usbd = urb.UrbHeader.Status;
    }
    return status;
}

}  // namespace

TEST(HubPorts, PortStatusFollowsTheEnableBitAndEnablePortSetsItAgain)
{
    RunOnMachine([] {
        HubBench bench;
        auto device = MakeBulkDevice();
        PDEVICE_OBJECT pdo = bench.Plug(1, device);
        Configuration configuration(pdo, BulkConfiguration());
        // A plugged and configured device reports both bits; the later checks look at one bit
        // changing against this baseline.
        EXPECT_EQ(PortStatusOf(pdo), USBD_PORT_CONNECTED | USBD_PORT_ENABLED);

        // The port is disabled from the host side, so the PDO learns of it only through its next
        // port-status request.
        bench.host.DisablePort(1);
        // Only the enable bit clears; the device stays connected, so the status drops to
        // USBD_PORT_CONNECTED alone.
        EXPECT_EQ(PortStatusOf(pdo), USBD_PORT_CONNECTED);
        EXPECT_FALSE(bench.host.Port(1).enabled);
        // Data is queued first, so the failed read below can only come from the disabled port and
        // not from an empty endpoint.
        device->QueueIn(0x81, {1});
        USBD_STATUS usbd = 0;
        EXPECT_EQ(ReadOne(pdo, configuration.Handle(0, kBulkIn), &usbd), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(usbd, USBD_STATUS_DEV_NOT_RESPONDING) << "a disabled port passes no traffic";

        // The function driver's enable request has to restore the bit that the host cleared.
        EXPECT_EQ(SendPortRequest(pdo, IOCTL_INTERNAL_USB_ENABLE_PORT), STATUS_SUCCESS);
        EXPECT_EQ(PortStatusOf(pdo), USBD_PORT_CONNECTED | USBD_PORT_ENABLED);

        const auto& records = bench.host.Capture().Records();
        // Counts the completed status requests: the three PortStatusOf calls above give 3, while
        // the direct `Port(1).enabled` read adds no record.
        const auto statusRecords = std::count_if(records.begin(), records.end(), [](const usbsim::CaptureRecord& r) {
            return r.ioControlCode == IOCTL_INTERNAL_USB_GET_PORT_STATUS && r.event == usbsim::CaptureEvent::Complete;
        });
        EXPECT_EQ(statusRecords, 3);
        // The last record is the completion of the final status request, and it carries the port
        // status that request returned.
        EXPECT_EQ(records.back().ioControlCode, IOCTL_INTERNAL_USB_GET_PORT_STATUS);
        EXPECT_EQ(records.back().portStatus, USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
        bench.host.Unplug(1);
    });
}

TEST(HubPorts, ResetPortRestoresTheConfigurationAndKeepsPipeHandlesValid)
{
    RunOnMachine([] {
        HubBench bench;
        AlternateSettingDevice plugged(bench);
        auto& [descriptor, device, pdo, configuration] = plugged;
        // At alternate setting 1, pipe 0 is bulk IN 0x81, so the stall makes this read fail and
        // leaves that pipe halted.
        device->StallEndpoint(0x81);
        EXPECT_EQ(ReadOne(pdo, configuration.Handle(0, 0)), STATUS_UNSUCCESSFUL);
        // The port is disabled as well, so the reset has to re-enable it for the status check
        // below to pass.
        bench.host.DisablePort(1);
        const int resets = device->BusResets();

        EXPECT_EQ(SendPortRequest(pdo, IOCTL_INTERNAL_USB_RESET_PORT), STATUS_SUCCESS);
        // Exactly one bus reset is expected, measured against the count taken before the request.
        EXPECT_EQ(device->BusResets(), resets + 1);
        // After the bus reset the device is back at configuration value 1 and interface 0 at
        // setting 1, so the hub replayed both selections.
        EXPECT_EQ(device->ConfigurationValue(), 1);
        EXPECT_EQ(device->AlternateSetting(0), 1);
        EXPECT_EQ(PortStatusOf(pdo), USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
        device->QueueIn(0x81, {4, 5});
        // The handle obtained before the reset still works, and the halt left by the stall no
        // longer blocks the read.
        EXPECT_EQ(ReadOne(pdo, configuration.Handle(0, 0)), STATUS_SUCCESS) << "same handle, halt cleared";
        bench.host.Unplug(1);
    });
}

TEST(HubPorts, CyclePortCompletesFirstThenTheDeviceComesBackWithANewPdoBesideTheOldOne)
{
    RunOnMachine([] {
        HubBench bench;
        auto device = MakeBulkDevice();
        PDEVICE_OBJECT old = bench.Plug(1, device);
        // The extra reference keeps the old PDO object valid for the queries below after its stack
        // is removed; it is dropped at the end.
        ObReferenceObject(old);
        // An open handle keeps the old stack from being removed.
        sim::IoManager& io = sim::IoManager::Of(bench.machine);
        PFILE_OBJECT handle = io.CreateFileObject(IoGetAttachedDevice(old), u"");

        // Only records added after this index are searched, which keeps the first enumeration out
        // of the ordering checks.
        const std::size_t before = bench.host.Capture().Records().size();
        EXPECT_EQ(SendPortRequest(old, IOCTL_INTERNAL_USB_CYCLE_PORT), STATUS_SUCCESS);
        bench.host.WaitForPortChanges();

        // In the capture: the request's completion, then the device's new enumeration.
        const auto& records = bench.host.Capture().Records();
        // Returns the index of the first record after `before` that matches the predicate, or
        // `records.size()` when none does.
        auto at = [&](auto predicate) {
            return std::find_if(records.begin() + static_cast<std::ptrdiff_t>(before), records.end(), predicate) -
                   records.begin();
        };
        const auto completed = at([](const usbsim::CaptureRecord& r) {
            return r.ioControlCode == IOCTL_INTERNAL_USB_CYCLE_PORT && r.event == usbsim::CaptureEvent::Complete;
        });
        const auto enumerated = at([](const usbsim::CaptureRecord& r) {
            // The first get-descriptor record with request id 0 after the cycle marks the device's
            // new enumeration.
            return r.requestId == 0 && r.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        });
        EXPECT_LT(completed, enumerated);
        // An index below `records.size()` proves that the enumeration record was actually found.
        EXPECT_LT(enumerated, static_cast<std::ptrdiff_t>(records.size()));

        PDEVICE_OBJECT fresh = bench.host.PortPdo(1);
        ASSERT_NE(fresh, nullptr);
        EXPECT_NE(fresh, old);
        ASSERT_NE(bench.pnp.Find(fresh), nullptr);
        EXPECT_EQ(bench.pnp.Find(fresh)->state, sim::DeviceNodeState::Started);
        ASSERT_NE(bench.pnp.Find(old), nullptr);
        // The old node is still listed, as surprise-removed, because the open file object holds
        // its stack.
        EXPECT_EQ(bench.pnp.Find(old)->state, sim::DeviceNodeState::SurpriseRemoved);
        // Both PDOs share one instance path, so the returning device keeps its identity.
        EXPECT_EQ(bench.pnp.Find(old)->instancePath, bench.pnp.Find(fresh)->instancePath);
        EXPECT_EQ(PortStatusOf(old), 0u) << "the old PDO's device has left its port";
        EXPECT_EQ(PortStatusOf(fresh), USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
        // Each enumeration resets the bus twice; the first plug and the return after the cycle
        // together make 4.
        EXPECT_EQ(device->BusResets(), 4) << "two at each enumeration";

        // Closing the last handle lets the surprise-removed stack finish its removal once PnP goes
        // idle.
        io.DeleteFileObject(handle);
        bench.pnp.WaitIdle();
        EXPECT_EQ(bench.pnp.Find(old), nullptr) << "the old stack and its PDO are gone";
        ObDereferenceObject(old);
        bench.host.Unplug(1);
    });
}

TEST(HubPorts, PortRequestsOfADeviceThatLeftItsPortReportItGone)
{
    RunOnMachine([] {
        HubBench bench;
        PDEVICE_OBJECT pdo = bench.Plug(1, MakeBulkDevice());
        ObReferenceObject(pdo);
        sim::IoManager& io = sim::IoManager::Of(bench.machine);
        // The open handle keeps the stack, and with it the PDO, present after the unplug.
        PFILE_OBJECT handle = io.CreateFileObject(IoGetAttachedDevice(pdo), u"");
        bench.host.Unplug(1);
        // A device that has left its port reports neither the connected nor the enabled bit.
        EXPECT_EQ(PortStatusOf(pdo), 0u);
        EXPECT_EQ(SendPortRequest(pdo, IOCTL_INTERNAL_USB_ENABLE_PORT), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(SendPortRequest(pdo, IOCTL_INTERNAL_USB_RESET_PORT), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(SendPortRequest(pdo, IOCTL_INTERNAL_USB_CYCLE_PORT), STATUS_DEVICE_NOT_CONNECTED);
        // The URB is zeroed and then filled by hand with only the function and length that a
        // frame-number request needs.
        URB frame{};
        frame.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
        frame.UrbHeader.Length = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
        EXPECT_EQ(SubmitUrb(pdo, &frame), STATUS_DEVICE_NOT_CONNECTED);
        // Besides the NTSTATUS, the URB's own status reports the device as gone.
        EXPECT_EQ(frame.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
        io.DeleteFileObject(handle);
        bench.pnp.WaitIdle();
        ObDereferenceObject(pdo);
    });
}
