// The control interface as an application uses it: configuration and pipe
// queries with their buffer checks, unknown codes, class and vendor control
// transfers (buffered and direct) with their setup checks and URB functions,
// the vendor write, and the hub port requests.
#include "udv_application.h"
#include "udv_kernel_client.h"

#include <cstring>

using namespace simtest;
using namespace udvtest;

namespace {

using ControlRecord = usbdevices::ConfigurableDevice::ControlRecord;

// Builds the 8-byte setup packet with each 16-bit field low byte first, so a value of 0x1234
// becomes the bytes 0x34, 0x12.
std::vector<UCHAR> SetupBytes(UCHAR requestType, UCHAR request, USHORT value, USHORT index, USHORT length)
{
    return {requestType,
            request,
            static_cast<UCHAR>(value),
            static_cast<UCHAR>(value >> 8),
            static_cast<UCHAR>(index),
            static_cast<UCHAR>(index >> 8),
            static_cast<UCHAR>(length),
            static_cast<UCHAR>(length >> 8)};
}

// Relies on the six vendor and class functions for device, interface and endpoint being numbered
// contiguously from VENDOR_DEVICE to CLASS_ENDPOINT; the two OTHER functions lie outside that
// range and are checked apart.
bool IsClassOrVendorFunction(USHORT function)
{
    return (function >= URB_FUNCTION_VENDOR_DEVICE && function <= URB_FUNCTION_CLASS_ENDPOINT) ||
           function == URB_FUNCTION_CLASS_OTHER || function == URB_FUNCTION_VENDOR_OTHER;
}

// The class and vendor URBs that reached the hub.
std::vector<usbsim::CaptureRecord> ControlSubmissions(UdvBench& bench)
{
    std::vector<usbsim::CaptureRecord> found;
    // Only submissions count, so a request and its completion give one entry, not two.
    for (const auto& record : bench.host.Capture().Records()) {
        if (record.event == usbsim::CaptureEvent::Submit && IsClassOrVendorFunction(record.function)) {
            found.push_back(record);
        }
    }
    return found;
}

// The internal requests other than URBs that reached the hub.
std::vector<ULONG> PortRequests(UdvBench& bench, usbsim::CaptureEvent event)
{
    std::vector<ULONG> codes;
    for (const auto& record : bench.host.Capture().Records()) {
        // Answers appear with the Answer event under the same code, so the caller chooses which
        // side it wants.
        if (record.event == event && record.ioControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
            codes.push_back(record.ioControlCode);
        }
    }
    return codes;
}

// A started serial device; the application holds the device itself and its
// bulk IN pipe. The device answers every class and vendor request to the
// host with `reply` (at most wLength bytes of it) and accepts every one to
// the device.
struct ControlBench {
    UdvBench bench;
    std::shared_ptr<usbdevices::ConfigurableDevice> device = MakeDevice(SerialConfiguration());
    HANDLE whole = nullptr;
    HANDLE pipe = nullptr;
    // Eight bytes, so a two-byte read sees 0xA1, 0xA2 and a longer one is cut to wLength by the
    // device.
    std::vector<UCHAR> reply = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    // The pool count with both handles open, taken as the level every test returns to.
    ULONG idlePool = 0;

    ControlBench()
    {
        bench.Plug(device);
        // Bit 7 of bmRequestType marks device to host, which is answered with `reply`; a request
        // to the device gets an empty answer, which accepts it.
        device->SetControlResponder([this](const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const UCHAR>) {
            usbsim::ControlReply answer;
            if ((setup.bmRequestType & 0x80) != 0) {
                answer.data = reply;
            }
            return std::optional<usbsim::ControlReply>(answer);
        });
        // The empty path opens the device itself, which takes the control and hub requests; PIPE00
        // opens bulk IN 0x81.
        whole = OpenOverlapped("");
        pipe = OpenOverlapped("\\PIPE00");
        // Taken after both opens, so the blocks the open handles hold count as idle.
        idlePool = bench.LivePoolBlocks();
        // Cleared so that every capture check in a test sees only the requests the test made.
        bench.host.Capture().Clear();
    }

    // Requires that the device has seen at least one control request, since it reads the back of
    // the log.
    const ControlRecord& LastControl() const { return device->ControlLog().back(); }

    // A count of 1 is the reference the started device holds with no request in flight; the pool
    // must be back at its level from before the test.
    void ExpectIdle()
    {
        EXPECT_EQ(bench.Extension()->OutstandingIo, 1);
        EXPECT_EQ(bench.LivePoolBlocks(), idlePool);
    }

    // Both handles close before the unplug, so the removal does not wait on open files.
    void Finish()
    {
        win32::CloseHandle(whole);
        win32::CloseHandle(pipe);
        bench.host.Unplug(1);
    }
};

}  // namespace

