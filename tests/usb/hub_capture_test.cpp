// The bus capture: structured records for tests, the text trace, and the
// pcap export that Wireshark's USBPcap dissector decodes without complaint.
#include "hub_test_bench.h"
#include "tshark.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using namespace simtest;
using namespace usbtest;
using usbsim::CaptureEvent;
using usbsim::CaptureRecord;
using usbsim::ControlReply;

namespace {

// A short session: configuration, a vendor request each way, bulk data out
// and in, and a port status request.
void RunSession(HubBench& bench)
{
    // Every control request gets an acknowledgement with two bytes, so the vendor OUT request
    // succeeds and the vendor IN request reads 0x12 0x34. The tests rely on this order: the bulk
    // OUT request comes before the bulk IN request, and the vendor OUT request before the vendor
    // IN request.
    auto device = MakeBulkDevice();
    device->SetControlResponder([](const USB_DEFAULT_PIPE_SETUP_PACKET&, std::span<const UCHAR>) {
        return std::optional<ControlReply>(ControlReply::Ack({0x12, 0x34}));
    });
    PDEVICE_OBJECT pdo = bench.Plug(1, device);
    Configuration configuration(pdo, BulkConfiguration());
    UCHAR command[3] = {0x01, 0x02, 0x03};
    URB vendorOut = VendorUrb(URB_FUNCTION_VENDOR_DEVICE, 0, 0x0B, 0, 0, command, sizeof(command));
    SubmitUrb(pdo, &vendorOut);
    UCHAR answer[2] = {};
    URB vendorIn = VendorUrb(URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0x0C, 1, 0, answer, 2);
    SubmitUrb(pdo, &vendorIn);
    UCHAR out[5] = {'h', 'e', 'l', 'l', 'o'};
    URB write = BulkUrb(configuration.Handle(0, kBulkOut), out, sizeof(out), 0);
    SubmitUrb(pdo, &write);
    // Data is queued on endpoint 0x81 before the read so the read has something to complete with.
    // The read's buffer is 64 bytes, and USBD_SHORT_TRANSFER_OK lets five bytes succeed.
    device->QueueIn(0x81, {'w', 'o', 'r', 'l', 'd'});
    UCHAR in[64] = {};
    URB read = BulkUrb(configuration.Handle(0, kBulkIn), in, sizeof(in), USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    SubmitUrb(pdo, &read);
    ULONG portStatus = 0;
    SendPortRequest(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus);
    bench.host.Unplug(1);
}

// Each search resumes one character past the last match, so overlapping occurrences count too.
std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

TEST(HubCapture, RecordsEverySubmissionAndCompletionWithDataAndTime)
{
    RunOnMachine([] {
        HubBench bench;
        RunSession(bench);
        // Select keeps the records of one event kind and one URB function, in the order they
        // happened.
        const auto bulkDone = bench.host.Capture().Select(CaptureEvent::Complete, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
        ASSERT_EQ(bulkDone.size(), 2u);
        EXPECT_EQ(bulkDone[0].endpoint, 0x01);
        // An OUT transfer's completion carries no data: its bytes appear only in the submission
        // record.
        EXPECT_TRUE(bulkDone[0].data.empty()) << "OUT data is recorded at submission";
        EXPECT_EQ(bulkDone[1].endpoint, 0x81);
        EXPECT_EQ(bulkDone[1].data, (std::vector<UCHAR>{'w', 'o', 'r', 'l', 'd'}));
        EXPECT_EQ(bulkDone[1].usbdStatus, USBD_STATUS_SUCCESS);
        const auto bulkSent = bench.host.Capture().Select(CaptureEvent::Submit, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
        ASSERT_EQ(bulkSent.size(), 2u);
        EXPECT_EQ(bulkSent[0].data, (std::vector<UCHAR>{'h', 'e', 'l', 'l', 'o'}));
        // A submission and its completion share a requestId, which is how the two are paired.
        EXPECT_EQ(bulkSent[0].requestId, bulkDone[0].requestId);
        // A submission records the length asked for (64), and the completion records the length
        // received (5).
        EXPECT_EQ(bulkSent[1].length, 64u);
        EXPECT_EQ(bulkDone[1].length, 5u);

        const auto vendor = bench.host.Capture().Select(CaptureEvent::Submit, URB_FUNCTION_VENDOR_DEVICE);
        ASSERT_EQ(vendor.size(), 2u);
        ASSERT_TRUE(vendor[1].setup.has_value());
        // 0xC0 is device-to-host, vendor type, device recipient, the bits taken from the IN
        // direction flag and the vendor device function.
        EXPECT_EQ(vendor[1].setup->bmRequestType, 0xC0);
        EXPECT_EQ(vendor[1].setup->bRequest, 0x0C);

        const std::string text = bench.host.Capture().Text();
        // The text trace lists data bytes in hex. 77 6f 72 6c 64 is "world".
        EXPECT_NE(text.find("complete SUBMIT_URB BULK_OR_INTERRUPT_TRANSFER ep 0x81 in len 5 USBD_STATUS_SUCCESS "
                            "STATUS_SUCCESS data 77 6f 72 6c 64"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("complete GET_PORT_STATUS STATUS_SUCCESS port status 3"), std::string::npos) << text;
    });
}

TEST(HubCapture, PcapExportStartsWithTheUsbPcapHeaderAndDecodesInWiresharkWithoutMalformedPackets)
{
    // The file goes under the test temporary directory and is removed on every path, including the
    // skip when tshark is missing.
    const std::string path = ::testing::TempDir() + "hub_capture_test.pcap";
    std::size_t records = 0;
    RunOnMachine([&] {
        HubBench bench;
        RunSession(bench);
        records = bench.host.Capture().Records().size();
        ASSERT_TRUE(bench.host.Capture().WritePcap(path));
        const std::vector<UCHAR> bytes = bench.host.Capture().PcapBytes();
        // Any file must hold more than the 24-byte pcap file header, a 16-byte record header and a
        // 27-byte USBPcap packet header.
        ASSERT_GT(bytes.size(), 24u + 16u + 27u);
        // The little-endian classic pcap magic number comes first. Byte 20 is the low byte of the
        // link type field.
        EXPECT_EQ((std::vector<UCHAR>(bytes.begin(), bytes.begin() + 4)), (std::vector<UCHAR>{0xD4, 0xC3, 0xB2, 0xA1}));
        EXPECT_EQ(bytes[20], 249) << "link type USBPcap";
        // Byte 40 is the first byte of the first packet, its USBPcap header length: 27 bytes plus
        // the control stage byte.
        EXPECT_EQ(bytes[24 + 16], 28) << "the first packet is a control setup stage: 27 bytes and the stage";
    });
    if (!HaveTshark()) {
        std::filesystem::remove(path);
        GTEST_SKIP() << "tshark is not installed";
    }
    const std::string decoded = RunCommand("tshark -r '" + path + "' -V 2>&1");
    // One line a packet: its IRP, time from the first packet, address, and
    // the request, or for a completion the frame of the request Wireshark
    // paired it with.
    const std::string summary =
        RunCommand("tshark -r '" + path + "' -T fields -E separator=';' -E occurrence=f -e usb.irp_id "
                   "-e frame.time_relative -e usb.device_address -e usb.setup.bRequest -e usb.request_in 2>/dev/null");
    // The hub's own requests carry no IRP.
    const std::string hubIrp = "0x0000000000000000;";
    // enumeration keeps, for each line whose IRP is zero, the rest of the line up to and including
    // its newline. That leaves only the hub's own enumeration requests.
    std::string enumeration;
    for (std::size_t at = summary.find(hubIrp); at != std::string::npos; at = summary.find(hubIrp, at + 1)) {
        const std::size_t end = summary.find('\n', at);
        enumeration += summary.substr(at + hubIrp.size(), end - at - hubIrp.size() + 1);
    }
    std::filesystem::remove(path);
    EXPECT_EQ(Count(decoded, "Malformed"), 0u) << decoded;
    EXPECT_EQ(Count(decoded, "Expert Info"), 0u) << decoded;
    // The comparison is at least, not equal: a record may turn into more than one packet.
    EXPECT_GE(Count(summary, "\n"), records) << summary;
    EXPECT_NE(decoded.find("DEVICE DESCRIPTOR"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("CONFIGURATION DESCRIPTOR"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("URB_BULK"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("68656c6c6f"), std::string::npos) << "the bulk OUT data\n" << decoded;
    EXPECT_NE(decoded.find("776f726c64"), std::string::npos) << "the bulk IN data\n" << decoded;
    EXPECT_NE(decoded.find("SET ADDRESS"), std::string::npos) << decoded;
    // Each request done at the end of its frame, the reset and the address
    // recovery between them.
    EXPECT_EQ(enumeration,
              "0.000000000;0;6;\n0.001000000;0;;1\n"    // GET_DESCRIPTOR(device, 64) at address 0
              "0.021000000;0;5;\n0.022000000;0;;3\n"    // SET_ADDRESS after the second reset
              "0.024000000;1;6;\n0.025000000;1;;5\n"    // the device descriptor at the new address
              "0.025000000;1;6;\n0.026000000;1;;7\n"    // the configuration descriptor's header
              "0.026000000;1;6;\n0.027000000;1;;9\n")  // the whole configuration descriptor set
        << summary;
}

TEST(HubCapture, KeepsNoRecordsUnlessAskedYetCountsTheBulkUrbsOfEachEndpoint)
{
    RunOnMachine([] {
        HubBench bench;
        // With records switched off, the per-endpoint tallies are still counted.
        bench.host.Capture().KeepRecords(false);
        RunSession(bench);
        EXPECT_TRUE(bench.host.Capture().Records().empty());
        // Tally takes the port and then the endpoint address.
        const usbsim::EndpointTally out = bench.host.Capture().Tally(1, 0x01);
        const usbsim::EndpointTally in = bench.host.Capture().Tally(1, 0x81);
        EXPECT_EQ(out.urbs, 1u);
        EXPECT_EQ(out.largestLength, 5u);
        EXPECT_EQ(in.urbs, 1u);
        // For IN transfers the largest length is the length asked for (64), not the 5 bytes
        // received.
        EXPECT_EQ(in.largestLength, 64u) << "the length asked for";
        EXPECT_EQ(bench.host.Capture().Tally(2, 0x01).urbs, 0u) << "another port";
    });
}

TEST(HubCapture, APcapWrittenRecordByRecordByAWatcherIsTheExportOfTheKeptRecords)
{
    RunOnMachine([] {
        HubBench bench;
        std::vector<UCHAR> written;
        // Watchers hear each record as it is made. The pcap header written first plus one
        // AppendPcapPackets per record must equal PcapBytes byte for byte.
        usbsim::BusCapture::AppendPcapHeader(written);
        std::size_t seen = 0;
        const auto writer = bench.host.Capture().Watch(
            [&written](const CaptureRecord& record) { usbsim::BusCapture::AppendPcapPackets(written, record); });
        const auto counter = bench.host.Capture().Watch([&seen](const CaptureRecord&) { ++seen; });
        RunSession(bench);
        // Unwatch takes the handle that Watch returned, and it removes only that watcher.
        bench.host.Capture().Unwatch(writer);
        EXPECT_EQ(written, bench.host.Capture().PcapBytes());
        EXPECT_EQ(seen, bench.host.Capture().Records().size());

        bench.host.Capture().Unwatch(counter);
        bench.host.Capture().KeepRecords(false);
        const std::size_t seenBefore = seen;
        // Plugging a device makes the hub enumerate it, so this would produce records if anything
        // still heard or kept them.
        bench.host.Plug(2, MakeBulkDevice());
        EXPECT_EQ(seen, seenBefore) << "an unwatched watcher hears nothing more";
        EXPECT_EQ(bench.host.Capture().Records().size(), seenBefore) << "records already kept stay, no new one";
        bench.host.Unplug(2);
    });
}
