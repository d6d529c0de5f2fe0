// The bus capture of zevusbdv's pipe requests: a pipe reset and an abort
// name the endpoint of the pipe they were for, also when the device has
// gone and the hub refuses them, and every URB's record carries its header
// length and transfer flags as the driver set them. tshark reads the same
// endpoints back from the pcap export.
#include "tshark.h"
#include "udv_power_bench.h"

#include <filesystem>
#include <sstream>

using namespace simtest;
using namespace udvtest;
using usbsim::CaptureEvent;
using usbsim::CaptureRecord;

namespace {

struct PipeRequest {
    USHORT function;
    UCHAR endpoint;
    USBD_STATUS completion;
};

bool operator==(const PipeRequest& a, const PipeRequest& b)
{
    return a.function == b.function && a.endpoint == b.endpoint && a.completion == b.completion;
}

void PrintTo(const PipeRequest& request, std::ostream* os)
{
    *os << usbsim::UrbFunctionName(request.function) << " ep 0x" << std::hex << int(request.endpoint) << " usbd 0x"
        << request.completion;
}

// The resets and aborts in the order they completed.
std::vector<PipeRequest> PipeRequests(const usbsim::BusCapture& capture)
{
    std::vector<PipeRequest> requests;
    for (const CaptureRecord& record : capture.Records()) {
        if (record.event == CaptureEvent::Complete &&
            (record.function == URB_FUNCTION_RESET_PIPE || record.function == URB_FUNCTION_ABORT_PIPE)) {
            requests.push_back({record.function, record.endpoint, record.usbdStatus});
        }
    }
    return requests;
}

}  // namespace

TEST(PipeRequestCapture, ResetsAndAbortsNameTheirEndpointAlsoOnceTheDeviceIsGone)
{
    const std::string path = ::testing::TempDir() + "pipe_request_capture_test.pcap";
    RunOnMachine([&] {
        PowerBench t(SerialConfiguration());
        PFILE_OBJECT out = t.bench.OpenPipe(u"\\PIPE01");
        EXPECT_EQ(t.ReadAnswered(8).status, STATUS_SUCCESS);
        t.bench.host.Capture().Clear();
        PDEVICE_OBJECT top = Top(t.bench.pdo);
        EXPECT_EQ(SendControl(top, IOCTL_ZEVUSB_RESET_PIPE, t.in).status, STATUS_SUCCESS);
        EXPECT_EQ(SendControl(top, IOCTL_ZEVUSB_ABORT_PIPE, out).status, STATUS_SUCCESS);
        // The surprise removal aborts the open pipes of a device that has gone.
        t.bench.host.Unplug(1);

        const usbsim::BusCapture& capture = t.bench.host.Capture();
        EXPECT_EQ(PipeRequests(capture), (std::vector<PipeRequest>{
                                             {URB_FUNCTION_RESET_PIPE, 0x81, USBD_STATUS_SUCCESS},
                                             {URB_FUNCTION_ABORT_PIPE, 0x01, USBD_STATUS_SUCCESS},
                                             {URB_FUNCTION_ABORT_PIPE, 0x81, USBD_STATUS_DEVICE_GONE},
                                             {URB_FUNCTION_ABORT_PIPE, 0x01, USBD_STATUS_DEVICE_GONE},
                                         }));
        for (const CaptureRecord& record : capture.Records()) {
            if (record.function != URB_FUNCTION_RESET_PIPE && record.function != URB_FUNCTION_ABORT_PIPE) {
                continue;
            }
            EXPECT_EQ(record.urbLength, sizeof(_URB_PIPE_REQUEST)) << usbsim::BusCapture::Format(record);
            EXPECT_EQ(record.transferFlags, 0u) << usbsim::BusCapture::Format(record);
        }
        EXPECT_TRUE(capture.WritePcap(path));
        t.bench.Close(out);
        t.bench.Close(t.in);
        t.bench.pnp.WaitIdle();  // the removal the unplug left for the last close
    });
    if (!HaveTshark()) {
        std::filesystem::remove(path);
        GTEST_SKIP() << "tshark is not installed";
    }
    const std::string fields =
        RunCommand("tshark -r '" + path + "' -T fields -e usb.function -e usb.endpoint_address -e usb.irp_info 2>/dev/null");
    std::filesystem::remove(path);
    // Each request (0x001e a pipe reset, 0x0002 an abort) as it was
    // submitted and as it completed.
    EXPECT_EQ(fields,
              "0x001e\t0x81\t0x00\n0x001e\t0x81\t0x01\n"
              "0x0002\t0x01\t0x00\n0x0002\t0x01\t0x01\n"
              "0x0002\t0x81\t0x00\n0x0002\t0x81\t0x01\n"
              "0x0002\t0x01\t0x00\n0x0002\t0x01\t0x01\n")
        << fields;
}

// A bulk IN read's URB, as zevusbdv builds it: the transfer layout's length
// and the flags that ask for data from the device and accept a short packet.
TEST(PipeRequestCapture, ATransferRecordCarriesItsHeaderLengthAndTransferFlags)
{
    RunOnMachine([] {
        PowerBench t(SerialConfiguration());
        t.bench.host.Capture().Clear();
        EXPECT_EQ(t.ReadAnswered(8).status, STATUS_SUCCESS);
        const auto reads =
            t.bench.host.Capture().Select(CaptureEvent::Submit, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].endpoint, 0x81);
        EXPECT_EQ(reads[0].urbLength, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
        EXPECT_EQ(reads[0].transferFlags & USBD_TRANSFER_DIRECTION_IN, USBD_TRANSFER_DIRECTION_IN);
        t.Finish();
    });
}