// --- queries -------------------------------------------------------------------

namespace {

struct QueryCase {
    const char* name;
    ULONG code;
    bool onPipe;  // else on the device itself
    // Output buffer length handed to the driver; with 0 no buffer is passed at all.
    ULONG outputLength;
    NTSTATUS status;
    // The byte count the request must report.
    ULONG bytes;

    friend void PrintTo(const QueryCase& value, std::ostream* os) { *os << value.name; }
};

class Query : public ::testing::TestWithParam<QueryCase> {};

// The whole length of the serial configuration set, the size a full copy of the descriptors takes.
const ULONG kTotalLength = static_cast<ULONG>(SerialConfiguration().size());

}  // namespace

TEST_P(Query, AnswersOrRefusesByItsBufferAndHandle)
{
    const QueryCase& param = GetParam();
    RunOnMachine([&] {
        ControlBench t;
        // One byte longer than the length given to the driver and filled with 0xEE, so a write
        // past the buffer shows in the last byte.
        std::vector<UCHAR> output(param.outputLength + 1, 0xEE);
        const AppOutcome outcome =
            Control(param.onPipe ? t.pipe : t.whole, param.code, nullptr, 0,
                    param.outputLength == 0 ? nullptr : output.data(), param.outputLength);
        EXPECT_EQ(outcome.status, param.status);
        EXPECT_EQ(outcome.bytes, param.bytes);
        EXPECT_EQ(output.back(), 0xEE) << "nothing written past the output buffer";
        // Every query is answered from what the driver kept at start, so the capture stays empty.
        EXPECT_TRUE(t.bench.host.Capture().Records().empty()) << "a query does not reach the device";
        t.ExpectIdle();
        t.Finish();
    });
}

// The descriptor copy needs room for the whole set on either handle, pipe info needs 20 bytes and
// a pipe handle, the packet size needs 4 bytes and a pipe handle; a refused request reports 0
// bytes.
INSTANTIATE_TEST_SUITE_P(
    ControlInterface, Query,
    ::testing::Values(
        QueryCase{"ConfigDescriptor", IOCTL_ZEVUSB_GET_CONFIG_DESCRIPTOR, false, kTotalLength, STATUS_SUCCESS,
                  kTotalLength},
        QueryCase{"ConfigDescriptorInALargerBuffer", IOCTL_ZEVUSB_GET_CONFIG_DESCRIPTOR, false, 256, STATUS_SUCCESS,
                  kTotalLength},
        QueryCase{"ConfigDescriptorInNineBytes", IOCTL_ZEVUSB_GET_CONFIG_DESCRIPTOR, false, 9,
                  STATUS_INVALID_BUFFER_SIZE, 0},
        QueryCase{"ConfigDescriptorOneByteShort", IOCTL_ZEVUSB_GET_CONFIG_DESCRIPTOR, true, kTotalLength - 1,
                  STATUS_INVALID_BUFFER_SIZE, 0},
        QueryCase{"PipeInfo", IOCTL_ZEVUSB_GET_PIPE_INFO, true, 20, STATUS_SUCCESS, 20},
        QueryCase{"PipeInfoInNineteenBytes", IOCTL_ZEVUSB_GET_PIPE_INFO, true, 19, STATUS_INVALID_BUFFER_SIZE, 0},
        QueryCase{"PipeInfoWithoutAPipe", IOCTL_ZEVUSB_GET_PIPE_INFO, false, 20, STATUS_INVALID_HANDLE, 0},
        QueryCase{"MaxPacketSize", IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE, true, 4, STATUS_SUCCESS, 4},
        QueryCase{"MaxPacketSizeInTwoBytes", IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE, true, 2, STATUS_INVALID_PARAMETER,
                  0},
        QueryCase{"MaxPacketSizeWithoutAPipe", IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE, false, 4,
                  STATUS_INVALID_PARAMETER, 0},
        // Codes not in the table, among them a known function with another
        // transfer method and a hub request sent as a device-control request.
        QueryCase{"UnknownCode", 0x230010, true, 4, STATUS_INVALID_PARAMETER, 0},
        QueryCase{"UnknownMethodOfAKnownFunction", 0x23003D, true, 4, STATUS_INVALID_PARAMETER, 0},
        QueryCase{"HubRequestCode", IOCTL_INTERNAL_USB_GET_PORT_STATUS, true, 4, STATUS_INVALID_PARAMETER, 0}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return info.param.name; });

