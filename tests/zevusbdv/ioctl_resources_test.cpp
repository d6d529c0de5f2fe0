// Control-interface requests that cannot have their memory or their
// internal request: each is refused with STATUS_INSUFFICIENT_RESOURCES and
// Information 0, sends nothing to the device, and leaves no reference or
// allocation behind.
#include "udv_application.h"

using namespace simtest;
using namespace udvtest;

namespace {

// Selects which resource runs short: DriverMemory arms FailDriverAllocation on the machine, and
// InternalRequest arms the I/O manager's IRP allocation failure.
enum class Shortage { DriverMemory, InternalRequest };

// One refused request: the control code, the name suffix opened (empty opens a handle bound to no
// pipe), the input bytes, the output length, which resource fails and which allocation of that
// kind fails.
struct ResourceCase {
    const char* name;
    ULONG code;
    const char* pipe;
    std::vector<UCHAR> input;
    ULONG outputLength;
    Shortage shortage;
    // Of the driver's allocations, or of requests (the application's own is
    // the first), from the call on: 1 is the first.
    std::uint64_t failed;

    // Lets gtest print a failing case by its name.
    friend void PrintTo(const ResourceCase& value, std::ostream* os) { *os << value.name; }
};

class ResourceShortage : public ::testing::TestWithParam<ResourceCase> {};

// A vendor request to the host for two bytes.
const std::vector<UCHAR> kReadSetup = {0xC0, 0x01, 0, 0, 0, 0, 2, 0};

}  // namespace

TEST_P(ResourceShortage, RefusesTheRequestAndLeavesNothing)
{
    // The case is read before RunOnMachine so the lambda can capture it by reference.
    const ResourceCase& param = GetParam();
    RunOnMachine([&] {
        UdvBench bench;
        auto device = MakeDevice(SerialConfiguration());
        bench.Plug(device);
        // Every control transfer would be acknowledged with two bytes, so a setup packet that
        // reached the device would succeed; a refusal can only come from the injected shortage.
        device->SetControlResponder([](const USB_DEFAULT_PIPE_SETUP_PACKET&, std::span<const UCHAR>) {
            return std::optional<usbsim::ControlReply>(usbsim::ControlReply{usbsim::Handshake::Ack, {1, 2}});
        });
        HANDLE file = OpenOverlapped(param.pipe);
        // Three bytes wait on 0x81 so that a read which got through would take them; the check
        // further down finds all three still there.
        device->QueueIn(0x81, {1, 2, 3});
        // The baseline is taken after the open and the queueing, so only allocations made for the
        // refused request can change the count.
        const ULONG idlePool = bench.LivePoolBlocks();
        bench.host.Capture().Clear();
        // The failure is armed only now, so counting starts at this Control call: failed 1 fails
        // the first allocation the request makes and 2 lets the first succeed and fails the
        // second.
        if (param.shortage == Shortage::DriverMemory) {
            FailDriverAllocation(bench.machine, param.failed);
        } else {
            sim::IoManager::Of(bench.machine).FailIrpAllocation(param.failed);
        }
        // An empty input or output is passed as nullptr with length 0, not as a pointer to an
        // empty vector.
        std::vector<UCHAR> output(param.outputLength);
        const AppOutcome outcome =
            Control(file, param.code, param.input.empty() ? nullptr : param.input.data(),
                    static_cast<ULONG>(param.input.size()), output.empty() ? nullptr : output.data(),
                    param.outputLength);
        EXPECT_EQ(outcome.status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(outcome.bytes, 0u);
        if (param.shortage == Shortage::DriverMemory) {
            // The shortage really fired, and fired once.
            EXPECT_EQ(sim::PoolInjectedFailures(bench.machine), 1u);
        }
        // Any captured bus record means the request reached the hub, and each one is reported.
        for (const auto& record : bench.host.Capture().Records()) {
            ADD_FAILURE() << "reached the hub: " << usbsim::BusCapture::Format(record);
        }
        EXPECT_EQ(device->PendingInBytes(0x81), 3u);
        // Only the base reference remains, so the refused request released the reference it took.
        EXPECT_EQ(bench.Extension()->OutstandingIo, 1);
        EXPECT_EQ(bench.LivePoolBlocks(), idlePool);
        win32::CloseHandle(file);
        bench.host.Unplug(1);
    });
}

INSTANTIATE_TEST_SUITE_P(
    ControlInterface, ResourceShortage,
    ::testing::Values(
        ResourceCase{"BufferedReadWithoutItsRecord", IOCTL_ZEVUSB_READ_PIPE, "\\PIPE00", {}, 64,
                     Shortage::DriverMemory, 1},
        ResourceCase{"BufferedReadWithoutItsUrb", IOCTL_ZEVUSB_READ_PIPE, "\\PIPE00", {}, 64,
                     Shortage::DriverMemory, 2},
        ResourceCase{"DirectReadWithoutItsRecord", IOCTL_ZEVUSB_READ_PIPE_DIRECT, "\\PIPE00", {}, 64,
                     Shortage::DriverMemory, 1},
        ResourceCase{"DirectWriteWithoutItsUrb", IOCTL_ZEVUSB_WRITE_PIPE_DIRECT, "\\PIPE01", {}, 64,
                     Shortage::DriverMemory, 2},
        ResourceCase{"ControlTransferWithoutItsUrb", IOCTL_ZEVUSB_CONTROL_TRANSFER, "", kReadSetup, 2,
                     Shortage::DriverMemory, 1},
        ResourceCase{"ControlTransferWithoutItsRequest", IOCTL_ZEVUSB_CONTROL_TRANSFER, "", kReadSetup, 2,
                     Shortage::InternalRequest, 2},
        ResourceCase{"DirectControlReadWithoutItsUrb", IOCTL_ZEVUSB_CONTROL_READ_DIRECT, "", kReadSetup, 2,
                     Shortage::DriverMemory, 1},
        ResourceCase{"VendorWriteWithoutItsUrb", IOCTL_ZEVUSB_VENDOR_WRITE, "", {1, 2, 3}, 0,
                     Shortage::DriverMemory, 1},
        ResourceCase{"VendorWriteWithoutItsRequest", IOCTL_ZEVUSB_VENDOR_WRITE, "", {1, 2, 3}, 0,
                     Shortage::InternalRequest, 2},
        ResourceCase{"ResetDeviceWithoutItsRequest", IOCTL_ZEVUSB_RESET_DEVICE, "", {}, 0, Shortage::InternalRequest,
                     2},
        ResourceCase{"ResetPortWithoutItsRequest", IOCTL_ZEVUSB_RESET_PORT, "", {}, 0, Shortage::InternalRequest, 2},
        ResourceCase{"CyclePortWithoutItsRequest", IOCTL_ZEVUSB_CYCLE_PORT, "", {}, 0, Shortage::InternalRequest,
                     2}),
    [](const ::testing::TestParamInfo<ResourceCase>& info) { return info.param.name; });
