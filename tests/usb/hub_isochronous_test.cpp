// Isochronous transfers: packets placed in frames that follow virtual time,
// per-packet lengths on IN, back-to-back scheduling, and start frames that
// are refused.
#include "hub_test_bench.h"

#include <cstring>
#include <optional>

using namespace simtest;
using namespace usbtest;

namespace {

// 0x01 is an OUT endpoint and 0x82, with the direction bit set, an IN endpoint. kIsoPacket is both
// each endpoint's maximum packet size and the stride the tests lay packets at.
constexpr UCHAR kIsoOut = 0x01;
constexpr UCHAR kIsoIn = 0x82;
constexpr USHORT kIsoPacket = 192;

// The device and the Configuration the fixture selects are both built from this layout. Writes go
// through Handle(0, 0) and reads through Handle(0, 1), in the order the endpoints are added here.
std::vector<UCHAR> IsochronousConfiguration()
{
    return usbsim::ConfigurationBuilder()
        .Interface(0, 0, 0xFF, 0, 0)
        .Isochronous(kIsoOut, kIsoPacket, 1)
        .Isochronous(kIsoIn, kIsoPacket, 1)
        .Build();
}

// An isochronous URB in pool memory, as drivers allocate them.
class IsochronousUrb {
public:
    // The URB is sized by GET_ISO_URB_SIZE for one packet descriptor per offset and then zeroed,
    // so every field not set below, including each packet's Length and Status and ErrorCount,
    // starts at 0. size_ is declared between buffer_ and urb_, so it is set before the body
    // allocates.
    IsochronousUrb(USBD_PIPE_HANDLE pipe, std::vector<ULONG> offsets, ULONG length, bool in, std::optional<ULONG> startFrame)
        : buffer_(length), size_(GET_ISO_URB_SIZE(offsets.size()))
    {
        urb_ = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size_, PoolTag("UTst")));
        std::memset(urb_, 0, size_);
        _URB_ISOCH_TRANSFER& iso = urb_->UrbIsochronousTransfer;
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.Hdr.Length = static_cast<USHORT>(size_);
        iso.PipeHandle = pipe;
        // Without a start frame the URB asks for ASAP scheduling and StartFrame stays 0 until the
        // host writes back the frame it chose. With a start frame the flag is clear and that frame
        // is used.
        iso.TransferFlags = (in ? USBD_TRANSFER_DIRECTION_IN : 0) | (startFrame ? 0 : USBD_START_ISO_TRANSFER_ASAP);
        iso.StartFrame = startFrame.value_or(0);
        // TransferBuffer points into buffer_ for the object's lifetime. On IN the host writes each
        // packet at its own offset and replaces TransferBufferLength with the total received.
        iso.TransferBuffer = buffer_.data();
        iso.TransferBufferLength = length;
        iso.NumberOfPackets = static_cast<ULONG>(offsets.size());
        // Only offsets are set: the tests expect each OUT packet to run from its offset to the
        // next offset, or to the buffer's end for the last one.
        for (std::size_t index = 0; index < offsets.size(); ++index) {
            iso.IsoPacket[index].Offset = offsets[index];
        }
    }
    ~IsochronousUrb() { ExFreePool(urb_); }

    PURB Urb() const { return urb_; }
    _URB_ISOCH_TRANSFER& Iso() const { return urb_->UrbIsochronousTransfer; }
    std::vector<UCHAR>& Buffer() { return buffer_; }

private:
    std::vector<UCHAR> buffer_;
    std::size_t size_;
    PURB urb_;
};

// Gives an offset at every multiple of packet below length. Length 1000 with packet 192 gives 0,
// 192, 384, 576, 768 and 960, which is six packets. Length 0 gives none.
std::vector<ULONG> EvenOffsets(ULONG length, ULONG packet)
{
    std::vector<ULONG> offsets;
    for (ULONG offset = 0; offset < length; offset += packet) {
        offsets.push_back(offset);
    }
    return offsets;
}

// Members are built in declaration order, so bench exists before pdo is plugged into it. The
// destructor unplugs port 1 before the members are torn down.
struct IsochronousFixture {
    IsochronousFixture()
        : device(usbdevices::ConfigurableDevice::Make(usbsim::MakeDeviceDescriptor(0x0547, 0x1003),
                                                      IsochronousConfiguration())),
          pdo(bench.Plug(1, device)), configuration(pdo, IsochronousConfiguration(), 0x10000)
    {
        EXPECT_EQ(configuration.Status(), STATUS_SUCCESS);
    }
    ~IsochronousFixture() { bench.host.Unplug(1); }

    HubBench bench;
    std::shared_ptr<usbdevices::ConfigurableDevice> device;
    PDEVICE_OBJECT pdo;
    Configuration configuration;
};

}  // namespace

TEST(HubIsochronous, OutPacketsGoOnePerFrameFromTheNextFrameAndTheTransferEndsWithItsLastFrame)
{
    RunOnMachine([] {
        IsochronousFixture fixture;
        SleepMs(3);
        // The frame number just before submission. ASAP scheduling is expected to put the first
        // packet in the frame after it.
        const ULONG submitted = fixture.bench.host.FrameNumber();
        IsochronousUrb write(fixture.configuration.Handle(0, 0), EvenOffsets(1000, kIsoPacket), 1000, false, {});
        EXPECT_EQ(SubmitUrb(fixture.pdo, write.Urb()), STATUS_SUCCESS);
        EXPECT_EQ(write.Iso().StartFrame, submitted + 1);
        EXPECT_EQ(write.Iso().TransferBufferLength, 1000u);
        EXPECT_EQ(write.Iso().ErrorCount, 0u);
        // SubmitUrb returns only on completion, by which point frames submitted + 1 through
        // submitted + 6 have each carried a packet.
        EXPECT_EQ(fixture.bench.host.FrameNumber(), submitted + 1 + 6) << "completed at the end of its sixth frame";
        const auto packets = fixture.device->IsochronousOutPackets(kIsoOut);
        ASSERT_EQ(packets.size(), 6u);
        for (std::size_t index = 0; index < packets.size(); ++index) {
            EXPECT_EQ(packets[index].frame, submitted + 1 + index);
            // Five full packets and a last one of 1000 - 5 * 192 = 40 bytes.
            EXPECT_EQ(packets[index].data.size(), index < 5 ? kIsoPacket : 40u);
        }
    });
}

