// Isochronous reads through the application API: one URB of packets at
// MaximumPacketSize offsets after a pipe reset, each packet's data landing
// at its own offset, and a pipe without a packet size refused before the
// reset.
#include "udv_application.h"

using namespace simtest;
using namespace udvtest;

namespace {

// Bit 0x80 of a USB endpoint address marks the IN direction.
constexpr UCHAR ISOCHRONOUS_IN = 0x83;

std::vector<UCHAR> Filled(ULONG count, UCHAR value)
{
    return std::vector<UCHAR>(count, value);
}

// Returns each packet descriptor's Offset in the record's order; the test compares this list with
// the layout it expects.
std::vector<ULONG> PacketOffsets(const usbsim::CaptureRecord& record)
{
    std::vector<ULONG> offsets;
    for (const USBD_ISO_PACKET_DESCRIPTOR& packet : record.packets) {
        offsets.push_back(packet.Offset);
    }
    return offsets;
}

// On a completion record these lengths are the bytes each packet carried.
std::vector<ULONG> PacketLengths(const usbsim::CaptureRecord& record)
{
    std::vector<ULONG> lengths;
    for (const USBD_ISO_PACKET_DESCRIPTOR& packet : record.packets) {
        lengths.push_back(packet.Length);
    }
    return lengths;
}

}  // namespace

TEST(IsochronousRead, EachPacketLandsAtItsOffsetInOneUrbAfterAPipeReset)
{
    RunOnMachine([] {
        UdvBench bench;
        // One interface with one isochronous IN endpoint of packet size 192; it is the only pipe,
        // so it is opened as PIPE00.
        auto device = MakeDevice(
            usbsim::ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).Isochronous(ISOCHRONOUS_IN, 192).Build());
        bench.Plug(device);
        HANDLE in = OpenOverlapped("\\PIPE00");
        const ULONG idlePool = bench.LivePoolBlocks();
        bench.host.Capture().Clear();
        // Three packets of 192, 100 and 192 bytes, each filled with its own value so its position
        // in the buffer can be checked.
        device->QueueIsochronousIn(ISOCHRONOUS_IN, Filled(192, 0x11));
        device->QueueIsochronousIn(ISOCHRONOUS_IN, Filled(100, 0x22));  // a short packet
        device->QueueIsochronousIn(ISOCHRONOUS_IN, Filled(192, 0x33));

        // 576 is three packets of 192; the 0xEE fill shows which bytes no packet wrote.
        std::vector<UCHAR> buffer(576, 0xEE);
        Overlapped read;
        StartRead(in, read, buffer.data(), 576);
        const AppOutcome outcome = read.Wait(in);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        // 192 + 100 + 192 = 484, the bytes carried, not the 576 of the buffer.
        EXPECT_EQ(outcome.bytes, 484u) << "the bytes the packets carried";
        EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + 192), Filled(192, 0x11));
        EXPECT_EQ(std::vector<UCHAR>(buffer.begin() + 192, buffer.begin() + 292), Filled(100, 0x22));
        // The short packet writes 192..292; its slot runs to 384, so 92 bytes keep 0xEE.
        EXPECT_EQ(std::vector<UCHAR>(buffer.begin() + 292, buffer.begin() + 384), Filled(92, 0xEE))
            << "the rest of the short packet's room is left alone";
        EXPECT_EQ(std::vector<UCHAR>(buffer.begin() + 384, buffer.end()), Filled(192, 0x33));

        const auto& records = bench.host.Capture().Records();
        // At least the reset, the submit and the completion must be recorded.
        ASSERT_GE(records.size(), 3u);
        EXPECT_EQ(records[0].function, URB_FUNCTION_RESET_PIPE) << "the pipe is reset first";
        const auto submitted = bench.host.Capture().Select(usbsim::CaptureEvent::Submit, URB_FUNCTION_ISOCH_TRANSFER);
        const auto completed =
            bench.host.Capture().Select(usbsim::CaptureEvent::Complete, URB_FUNCTION_ISOCH_TRANSFER);
        ASSERT_EQ(submitted.size(), 1u) << "one URB for the whole buffer";
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_EQ(submitted[0].length, 576u);
        // Offsets are the packet index times MaximumPacketSize: 0, 192, 384.
        EXPECT_EQ(PacketOffsets(submitted[0]), (std::vector<ULONG>{0, 192, 384}));
        EXPECT_EQ(PacketLengths(completed[0]), (std::vector<ULONG>{192, 100, 192}));

        win32::CloseHandle(in);
        EXPECT_EQ(bench.Extension()->OutstandingIo, 1);
        EXPECT_EQ(bench.LivePoolBlocks(), idlePool);
        bench.host.Unplug(1);
    });
}

// Without a packet size the buffer cannot be cut into packets.
TEST(IsochronousRead, OnAPipeWithoutPacketSizeIsRefusedBeforeThePipeReset)
{
    RunOnMachine([] {
        UdvBench bench;
        bench.Plug(MakeDevice(
            usbsim::ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).Isochronous(ISOCHRONOUS_IN, 0).Build()));
        HANDLE in = OpenOverlapped("\\PIPE00");
        bench.host.Capture().Clear();
        std::vector<UCHAR> buffer(100);
        Overlapped read;
        StartRead(in, read, buffer.data(), 100);
        const AppOutcome outcome = read.Wait(in);
        EXPECT_EQ(outcome.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(outcome.bytes, 0u);
        // The refusal happens before any URB is sent.
        EXPECT_TRUE(bench.host.Capture().Records().empty()) << "neither a reset nor a transfer";
        win32::CloseHandle(in);
        EXPECT_EQ(bench.Extension()->OutstandingIo, 1);
        bench.host.Unplug(1);
    });
}
