// System sleep and wake: the device request each system request leads to,
// the drain that aborts pipe traffic and waits for it before the device
// leaves D0, reads refused until the device is back in D0, a query that
// asks for no less power, capabilities that name no device state, and a
// sleep another device vetoes.
#include "udv_power_bench.h"

using namespace simtest;
using namespace udvtest;

namespace {

// Capabilities of a device without wake-up whose hub maps S3 to D3.
usbsim::PowerCapabilities DeepSleepCapabilities()
{
    usbsim::PowerCapabilities capabilities = usbsim::PowerCapabilities::ForRemoteWakeup(false);
    capabilities.deviceState[PowerSystemSleeping3] = PowerDeviceD3;
    return capabilities;
}

std::size_t AbortsSeen(UdvBench& bench)
{
    return bench.host.Capture().Select(usbsim::CaptureEvent::Submit, URB_FUNCTION_ABORT_PIPE).size();
}

}  // namespace

TEST(PowerSystem, SleepToS3AbortsAReadInFlightAndWakingOpensReadsAgain)
{
    RunOnMachine([] {
        PowerBench t(SerialConfiguration(), DeepSleepCapabilities());
        auto inFlight = t.Read();
        SleepMs(1);
        ASSERT_FALSE(inFlight->Completed());

        EXPECT_EQ(t.power.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(inFlight->Wait().status, STATUS_CANCELLED) << "the power-down aborted it";
        // The system request completed only after its device request.
        EXPECT_EQ(t.Extension()->DevicePowerState, PowerDeviceD3);
        EXPECT_EQ(t.power.DeviceState(t.bench.Fdo()), PowerDeviceD3) << "reported with PoSetPowerState";
        EXPECT_EQ(t.Extension()->SystemPowerState, PowerSystemSleeping3);
        EXPECT_TRUE(t.device->IsSuspended());
        EXPECT_EQ(t.Extension()->IoState, UDV_IO_NOT_READY);
        const RequestOutcome refused = t.Read()->Wait();
        EXPECT_EQ(refused.status, STATUS_POWER_STATE_INVALID);
        EXPECT_EQ(refused.information, 0u);

        EXPECT_EQ(t.power.Wake(), STATUS_SUCCESS);
        EXPECT_EQ(t.Extension()->DevicePowerState, PowerDeviceD0);
        EXPECT_EQ(t.power.DeviceState(t.bench.Fdo()), PowerDeviceD0);
        EXPECT_EQ(t.Extension()->SystemPowerState, PowerSystemWorking);
        EXPECT_EQ(t.Extension()->IoState, UDV_IO_READY);
        EXPECT_FALSE(t.device->IsSuspended());
        const RequestOutcome answered = t.ReadAnswered(8);
        EXPECT_EQ(answered.status, STATUS_SUCCESS);
        EXPECT_EQ(answered.information, 8u);
        inFlight.reset();
        EXPECT_EQ(t.Extension()->OutstandingIo, 1);
        t.Finish();
    });
}

// While a request admitted earlier is still in flight the device request
// waits in the drain; a read that arrives meanwhile is refused.
TEST(PowerSystem, AReadArrivingWhileThePowerDownDrainsIsRefused)
{
    RunOnMachine([] {
        PowerBench t(SerialConfiguration());
        PDEVICE_OBJECT fdo = t.bench.Fdo();
        UdvIoIncrement(fdo);  // a request in flight that no abort ends

        Background sleep(t.bench.machine, [&] { return t.power.Sleep(PowerSystemSleeping3); });
        ASSERT_TRUE(WaitUntil([&] { return t.Extension()->IoState == UDV_IO_NOT_READY; }));
        EXPECT_EQ(t.Read()->Wait().status, STATUS_POWER_STATE_INVALID);
        EXPECT_FALSE(WaitUntil([&] { return sleep.done; }, 50)) << "the drain waits for the request";
        EXPECT_EQ(t.Extension()->DevicePowerState, PowerDeviceD0);
        EXPECT_FALSE(t.device->IsSuspended()) << "the device request has not gone down";

        UdvIoDecrement(fdo);
        ASSERT_TRUE(WaitUntil([&] { return sleep.done; }));
        EXPECT_EQ(sleep.status, STATUS_SUCCESS);
        EXPECT_EQ(t.Extension()->DevicePowerState, PowerDeviceD2);
        EXPECT_TRUE(t.device->IsSuspended());
        EXPECT_EQ(t.power.Wake(), STATUS_SUCCESS);
        EXPECT_EQ(t.Extension()->OutstandingIo, 1);
        t.Finish();
    });
}

// A transfer admitted just before the pipes were aborted that reaches the
// bus just after: the drain aborts again until it ends. Here the test holds
// the transfer's reference and sends its URB itself.
TEST(PowerSystem, ThePowerDownDrainAbortsATransferSentDownAfterTheFirstAbort)
{
    RunOnMachine([] {
        PowerBench t(SerialConfiguration());
        PDEVICE_OBJECT fdo = t.bench.Fdo();
        const USBD_PIPE_HANDLE bulkIn = t.bench.Pipe(0)->PipeInformation->PipeHandle;
        PDEVICE_OBJECT lower = t.Extension()->LowerDeviceObject;
        const std::size_t abortsBefore = AbortsSeen(t.bench);
        UdvIoIncrement(fdo);

        Background sleep(t.bench.machine, [&] { return t.power.Sleep(PowerSystemSleeping3); });
        ASSERT_TRUE(WaitUntil([&] { return AbortsSeen(t.bench) == abortsBefore + 3; })) << "every pipe aborted";

        const RequestOutcome late = SendTransferBelow(lower, bulkIn);
        EXPECT_EQ(late.status, STATUS_CANCELLED) << "the drain aborted the late transfer";
        EXPECT_FALSE(sleep.done) << "the drain waits for the request's reference";
        UdvIoDecrement(fdo);
        ASSERT_TRUE(WaitUntil([&] { return sleep.done; }));
        EXPECT_EQ(sleep.status, STATUS_SUCCESS);
        EXPECT_EQ(t.Extension()->DevicePowerState, PowerDeviceD2);
        EXPECT_EQ(t.power.Wake(), STATUS_SUCCESS);
        t.Finish();
    });
}

// A query for the state the device is in announces no power-down: pipe
// traffic stays open and a read in flight goes on.
TEST(PowerSystem, AQueryForTheWorkingStateWhileWorkingLeavesAReadInFlightAlone)
{
    RunOnMachine([] {
        PowerBench t(SerialConfiguration());
        auto inFlight = t.Read();
        SleepMs(1);
        const std::size_t abortsBefore = AbortsSeen(t.bench);

        EXPECT_EQ(t.power.Sleep(PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(t.Extension()->IoState, UDV_IO_READY);
        EXPECT_EQ(AbortsSeen(t.bench), abortsBefore) << "no pipe was aborted";
        EXPECT_FALSE(inFlight->Completed());
        EXPECT_EQ(t.Extension()->DevicePowerState, PowerDeviceD0);

        t.device->QueueIn(POWER_BULK_IN, {1, 2, 3});
        const RequestOutcome outcome = inFlight->Wait();
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.information, 3u);
        inFlight.reset();
        EXPECT_EQ(t.Extension()->OutstandingIo, 1);
        t.Finish();
    });
}

// Capabilities that name no device state (all PowerDeviceUnspecified) are
// not a power-up to state 0: sleep takes the device to D3, working to D0.
TEST(PowerSystem, CapabilitiesWithoutDeviceStatesSleepInD3AndWakeInD0)
{
    RunOnMachine([] {
        usbsim::PowerCapabilities none = usbsim::PowerCapabilities::ForRemoteWakeup(false);
        for (DEVICE_POWER_STATE& state : none.deviceState) {
            state = PowerDeviceUnspecified;
        }
        PowerBench t(SerialConfiguration(), none);
        ASSERT_EQ(t.Extension()->DeviceCapabilities.DeviceState[PowerSystemSleeping3], PowerDeviceUnspecified);

        EXPECT_EQ(t.power.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(t.Extension()->DevicePowerState, PowerDeviceD3);
        EXPECT_EQ(t.power.DeviceState(t.bench.pdo), PowerDeviceD3) << "what the bus driver was asked for";
        EXPECT_TRUE(t.device->IsSuspended());
        EXPECT_EQ(t.Extension()->IoState, UDV_IO_NOT_READY);

        EXPECT_EQ(t.power.Wake(), STATUS_SUCCESS);
        EXPECT_EQ(t.Extension()->DevicePowerState, PowerDeviceD0);
        EXPECT_EQ(t.power.DeviceState(t.bench.pdo), PowerDeviceD0);
        EXPECT_EQ(t.Extension()->IoState, UDV_IO_READY);
        EXPECT_EQ(t.ReadAnswered().status, STATUS_SUCCESS);
        t.Finish();
    });
}

namespace {

// A function driver for a second device that vetoes every system query, and
// notes the state of zevusbdv's pipe traffic when it does.
PUDV_DEVICE_EXTENSION vetoWatched = nullptr;
std::vector<ULONG> ioStatesAtVeto;

PDEVICE_OBJECT VetoLower(PDEVICE_OBJECT device)
{
    return *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
}

NTSTATUS VetoPower(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    if (location->MinorFunction == IRP_MN_QUERY_POWER && location->Parameters.Power.Type == SystemPowerState) {
        ioStatesAtVeto.push_back(vetoWatched->IoState);
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_UNSUCCESSFUL;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(VetoLower(device), irp);
}

NTSTATUS VetoPnp(PDEVICE_OBJECT device, PIRP irp)
{
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    PDEVICE_OBJECT lower = VetoLower(device);
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(lower, irp);
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS VetoAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    const NTSTATUS status =
        IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension) = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS VetoEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = VetoPnp;
    driver->MajorFunction[IRP_MJ_POWER] = VetoPower;
    driver->DriverExtension->AddDevice = VetoAddDevice;
    return STATUS_SUCCESS;
}

}  // namespace

// The query closes pipe traffic; when another device vetoes the sleep, the
// set to the working state that follows is a set to D0 while in D0, which
// opens it again and records D0 once more.
TEST(PowerSystem, ASleepAnotherDeviceVetoesOpensPipeTrafficAgainWithTheSetToWorking)
{
    RunOnMachine([] {
        PowerBench t(SerialConfiguration());
        vetoWatched = t.Extension();
        ioStatesAtVeto.clear();
        t.bench.host.Plug(2, MakeDevice(SerialConfiguration()),
                          sim::InstallDescription{sim::DriverImage{u"\\Driver\\SleepVeto", VetoEntry}, {}, {}});

        EXPECT_EQ(t.power.Sleep(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
        ASSERT_EQ(ioStatesAtVeto.size(), 1u);
        EXPECT_EQ(ioStatesAtVeto[0], UDV_IO_NOT_READY) << "closed by the query for D2";
        EXPECT_EQ(t.Extension()->IoState, UDV_IO_READY);
        EXPECT_EQ(t.Extension()->DevicePowerState, PowerDeviceD0);
        EXPECT_EQ(t.power.DeviceState(t.bench.Fdo()), PowerDeviceD0);
        EXPECT_FALSE(t.device->IsSuspended());
        EXPECT_EQ(t.ReadAnswered().status, STATUS_SUCCESS);
        EXPECT_EQ(t.Extension()->OutstandingIo, 1);
        t.bench.host.Unplug(2);
        vetoWatched = nullptr;
        t.Finish();
    });
}

// The hub's port leaves a power request it has no part in as it came, so the
// status the request was sent with comes back: nothing in between changed it.
TEST(PowerSystem, APowerRequestTheDriverHasNoPartInGoesDownAsItCameAndLeavesNoReference)
{
    RunOnMachine([] {
        PowerBench t(SerialConfiguration());
        const LONG idle = t.Extension()->OutstandingIo;
        for (const NTSTATUS sent : {STATUS_NOT_SUPPORTED, STATUS_SUCCESS}) {
            EXPECT_EQ(SendPowerRequest(Top(t.bench.pdo), IRP_MN_POWER_SEQUENCE, sent).status, sent);
            EXPECT_EQ(t.Extension()->OutstandingIo, idle);
        }
        const auto& requests = t.bench.log.requests;
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().major, IRP_MJ_POWER);
        EXPECT_EQ(requests.back().minor, IRP_MN_POWER_SEQUENCE);
        EXPECT_EQ(t.Extension()->DevicePowerState, PowerDeviceD0);
        t.Finish();
    });
}