TEST(HubIsochronous, InPacketsReportTheLengthEachOneReceived)
{
    RunOnMachine([] {
        IsochronousFixture fixture;
        // Two payloads are queued for three frames, so the third frame finds nothing and its
        // packet completes with length 0 and success.
        fixture.device->QueueIsochronousIn(kIsoIn, std::vector<UCHAR>(10, 0x11));
        fixture.device->QueueIsochronousIn(kIsoIn, std::vector<UCHAR>(kIsoPacket, 0x22));
        IsochronousUrb read(fixture.configuration.Handle(0, 1), EvenOffsets(3 * kIsoPacket, kIsoPacket),
                            3 * kIsoPacket, true, {});
        EXPECT_EQ(SubmitUrb(fixture.pdo, read.Urb()), STATUS_SUCCESS);
        EXPECT_EQ(read.Iso().IsoPacket[0].Length, 10u);
        EXPECT_EQ(read.Iso().IsoPacket[1].Length, kIsoPacket);
        EXPECT_EQ(read.Iso().IsoPacket[2].Length, 0u) << "nothing sent in that frame";
        for (ULONG index = 0; index < 3; ++index) {
            EXPECT_EQ(read.Iso().IsoPacket[index].Status, USBD_STATUS_SUCCESS);
        }
        // The total counts only the bytes received, 10 + 192 = 202, but each payload keeps its
        // slot: the second starts at offset 192, not right after the first 10 bytes.
        EXPECT_EQ(read.Iso().TransferBufferLength, 10u + kIsoPacket);
        EXPECT_EQ(read.Buffer()[0], 0x11);
        EXPECT_EQ(read.Buffer()[kIsoPacket], 0x22);
    });
}

TEST(HubIsochronous, AsSoonAsPossibleTransfersFollowOneAnotherWithoutGaps)
{
    RunOnMachine([] {
        IsochronousFixture fixture;
        IsochronousUrb first(fixture.configuration.Handle(0, 0), EvenOffsets(4 * kIsoPacket, kIsoPacket),
                             4 * kIsoPacket, false, {});
        IsochronousUrb second(fixture.configuration.Handle(0, 0), EvenOffsets(2 * kIsoPacket, kIsoPacket),
                              2 * kIsoPacket, false, {});
        InternalRequest firstRequest(fixture.pdo);
        InternalRequest secondRequest(fixture.pdo);
        // Both URBs are sent before either is waited on. The second is therefore scheduled while
        // the first still holds its four frames, and ASAP puts it right after them.
        firstRequest.SendUrb(first.Urb());
        secondRequest.SendUrb(second.Urb());
        EXPECT_EQ(firstRequest.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(secondRequest.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(second.Iso().StartFrame, first.Iso().StartFrame + 4);
    });
}

struct StartFrameCase {
    const char* name;
    // This is added to the current frame through an unsigned cast, so -1 wraps to the frame
    // before: 100 + 0xFFFFFFFF gives 99.
    LONG offsetFromCurrent;
    NTSTATUS status;
    USBD_STATUS usbd;
};

TEST(HubIsochronous, AStartFrameInThePastOrTooFarAheadIsRefused)
{
    const StartFrameCase cases[] = {
        {"in the past", -1, STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME},
        {"more than 1024 frames ahead", 1025, STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME},
        {"a few frames ahead", 5, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        {"the current frame", 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
    };
    RunOnMachine([&cases] {
        IsochronousFixture fixture;
        SleepMs(10);
        for (const StartFrameCase& c : cases) {
            // Read afresh for each case, because accepted writes on the shared fixture move the
            // clock on.
            const ULONG start = fixture.bench.host.FrameNumber() + static_cast<ULONG>(c.offsetFromCurrent);
            IsochronousUrb write(fixture.configuration.Handle(0, 0), {0}, 8, false, start);
            EXPECT_EQ(SubmitUrb(fixture.pdo, write.Urb()), c.status) << c.name;
            EXPECT_EQ(write.Iso().Hdr.Status, c.usbd) << c.name;
            if (NT_SUCCESS(c.status)) {
                EXPECT_EQ(write.Iso().StartFrame, start) << c.name;
            }
        }
    });
}

TEST(HubIsochronous, APacketLargerThanTheEndpointsMaximumIsRefused)
{
    RunOnMachine([] {
        IsochronousFixture fixture;
        // Offsets 0 and 193 in 384 bytes make the first packet 193 bytes, one over the endpoint's
        // 192, and the second 191. That one oversized packet is enough to refuse the whole URB.
        IsochronousUrb write(fixture.configuration.Handle(0, 0), {0, kIsoPacket + 1}, 2 * kIsoPacket, false, {});
        EXPECT_EQ(SubmitUrb(fixture.pdo, write.Urb()), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(write.Iso().Hdr.Status, USBD_STATUS_INVALID_PARAMETER);
    });
}
