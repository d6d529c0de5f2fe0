// Class and vendor control requests: which request types and lengths pass
// validation, the buffers sent to zevusbdv (seen by the observer filter) and
// what reaches the device (the converter's control log).
#include "vcom_test_bench.h"

#include "zevusb_ioctl.h"

#include <optional>

using namespace simtest;
using namespace vcomtest;

namespace {

// A vendor request the converter answers besides its port command: IN
// requests get four bytes, OUT requests an Ack.
constexpr UCHAR kEchoRequest = 0x0C;
// The four bytes the responder returns for an IN echo request; the VendorIn case expects them to
// end up in the caller's buffer.
const std::vector<UCHAR> kEchoBytes = {0xDE, 0xAD, 0xBE, 0xEF};

// One row of the table: the arguments given to VcomControlRequest, the expected status, and the
// exact input buffer seen on IOCTL_ZEVUSB_CONTROL_TRANSFER. That buffer holds the eight setup
// bytes (bmRequestType, bRequest, then wValue, wIndex and wLength, each low byte first) followed
// by the data of an OUT request. For example, value 0x0102 and index 0x0304 appear as 0x02, 0x01,
// 0x04, 0x03.
struct ControlCase {
    const char* name;
    UCHAR requestType;
    UCHAR request;
    USHORT value;
    USHORT index;
    USHORT length;
    std::vector<UCHAR> data;  // the caller's buffer; none when empty
    std::optional<NTSTATUS> status;  // none: whatever the device answers
    std::vector<UCHAR> input;        // the input buffer sent; empty: nothing sent
    std::vector<UCHAR> received;     // the caller's buffer afterwards
    friend void PrintTo(const ControlCase& value, std::ostream* os) { *os << value.name; }
};

// The cases follow the USB bmRequestType layout. Bit 7 is the direction, bits 5–6 the type (0x20
// class, 0x40 vendor, 0x60 reserved) and the low bits the recipient. 0x23 is a class request to
// "other" and passes. Standard type (0x80), recipient 4 (0x44) and reserved type (0x60) are each
// refused. A length of 2 with no buffer is also refused before anything is sent.
const ControlCase kControlCases[] = {
    {"ClassRequestToOtherPassesValidation", 0x23, 0x01, 0x0102, 0x0304, 0, {}, std::nullopt,
     {0x23, 0x01, 0x02, 0x01, 0x04, 0x03, 0x00, 0x00}, {}},
    {"StandardRequestIsRefused", 0x80, 0x06, 0x0100, 0, 0, {}, STATUS_INVALID_PARAMETER, {}, {}},
    {"RecipientFourIsRefused", 0x44, kEchoRequest, 0, 0, 0, {}, STATUS_INVALID_PARAMETER, {}, {}},
    {"ReservedTypeIsRefused", 0x60, kEchoRequest, 0, 0, 0, {}, STATUS_INVALID_PARAMETER, {}, {}},
    {"LengthWithoutDataIsRefused", 0x40, kEchoRequest, 0, 0, 2, {}, STATUS_INVALID_PARAMETER, {}, {}},
    {"VendorOutSendsItsDataBehindTheSetupPacket", 0x40, 0x0B, 0, 0, 2, {0x03, 0x01}, STATUS_SUCCESS,
     {0x40, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0x01}, {0x03, 0x01}},
    {"ZeroLengthWithoutDataSendsTheSetupPacketAlone", 0x40, kEchoRequest, 7, 0, 0, {}, STATUS_SUCCESS,
     {0x40, kEchoRequest, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00}, {}},
    {"VendorInSendsTheSetupPacketAndReceivesIntoTheCallersBuffer", 0xC0, kEchoRequest, 0, 0, 4, {0, 0, 0, 0},
     STATUS_SUCCESS, {0xC0, kEchoRequest, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}, kEchoBytes},
};

class ControlRequests : public ::testing::TestWithParam<ControlCase> {};

// Makes the converter answer kEchoRequest; any other bRequest gets std::nullopt, so this responder
// does not answer it.
void AnswerEchoRequests(usbdevices::ConverterDevice& converter)
{
    converter.SetVendorResponder([](const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                    std::span<const UCHAR>) -> std::optional<usbsim::ControlReply> {
        if (setup.bRequest != kEchoRequest) {
            return std::nullopt;
        }
        // Bit 0x80 marks a device-to-host request. So 0xC0 receives kEchoBytes, while 0x40 gets an
        // Ack with no data.
        return usbsim::ControlReply::Ack((setup.bmRequestType & 0x80) != 0 ? kEchoBytes : std::vector<UCHAR>{});
    });
}

}  // namespace