TEST(ControlInterface, QueriesCopyTheDescriptorsAndThePipeRecord)
{
    RunOnMachine([] {
        ControlBench t;
        std::vector<UCHAR> descriptors(256);
        ASSERT_EQ(Control(t.whole, IOCTL_ZEVUSB_GET_CONFIG_DESCRIPTOR, nullptr, 0, descriptors.data(), 256).status,
                  STATUS_SUCCESS);
        // The 256-byte buffer is cut back to the length reported, which leaves the bytes the
        // driver copied.
        descriptors.resize(kTotalLength);
        EXPECT_EQ(descriptors, SerialConfiguration());

        USBD_PIPE_INFORMATION info;
        // Filling with 0xEE shows any field the driver failed to copy.
        std::memset(&info, 0xEE, sizeof(info));
        ASSERT_EQ(Control(t.pipe, IOCTL_ZEVUSB_GET_PIPE_INFO, nullptr, 0, &info, sizeof(info)).status,
                  STATUS_SUCCESS);
        EXPECT_EQ(info.MaximumPacketSize, 64);
        EXPECT_EQ(info.EndpointAddress, 0x81);
        EXPECT_EQ(info.PipeType, UsbdPipeTypeBulk);
        EXPECT_EQ(info.PipeHandle, t.bench.Pipe(0)->PipeInformation->PipeHandle);
        EXPECT_EQ(info.MaximumTransferSize, 4096u);
        // The flags read OPEN here because the pipe handle is open, while a started device's pipes
        // start CLOSED.
        EXPECT_EQ(info.PipeFlags, UDV_PIPE_OPEN);

        UCHAR packetSize[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        ASSERT_EQ(Control(t.pipe, IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE, nullptr, 0, packetSize, 4).status,
                  STATUS_SUCCESS);
        // The packet size comes back as a four-byte value, low byte first: 64 is 0x40, 0, 0, 0.
        EXPECT_EQ(std::vector<UCHAR>(packetSize, packetSize + 4), (std::vector<UCHAR>{0x40, 0x00, 0x00, 0x00}));
        t.ExpectIdle();
        t.Finish();
    });
}

// After a stop whose deconfiguration failed the device is started again
// but has no configuration left to describe.
TEST(ControlInterface, ConfigDescriptorOfADeviceWithoutConfigurationIsRefused)
{
    RunOnMachine([] {
        ControlBench t;
        EXPECT_EQ(t.bench.pnp.SendRequest(t.bench.pdo, IRP_MN_QUERY_STOP_DEVICE, nullptr), STATUS_SUCCESS);
        // The stop itself, the abort of the open pipe, then the deconfiguration.
        sim::IoManager::Of(t.bench.machine).FailIrpAllocation(3);
        // The stop reports its failure, yet the device stays started with its configuration
        // released.
        EXPECT_EQ(t.bench.pnp.SendRequest(t.bench.pdo, IRP_MN_STOP_DEVICE, nullptr), STATUS_INSUFFICIENT_RESOURCES);
        ASSERT_TRUE(t.bench.Extension()->DeviceStarted);
        ASSERT_EQ(t.bench.Configuration(), nullptr);
        std::vector<UCHAR> descriptors(256);
        const AppOutcome outcome =
            Control(t.whole, IOCTL_ZEVUSB_GET_CONFIG_DESCRIPTOR, nullptr, 0, descriptors.data(), 256);
        // With no configuration kept, the request is refused outright and reports no bytes.
        EXPECT_EQ(outcome.status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(outcome.bytes, 0u);
        EXPECT_EQ(t.bench.Extension()->OutstandingIo, 1);
        t.Finish();
    });
}

// --- class and vendor control transfers --------------------------------------------

namespace {

// Buffered sends the data inside the request's input and output buffers; Direct gives the data
// buffer as the request's output, whatever the direction.
enum class TransferKind { Buffered, Direct };

// One control transfer of two data bytes with bmRequestType `requestType`:
// buffered, or direct with the code its direction bit names.
AppOutcome TwoByteTransfer(ControlBench& t, TransferKind kind, UCHAR requestType, std::vector<UCHAR>* data)
{
    // A buffered transfer to the host has 8 input bytes and 2 output bytes; one to the device has
    // 10 input bytes, the setup packet and the data, and no output.
    const bool toHost = (requestType & 0x80) != 0;
    std::vector<UCHAR> setup = SetupBytes(requestType, 0x01, 0x1234, 0x0002, 2);
    if (kind == TransferKind::Buffered) {
        if (toHost) {
            return Control(t.whole, IOCTL_ZEVUSB_CONTROL_TRANSFER, setup.data(), 8, data->data(), 2);
        }
        setup.insert(setup.end(), data->begin(), data->end());
        return Control(t.whole, IOCTL_ZEVUSB_CONTROL_TRANSFER, setup.data(), 10);
    }
    // For direct transfers the code, not bmRequestType, carries the direction, so it is picked
    // here from bit 7.
    return Control(t.whole, toHost ? IOCTL_ZEVUSB_CONTROL_READ_DIRECT : IOCTL_ZEVUSB_CONTROL_WRITE_DIRECT,
                   setup.data(), 8, data->data(), 2);
}

struct SetupCase {
    const char* name;
    UCHAR requestType;
    // The URB function the request must become, or 0 when it must be refused without reaching the
    // device.
    USHORT function;  // 0: refused

    friend void PrintTo(const SetupCase& value, std::ostream* os) { *os << value.name; }
};

class ControlSetup : public ::testing::TestWithParam<SetupCase> {};

}  // namespace

TEST_P(ControlSetup, SelectsTheUrbFunctionByTypeAndRecipientOrIsRefused)
{
    const SetupCase& param = GetParam();
    // Each kind runs on a fresh machine, so the capture and control log hold only that kind's
    // request.
    for (TransferKind kind : {TransferKind::Buffered, TransferKind::Direct}) {
        RunOnMachine([&] {
            ControlBench t;
            const bool toHost = (param.requestType & 0x80) != 0;
            std::vector<UCHAR> data = {0x11, 0x22};
            const AppOutcome outcome = TwoByteTransfer(t, kind, param.requestType, &data);
            const std::vector<usbsim::CaptureRecord> sent = ControlSubmissions(t.bench);
            // Streamed into each failure message, so a failure says which kind it came from: 0 for
            // buffered, 1 for direct.
            const int direct = kind == TransferKind::Direct;
            if (param.function == 0) {
                EXPECT_EQ(outcome.status, STATUS_INVALID_PARAMETER) << direct;
                EXPECT_EQ(outcome.bytes, 0u) << direct;
                EXPECT_TRUE(sent.empty()) << direct;
            } else {
                EXPECT_EQ(outcome.status, STATUS_SUCCESS) << direct;
                EXPECT_EQ(outcome.bytes, 2u) << direct;
                ASSERT_EQ(sent.size(), 1u) << direct;
                EXPECT_EQ(sent[0].function, param.function) << direct;
                EXPECT_EQ(sent[0].toHost, toHost) << direct;
                const ControlRecord& received = t.LastControl();
                EXPECT_EQ(received.setup.bmRequestType, param.requestType) << direct;
                EXPECT_EQ(received.setup.bRequest, 0x01);
                EXPECT_EQ(received.setup.wValue, 0x1234);
                EXPECT_EQ(received.setup.wIndex, 0x0002);
                EXPECT_EQ(received.setup.wLength, 2);
                if (toHost) {
                    // On a read the device's reply lands in the application's buffer; on a write
                    // the device receives the application's two bytes.
                    EXPECT_EQ(data, (std::vector<UCHAR>{0xA1, 0xA2})) << direct;
                } else {
                    EXPECT_EQ(received.data, (std::vector<UCHAR>{0x11, 0x22})) << direct;
                }
            }
            t.ExpectIdle();
            t.Finish();
        });
    }
}

// bmRequestType holds the direction in bit 7, the type in bits 6 and 5 (standard, class, vendor,
// reserved) and the recipient in bits 4 to 0; 0xC1 is to the host, vendor, interface, while 0x25
// names recipient 5 and 0xE0 the reserved type, so both are refused, as are standard requests.
INSTANTIATE_TEST_SUITE_P(
    ControlInterface, ControlSetup,
    ::testing::Values(SetupCase{"VendorDeviceToHost", 0xC0, URB_FUNCTION_VENDOR_DEVICE},
                      SetupCase{"VendorDeviceToDevice", 0x40, URB_FUNCTION_VENDOR_DEVICE},
                      SetupCase{"VendorInterface", 0xC1, URB_FUNCTION_VENDOR_INTERFACE},
                      SetupCase{"VendorEndpoint", 0x42, URB_FUNCTION_VENDOR_ENDPOINT},
                      SetupCase{"VendorOther", 0xC3, URB_FUNCTION_VENDOR_OTHER},
                      SetupCase{"ClassDevice", 0xA0, URB_FUNCTION_CLASS_DEVICE},
                      SetupCase{"ClassInterface", 0x21, URB_FUNCTION_CLASS_INTERFACE},
                      SetupCase{"ClassEndpoint", 0xA2, URB_FUNCTION_CLASS_ENDPOINT},
                      SetupCase{"ClassOther", 0x23, URB_FUNCTION_CLASS_OTHER},
                      SetupCase{"StandardDeviceToHost", 0x80, 0}, SetupCase{"StandardToDevice", 0x00, 0},
                      SetupCase{"ReservedType", 0xE0, 0}, SetupCase{"ClassToRecipientFive", 0x25, 0},
                      SetupCase{"VendorToRecipientFour", 0xC4, 0}),
    [](const ::testing::TestParamInfo<SetupCase>& info) { return info.param.name; });

namespace {

// A buffered control transfer whose buffers are too small for its setup
// packet or its data.
struct TransferSizeCase {
    const char* name;
    UCHAR requestType;
    // The length the setup packet asks for, which the buffers must have room for.
    USHORT length;  // wLength
    ULONG inputLength;
    ULONG outputLength;
    NTSTATUS status;

    friend void PrintTo(const TransferSizeCase& value, std::ostream* os) { *os << value.name; }
};

class ControlTransferSize : public ::testing::TestWithParam<TransferSizeCase> {};

}  // namespace

TEST_P(ControlTransferSize, NeedsTheSetupPacketAndRoomForWLength)
{
    const TransferSizeCase& param = GetParam();
    RunOnMachine([&] {
        ControlBench t;
        std::vector<UCHAR> input = SetupBytes(param.requestType, 0x01, 0, 0, param.length);
        // After the setup bytes the input is filled with 0x31, 0x32 and so on up to inputLength;
        // when inputLength is under 8 the resize cuts the setup packet itself short.
        for (UCHAR byte = 0x31; input.size() < param.inputLength; ++byte) {
            input.push_back(byte);
        }
        input.resize(param.inputLength);
        std::vector<UCHAR> output(param.outputLength);
        const AppOutcome outcome = Control(t.whole, IOCTL_ZEVUSB_CONTROL_TRANSFER, input.data(), param.inputLength,
                                           output.empty() ? nullptr : output.data(), param.outputLength);
        EXPECT_EQ(outcome.status, param.status);
        const std::vector<usbsim::CaptureRecord> sent = ControlSubmissions(t.bench);
        if (NT_SUCCESS(param.status)) {
            EXPECT_EQ(outcome.bytes, param.length);
            ASSERT_EQ(sent.size(), 1u);
            if ((param.requestType & 0x80) == 0) {
                // Only the wLength bytes right after the setup packet reach the device; any input
                // beyond them is left out.
                EXPECT_EQ(t.LastControl().data,
                          std::vector<UCHAR>(input.begin() + 8, input.begin() + 8 + param.length))
                    << "the wLength bytes after the setup packet";
            }
        } else {
            EXPECT_EQ(outcome.bytes, 0u);
            EXPECT_TRUE(sent.empty());
        }
        t.ExpectIdle();
        t.Finish();
    });
}

// A write of wLength 3 needs 8 + 3 = 11 input bytes, so 10 is refused and 16 sends only the first
// three; a read of wLength 2 needs 2 output bytes, so 1 is refused.
INSTANTIATE_TEST_SUITE_P(
    ControlInterface, ControlTransferSize,
    ::testing::Values(TransferSizeCase{"SevenByteSetup", 0x40, 0, 7, 0, STATUS_INVALID_PARAMETER},
                      TransferSizeCase{"NoDataStage", 0x40, 0, 8, 0, STATUS_SUCCESS},
                      TransferSizeCase{"ToDeviceOneByteShort", 0x40, 3, 10, 0, STATUS_INVALID_PARAMETER},
                      TransferSizeCase{"ToDeviceWhole", 0x40, 3, 11, 0, STATUS_SUCCESS},
                      TransferSizeCase{"ToDeviceWithMoreInput", 0x40, 3, 16, 0, STATUS_SUCCESS},
                      TransferSizeCase{"ToHostOneByteShort", 0xC0, 2, 8, 1, STATUS_INVALID_PARAMETER},
                      TransferSizeCase{"ToHostWhole", 0xC0, 2, 8, 2, STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<TransferSizeCase>& info) { return info.param.name; });

TEST(ControlInterface, ShortReplyReadsAsZerosPastWhatTheDeviceSent)
{
    RunOnMachine([] {
        ControlBench t;
        t.reply = {0xAB};
        // wValue and wIndex fill the bytes the reply does not reach: they
        // must not come back as if the device had sent them.
        const std::vector<UCHAR> setup = SetupBytes(0xC0, 0x01, 0x1234, 0x5678, 6);
        std::vector<UCHAR> output(6, 0xEE);
        const AppOutcome outcome =
            Control(t.whole, IOCTL_ZEVUSB_CONTROL_TRANSFER, setup.data(), 8, output.data(), 6);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.bytes, 6u) << "wLength, whatever came back";
        // All six 0xEE bytes are overwritten: the one reply byte and then zeros, not the setup
        // bytes.
        EXPECT_EQ(output, (std::vector<UCHAR>{0xAB, 0, 0, 0, 0, 0}));
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(ControlInterface, StalledControlTransferFailsWithNoBytes)
{
    RunOnMachine([] {
        ControlBench t;
        // Only request 7 stalls; other requests still get the responder's answer.
        t.device->FailControl([](const USB_DEFAULT_PIPE_SETUP_PACKET& setup) { return setup.bRequest == 0x07; },
                              usbsim::Handshake::Stall);
        const std::vector<UCHAR> setup = SetupBytes(0xC0, 0x07, 0, 0, 4);
        std::vector<UCHAR> output(4, 0xEE);
        const AppOutcome outcome =
            Control(t.whole, IOCTL_ZEVUSB_CONTROL_TRANSFER, setup.data(), 8, output.data(), 4);
        EXPECT_FALSE(NT_SUCCESS(outcome.status));
        EXPECT_EQ(outcome.bytes, 0u);
        // A failed transfer copies nothing into the application's buffer, so the 0xEE fill
        // remains.
        EXPECT_EQ(output, (std::vector<UCHAR>(4, 0xEE))) << "nothing copied back";
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(ControlInterface, DirectControlReadReportsTheBytesTheDeviceSent)
{
    RunOnMachine([] {
        ControlBench t;
        t.reply = {0xAB, 0xCD};
        const std::vector<UCHAR> setup = SetupBytes(0xC0, 0x01, 0, 0, 6);
        std::vector<UCHAR> output(6, 0xEE);
        const AppOutcome outcome =
            Control(t.whole, IOCTL_ZEVUSB_CONTROL_READ_DIRECT, setup.data(), 8, output.data(), 6);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        // Unlike the buffered transfer, which reports wLength, the direct read reports the two
        // bytes the device sent and leaves the rest of the buffer as it was.
        EXPECT_EQ(outcome.bytes, 2u);
        EXPECT_EQ(output, (std::vector<UCHAR>{0xAB, 0xCD, 0xEE, 0xEE, 0xEE, 0xEE}));
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(ControlInterface, DirectControlTransfersTakeTheirDirectionFromTheCode)
{
    RunOnMachine([] {
        ControlBench t;
        // bmRequestType says host to device, the code says device to host.
        const std::vector<UCHAR> toDevice = SetupBytes(0x40, 0x01, 0, 0, 2);
        std::vector<UCHAR> data(2, 0xEE);
        EXPECT_EQ(Control(t.whole, IOCTL_ZEVUSB_CONTROL_READ_DIRECT, toDevice.data(), 8, data.data(), 2).status,
                  STATUS_SUCCESS);
        // And the other way round.
        const std::vector<UCHAR> toHost = SetupBytes(0xC0, 0x02, 0, 0, 2);
        std::vector<UCHAR> sentData = {0x11, 0x22};
        EXPECT_EQ(Control(t.whole, IOCTL_ZEVUSB_CONTROL_WRITE_DIRECT, toHost.data(), 8, sentData.data(), 2).status,
                  STATUS_SUCCESS);
        const std::vector<usbsim::CaptureRecord> sent = ControlSubmissions(t.bench);
        ASSERT_EQ(sent.size(), 2u);
        // The first transfer went to the host although its setup said host to device, and the
        // second went to the device, which received the application's data.
        EXPECT_TRUE(sent[0].toHost);
        EXPECT_FALSE(sent[1].toHost);
        EXPECT_EQ(t.LastControl().data, sentData);
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(ControlInterface, DirectControlTransfersAreRefusedWithoutRoomForTheirData)
{
    RunOnMachine([] {
        ControlBench t;
        std::vector<UCHAR> setup = SetupBytes(0xC0, 0x01, 0, 0, 4);
        std::vector<UCHAR> output(4);
        // Seven input bytes do not hold a whole setup packet.
        EXPECT_EQ(Control(t.whole, IOCTL_ZEVUSB_CONTROL_READ_DIRECT, setup.data(), 7, output.data(), 4).status,
                  STATUS_INVALID_PARAMETER)
            << "no whole setup packet";
        // An output of 3 bytes cannot hold wLength 4.
        EXPECT_EQ(Control(t.whole, IOCTL_ZEVUSB_CONTROL_READ_DIRECT, setup.data(), 8, output.data(), 3).status,
                  STATUS_INVALID_PARAMETER)
            << "output shorter than wLength";
        // A kernel client's request with an output length but no MDL.
        PFILE_OBJECT file = nullptr;
        ASSERT_EQ(t.bench.Open(u"", &file), STATUS_SUCCESS);
        // A kernel client can set an output length without giving an MDL for it; the driver
        // refuses this before building a URB.
        KernelControlRequest request;
        request.code = IOCTL_ZEVUSB_CONTROL_READ_DIRECT;
        request.inputLength = 8;
        request.outputLength = 4;
        request.systemBuffer = setup.data();
        const RequestOutcome outcome = SendKernelControl(Top(t.bench.pdo), file, request);
        EXPECT_EQ(outcome.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(outcome.information, 0u);
        t.bench.Close(file);
        // None of the three refused requests reached the hub.
        EXPECT_TRUE(ControlSubmissions(t.bench).empty());
        t.ExpectIdle();
        t.Finish();
    });
}

// --- the vendor write ----------------------------------------------------------------

TEST(ControlInterface, VendorWriteSendsItsInputAsVendorRequestEleven)
{
    // 0 sends no data stage, and 0xFFFF is the largest length a setup packet's 16-bit wLength can
    // carry.
    for (ULONG length : {0u, 5u, 0xFFFFu}) {
        RunOnMachine([length] {
            ControlBench t;
            std::vector<UCHAR> data(length);
            for (ULONG index = 0; index < length; ++index) {
                // The pattern wraps at 256 through the cast, so any mix-up of bytes in a long
                // transfer shows in the comparison.
                data[index] = static_cast<UCHAR>(index * 7);
            }
            const AppOutcome outcome =
                Control(t.whole, IOCTL_ZEVUSB_VENDOR_WRITE, data.empty() ? nullptr : data.data(), length);
            EXPECT_EQ(outcome.status, STATUS_SUCCESS) << length;
            // A write reports no bytes, even when it sends data to the device.
            EXPECT_EQ(outcome.bytes, 0u);
            const ControlRecord& received = t.LastControl();
            // Host to device, vendor type, device recipient, request 11, zero value and index, and
            // wLength equal to the input length.
            EXPECT_EQ(received.setup.bmRequestType, 0x40);
            EXPECT_EQ(received.setup.bRequest, 0x0B);
            EXPECT_EQ(received.setup.wValue, 0);
            EXPECT_EQ(received.setup.wIndex, 0);
            EXPECT_EQ(received.setup.wLength, length);
            EXPECT_EQ(received.data, data) << length;
            t.ExpectIdle();
            t.Finish();
        });
    }
}

TEST(ControlInterface, VendorWriteLongerThanAControlTransferCarriesIsRefusedBeforeTheBus)
{
    RunOnMachine([] {
        ControlBench t;
        // One byte more than a 16-bit wLength can hold.
        const std::vector<UCHAR> data(0x10000, 0x5A);
        // Taken before the request, so an unchanged log size shows the device saw nothing.
        const size_t requestsBefore = t.device->ControlLog().size();
        const AppOutcome outcome = Control(t.whole, IOCTL_ZEVUSB_VENDOR_WRITE, data.data(), 0x10000);
        EXPECT_EQ(outcome.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(outcome.bytes, 0u);
        EXPECT_TRUE(ControlSubmissions(t.bench).empty()) << "no URB was built for it";
        EXPECT_EQ(t.device->ControlLog().size(), requestsBefore);
        t.ExpectIdle();
        t.Finish();
    });
}

// --- hub port requests -------------------------------------------------------------

TEST(ControlInterface, ResetDeviceOnAnEnabledPortOnlyAsksForThePortStatus)
{
    RunOnMachine([] {
        ControlBench t;
        const AppOutcome outcome = Control(t.whole, IOCTL_ZEVUSB_RESET_DEVICE);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.bytes, 0u);
        EXPECT_EQ(PortRequests(t.bench, usbsim::CaptureEvent::Submit),
                  (std::vector<ULONG>{IOCTL_INTERNAL_USB_GET_PORT_STATUS}));
        const auto answers = t.bench.host.Capture().Records();
        // Exactly one submission and its answer: the port status request and nothing after it.
        ASSERT_EQ(answers.size(), 2u) << "the port status, asked and answered; nothing else";
        EXPECT_EQ(answers[1].portStatus, USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
        // The enabled port needs no reset, so the count stays at the two of the enumeration.
        EXPECT_EQ(t.device->BusResets(), 2) << "only the enumeration's two";
        t.ExpectIdle();
        t.Finish();
    });
}

namespace {

struct ReenableCase {
    const char* name;
    int enableFailures;  // how often the hub fails IOCTL_INTERNAL_USB_ENABLE_PORT
    std::vector<ULONG> portRequests;
    int busResets;  // the enumeration's two included

    friend void PrintTo(const ReenableCase& value, std::ostream* os) { *os << value.name; }
};

class ResetDevice : public ::testing::TestWithParam<ReenableCase> {};

}  // namespace

// A disabled port is enabled again; when the hub cannot enable it, the port
// is reset instead, and either way the pipe moves data again.
TEST_P(ResetDevice, ADisabledPortIsReenabledOrFailingThatReset)
{
    const ReenableCase& param = GetParam();
    RunOnMachine([&] {
        ControlBench t;
        // Port 1 is disabled first, and the hub is set to fail the given number of enable
        // requests.
        t.bench.host.DisablePort(1);
        t.bench.host.FailPortEnable(1, STATUS_UNSUCCESSFUL, param.enableFailures);
        const AppOutcome outcome = Control(t.whole, IOCTL_ZEVUSB_RESET_DEVICE);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(PortRequests(t.bench, usbsim::CaptureEvent::Submit), param.portRequests);
        EXPECT_TRUE(t.bench.host.Port(1).enabled);
        EXPECT_EQ(t.device->BusResets(), param.busResets);

        // Three bytes queued on 0x81 and read through the pipe handle show the device moves data
        // after the reenable or the reset.
        t.device->QueueIn(0x81, {1, 2, 3});
        std::vector<UCHAR> received(64);
        EXPECT_EQ(Control(t.pipe, IOCTL_ZEVUSB_READ_PIPE, nullptr, 0, received.data(), 64).bytes, 3u);
        t.ExpectIdle();
        t.Finish();
    });
}

// When the enable works, the status and enable requests are all that is sent and no reset happens;
// one failed enable adds a port reset, and with it a third bus reset.
INSTANTIATE_TEST_SUITE_P(
    ControlInterface, ResetDevice,
    ::testing::Values(ReenableCase{"EnableWorks", 0,
                                   {IOCTL_INTERNAL_USB_GET_PORT_STATUS, IOCTL_INTERNAL_USB_ENABLE_PORT}, 2},
                      ReenableCase{"EnableFailsSoThePortIsReset", 1,
                                   {IOCTL_INTERNAL_USB_GET_PORT_STATUS, IOCTL_INTERNAL_USB_ENABLE_PORT,
                                    IOCTL_INTERNAL_USB_RESET_PORT},
                                   3}),
    [](const ::testing::TestParamInfo<ReenableCase>& info) { return info.param.name; });

TEST(ControlInterface, ResetPortResetsTheDeviceOnItsPort)
{
    RunOnMachine([] {
        ControlBench t;
        // Sent on the device handle, the request resets the port without asking for its status
        // first.
        const AppOutcome outcome = Control(t.whole, IOCTL_ZEVUSB_RESET_PORT);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.bytes, 0u);
        EXPECT_EQ(PortRequests(t.bench, usbsim::CaptureEvent::Submit),
                  (std::vector<ULONG>{IOCTL_INTERNAL_USB_RESET_PORT}));
        EXPECT_EQ(t.device->BusResets(), 3) << "the enumeration's two and this one";
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(ControlInterface, CyclePortMakesTheDeviceLeaveAndComeBack)
{
    RunOnMachine([] {
        ControlBench t;
        PDEVICE_OBJECT before = t.bench.pdo;
        const AppOutcome outcome = Control(t.whole, IOCTL_ZEVUSB_CYCLE_PORT);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(PortRequests(t.bench, usbsim::CaptureEvent::Submit),
                  (std::vector<ULONG>{IOCTL_INTERNAL_USB_CYCLE_PORT}));
        // Both handles are closed before waiting, so the old device can leave and a new one come
        // on the port.
        win32::CloseHandle(t.whole);
        win32::CloseHandle(t.pipe);
        t.bench.host.WaitForPortChanges();
        PDEVICE_OBJECT after = t.bench.host.PortPdo(1);
        ASSERT_NE(after, nullptr);
        // The port shows a different PDO, which proves the device left and was enumerated again.
        EXPECT_NE(after, before) << "a new device came";
        t.bench.host.Unplug(1);
    });
}

TEST(ControlInterface, CyclePortAboveThePassiveLevelIsUnsuccessful)
{
    RunOnMachine([] {
        ControlBench t;
        PFILE_OBJECT file = nullptr;
        ASSERT_EQ(t.bench.Open(u"", &file), STATUS_SUCCESS);
        PDEVICE_OBJECT top = Top(t.bench.pdo);
        // Built by hand so it can be sent at DISPATCH_LEVEL, which an application's request never
        // is.
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        next->FileObject = file;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_ZEVUSB_CYCLE_PORT;
        // Returning STATUS_MORE_PROCESSING_REQUIRED keeps the completed IRP with the test, so its
        // status can be read and IoFreeIrp can free it.
        IoSetCompletionRoutine(
            irp, [](PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr, TRUE, TRUE,
            TRUE);
        KIRQL oldIrql;
        // The IRQL is raised only around the call and lowered before the checks.
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        const NTSTATUS status = IoCallDriver(top, irp);
        KeLowerIrql(oldIrql);
        EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(irp->IoStatus.Information, 0u);
        IoFreeIrp(irp);
        // Refused at the raised IRQL before any port request reached the hub.
        EXPECT_TRUE(PortRequests(t.bench, usbsim::CaptureEvent::Submit).empty());
        t.bench.Close(file);
        t.ExpectIdle();
        t.Finish();
    });
}