TEST_P(ControlRequests, AreValidatedAndSentAsSetupPacketAndData)
{
    const ControlCase& param = GetParam();
    RunOnMachine([&] {
        VcomBench bench;
        PDEVICE_OBJECT port = bench.Plug();
        ASSERT_NE(port, nullptr);
        AnswerEchoRequests(*bench.converter);
        // The count is taken after plugging, so the checks only look at entries this request adds
        // to the control log.
        const std::size_t logged = bench.ControlLog().size();
        // The test works on a copy so it can see what the call wrote. An empty copy is passed as
        // nullptr, which is what the LengthWithoutData case relies on.
        std::vector<UCHAR> data = param.data;
        const NTSTATUS status =
            VcomControlRequest(VcomExtension(port)->LowerDeviceObject, param.requestType, param.request, param.value,
                               param.index, param.length, data.empty() ? nullptr : data.data());
        // The class-to-other case leaves status unset, so whatever the device answers is accepted.
        if (param.status) {
            EXPECT_EQ(status, *param.status);
        }
        const auto sent = bench.Sent(RequestSelector::Control(IOCTL_ZEVUSB_CONTROL_TRANSFER));
        // An empty expected input marks a refused case: nothing may be sent, and the control log
        // must not grow.
        if (param.input.empty()) {
            EXPECT_TRUE(sent.empty()) << "refused before anything was sent";
            EXPECT_EQ(bench.ControlLog().size(), logged);
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0]->input, param.input);
            const bool toHost = (param.requestType & 0x80) != 0;
            // For IN requests the output buffer is as long as the request: 4 for the VendorIn
            // case. OUT requests get no output buffer.
            EXPECT_EQ(sent[0]->outputLength, toHost ? param.length : 0u);
            ASSERT_EQ(bench.ControlLog().size(), logged + 1) << "the request reached the device";
            const usbdevices::ControlRecord& record = bench.ControlLog().back();
            EXPECT_EQ(record.setup.bRequest, param.request);
            EXPECT_EQ(record.setup.wLength, param.length);
            // The device sees the data of an OUT request, for example 0x03, 0x01 for command 0x0B.
            // For an IN request it sees no data.
            EXPECT_EQ(record.data, toHost ? std::vector<UCHAR>{} : param.data);
        }
        // In the VendorIn case, {0,0,0,0} becomes DE AD BE EF; every other case leaves the buffer
        // as given.
        EXPECT_EQ(data, param.received.empty() ? param.data : param.received);
        bench.Unplug();
    });
}

INSTANTIATE_TEST_SUITE_P(LowerChannel, ControlRequests, ::testing::ValuesIn(kControlCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A vendor OUT port command. Its first byte becomes the logged command and the rest its
// parameters, and the firmware's enabled flag must turn on.
TEST(LowerChannel, AnEnableCommandReachesTheConvertersFirmware)
{
    RunOnMachine([] {
        VcomBench bench;
        PDEVICE_OBJECT port = bench.Plug();
        ASSERT_NE(port, nullptr);
        UCHAR enable[2] = {VCOM_CMD_PORT_ENABLE, 0x01};
        EXPECT_EQ(VcomControlRequest(VcomExtension(port)->LowerDeviceObject, 0x40, VCOM_REQ_PORT_COMMAND, 0, 0, 2,
                                     enable),
                  STATUS_SUCCESS);
        ASSERT_EQ(bench.Commands().size(), 1u);
        EXPECT_EQ(bench.Commands()[0].command, VCOM_CMD_PORT_ENABLE);
        EXPECT_EQ(bench.Commands()[0].parameters, std::vector<UCHAR>{0x01});
        EXPECT_TRUE(bench.converter->Firmware().enabled);
        bench.Unplug();
    });
}

// No bench is needed: a null lower device is refused before any allocation or send.
TEST(LowerChannel, AControlRequestWithoutALowerDeviceIsRefusedAsDeletePending)
{
    RunOnMachine([] {
        UCHAR data[2] = {0x03, 0x01};
        EXPECT_EQ(VcomControlRequest(nullptr, 0x40, VCOM_REQ_PORT_COMMAND, 0, 0, 2, data), STATUS_DELETE_PENDING);
    });
}

// No pool for the input buffer, or no request for it: nothing is sent and
// the buffer does not outlive the call (the shutdown's leak check).
TEST(LowerChannel, AControlRequestWithoutResourcesSendsNothing)
{
    RunOnMachine([] {
        VcomBench bench;
        PDEVICE_OBJECT port = bench.Plug();
        ASSERT_NE(port, nullptr);
        PDEVICE_OBJECT lower = VcomExtension(port)->LowerDeviceObject;
        UCHAR data[2] = {0x03, 0x01};
        sim::PoolFaultPlan plan;
        plan.failTag = VCOM_TAG_DRIVER;
        // Targets the very next VCOM_TAG_DRIVER allocation. For example, after 3 allocations and 0
        // failures, allocation number 4 fails.
        plan.failTagAllocationNumber = sim::PoolUsageOf(bench.machine, VCOM_TAG_DRIVER).allocations +
                                       sim::PoolUsageOf(bench.machine, VCOM_TAG_DRIVER).failures + 1;
        sim::SetPoolFaults(bench.machine, plan);
        EXPECT_EQ(VcomControlRequest(lower, 0x40, VCOM_REQ_PORT_COMMAND, 0, 0, 2, data),
                  STATUS_INSUFFICIENT_RESOURCES);
        // The pool fault was used by the first call. This second call is refused through the IRP
        // allocation instead.
        sim::IoManager::Of(bench.machine).FailIrpAllocation(1);
        EXPECT_EQ(VcomControlRequest(lower, 0x40, VCOM_REQ_PORT_COMMAND, 0, 0, 2, data),
                  STATUS_INSUFFICIENT_RESOURCES);
        // Neither refused call reached the lower driver or the converter's firmware.
        EXPECT_TRUE(bench.Sent(RequestSelector::Control(IOCTL_ZEVUSB_CONTROL_TRANSFER)).empty());
        EXPECT_TRUE(bench.Commands().empty());
        bench.Unplug();
    });
}
