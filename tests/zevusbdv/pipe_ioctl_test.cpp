// The pipe-transfer requests of the control interface: buffered and direct
// reads and writes in segments, the checks made before anything goes down,
// and the lengths a direct transfer moves when the client's MDL and lengths
// disagree.
#include "udv_application.h"
#include "udv_kernel_client.h"

using namespace simtest;
using namespace udvtest;

namespace {

// USB endpoint addresses: the high bit marks an IN endpoint, so 0x81 and 0x01 are the two
// directions of endpoint 1, and 0x82 is endpoint 2 IN.
constexpr UCHAR BULK_IN = 0x81;
constexpr UCHAR BULK_OUT = 0x01;
constexpr UCHAR INTERRUPT_IN = 0x82;

// The serial interface plus an isochronous IN pipe "\PIPE03" (0x83).
std::vector<UCHAR> PipeConfiguration()
{
    // The tests open \PIPE00 for the bulk IN, \PIPE01 for the bulk OUT and \PIPE02 for the
    // interrupt IN, so the pipe names follow the order in which the endpoints are added here. The
    // 64 and 8 are the packet sizes that the segment lengths below are measured against.
    return usbsim::ConfigurationBuilder()
        .Interface(0, 0, 0xFF, 0, 0)
        .Bulk(BULK_IN, 64)
        .Bulk(BULK_OUT, 64)
        .Interrupt(INTERRUPT_IN, 8, 4)
        .Isochronous(0x83, 192)
        .Build();
}

// The lengths of the bulk or interrupt URBs `event` saw on `endpoint`.
std::vector<ULONG> SegmentLengths(UdvBench& bench, usbsim::CaptureEvent event, UCHAR endpoint)
{
    // Records come back in capture order. For Submit a record's length is what the URB asked for,
    // and for Complete it is what the URB moved, so the same read can show {64, 64} submitted but
    // {64, 36} completed.
    std::vector<ULONG> lengths;
    for (const auto& record : bench.host.Capture().Select(event, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)) {
        if (record.endpoint == endpoint) {
            lengths.push_back(record.length);
        }
    }
    return lengths;
}

// A started device with its bulk IN (64-byte segments) and bulk OUT
// (4096-byte segments) pipes open in an application.
struct PipeIoctlBench {
    // Each test builds a fresh bench inside RunOnMachine, so no capture, queued data or reference
    // count carries over from one test to the next.
    UdvBench bench;
    std::shared_ptr<usbdevices::ConfigurableDevice> device = MakeDevice(PipeConfiguration());
    HANDLE in = nullptr;
    HANDLE out = nullptr;
    ULONG idlePool = 0;

    PipeIoctlBench()
    {
        bench.Plug(device);
        in = OpenOverlapped("\\PIPE00");
        out = OpenOverlapped("\\PIPE01");
        // The pool count is sampled with both handles already open, so ExpectIdle compares against
        // the steady state of an open pipe and not against an empty pool.
        idlePool = bench.LivePoolBlocks();
        // Clearing drops the configuration and open traffic, so SegmentLengths and SegmentsSent
        // see only the transfers a test makes.
        bench.host.Capture().Clear();
    }

    // The stall and cancel tests poll this until a second segment has been submitted, which shows
    // that the first segment has completed and the next one is waiting on the bus.
    size_t SegmentsSent(UCHAR endpoint) { return SegmentLengths(bench, usbsim::CaptureEvent::Submit, endpoint).size(); }

    // Every transfer has released its reference and its memory.
    void ExpectIdle()
    {
        // One reference is the device's own base reference, as the pending-transfer test's message
        // says. Any higher count means a transfer still holds its reference.
        EXPECT_EQ(bench.Extension()->OutstandingIo, 1);
        EXPECT_EQ(bench.LivePoolBlocks(), idlePool);
    }

    void Finish()
    {
        // Both handles are closed before the unplug, so the removal is not left waiting for a last
        // close. Tests that close or replace a handle themselves skip Finish.
        win32::CloseHandle(in);
        win32::CloseHandle(out);
        bench.host.Unplug(1);
    }
};

}  // namespace

TEST(PipeIoctl, BufferedReadEndsAtTheShortSegmentWithEverythingTheDeviceSent)
{
    RunOnMachine([] {
        PipeIoctlBench t;
        // 100 bytes make one full 64-byte packet and one 36-byte short packet.
        t.device->QueueIn(BULK_IN, Bytes(100));
        // The 0xEE fill shows which bytes the driver overwrote. The read buffer is far larger than
        // the data, so only a short packet can end the read early.
        std::vector<UCHAR> received(4096, 0xEE);
        const AppOutcome outcome = Control(t.in, IOCTL_ZEVUSB_READ_PIPE, nullptr, 0, received.data(), 4096);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.bytes, 100u);
        EXPECT_EQ(std::vector<UCHAR>(received.begin(), received.begin() + 100), Bytes(100));
        // Only two segments are submitted: the 36-byte short completion of the second ends the
        // read, and no third segment is sent to fill the rest of the 4096 bytes.
        EXPECT_EQ(SegmentLengths(t.bench, usbsim::CaptureEvent::Submit, BULK_IN), (std::vector<ULONG>{64, 64}));
        EXPECT_EQ(SegmentLengths(t.bench, usbsim::CaptureEvent::Complete, BULK_IN), (std::vector<ULONG>{64, 36}));
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(PipeIoctl, BufferedWriteIsCutIntoSegmentsOfTheSegmentSize)
{
    RunOnMachine([] {
        PipeIoctlBench t;
        const std::vector<UCHAR> data = Bytes(10000);
        // 10000 bytes in 4096-byte segments is 4096 + 4096 + 1808, with the remainder in the last
        // segment.
        const AppOutcome outcome = Control(t.out, IOCTL_ZEVUSB_WRITE_PIPE, data.data(), 10000);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.bytes, 10000u);
        // OutData concatenates what the device received on the endpoint, so this checks both the
        // order of the segments and their boundaries.
        EXPECT_EQ(t.device->OutData(BULK_OUT), data);
        EXPECT_EQ(SegmentLengths(t.bench, usbsim::CaptureEvent::Submit, BULK_OUT),
                  (std::vector<ULONG>{4096, 4096, 1808}));
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(PipeIoctl, EmptyWritesSendOneZeroLengthPacket)
{
    // Each code runs on a machine of its own, so the packets counted for one code never include
    // those of the other.
    for (ULONG code : {IOCTL_ZEVUSB_WRITE_PIPE, IOCTL_ZEVUSB_WRITE_PIPE_DIRECT}) {
        RunOnMachine([code] {
            PipeIoctlBench t;
            // With no input or output buffer at all, both a buffered and a direct write must still
            // put exactly one zero-length packet on the bus rather than nothing.
            const AppOutcome outcome = Control(t.out, code);
            // The code is printed in hex on failure so it is clear which of the two loop passes
            // failed.
            EXPECT_EQ(outcome.status, STATUS_SUCCESS) << std::hex << code;
            EXPECT_EQ(outcome.bytes, 0u);
            const auto packets = t.device->OutPackets(BULK_OUT);
            ASSERT_EQ(packets.size(), 1u) << std::hex << code;
            EXPECT_TRUE(packets[0].empty());
            t.ExpectIdle();
            t.Finish();
        });
    }
}

TEST(PipeIoctl, DirectTransfersMoveSegmentsThatCrossPageBoundaries)
{
    RunOnMachine([] {
        PipeIoctlBench t;
        // Buffers starting near the end of a page, so that segments straddle pages.
        std::vector<UCHAR> pages(4 * PAGE_SIZE);
        // With 4096-byte pages and a vector at page offset 0, misalign is 3996, so start sits 100
        // bytes before a page end. At offset 4050 the subtraction wraps as size_t, the modulo
        // yields 4042, and start lands at 4050 + 4042 - 4096 = 3996 in the next page. The four
        // pages cover start plus 10000 bytes in every case.
        const size_t misalign = PAGE_SIZE - 100 - BYTE_OFFSET(pages.data());
        UCHAR* start = pages.data() + (misalign % PAGE_SIZE);

        const std::vector<UCHAR> data = Bytes(10000);
        std::copy(data.begin(), data.end(), start);
        // Both direct codes carry the client's data in the output buffer, writes included, which
        // is why the input buffer is null here.
        const AppOutcome written = Control(t.out, IOCTL_ZEVUSB_WRITE_PIPE_DIRECT, nullptr, 0, start, 10000);
        EXPECT_EQ(written.status, STATUS_SUCCESS);
        EXPECT_EQ(written.bytes, 10000u);
        EXPECT_EQ(t.device->OutData(BULK_OUT), data);

        // The pages are zeroed so that the check of start[300] below can tell bytes written by the
        // read from bytes left over from the write.
        std::fill(pages.begin(), pages.end(), 0);
        t.device->QueueIn(BULK_IN, Bytes(300));
        const AppOutcome read = Control(t.in, IOCTL_ZEVUSB_READ_PIPE_DIRECT, nullptr, 0, start, 4096);
        EXPECT_EQ(read.status, STATUS_SUCCESS);
        EXPECT_EQ(read.bytes, 300u);
        EXPECT_EQ(std::vector<UCHAR>(start, start + 300), Bytes(300));
        EXPECT_EQ(start[300], 0) << "nothing written past the bytes moved";
        // 300 bytes arrive as four full 64-byte packets and a 44-byte short one (256 + 44). The
        // short one ends the read long before the 4096-byte buffer is full.
        EXPECT_EQ(SegmentLengths(t.bench, usbsim::CaptureEvent::Complete, BULK_IN),
                  (std::vector<ULONG>{64, 64, 64, 64, 44}));
        t.ExpectIdle();
        t.Finish();
    });
}

namespace {

// A request refused before anything goes down, and the check that refuses it.
struct RefusalCase {
    // name is printed as the gtest parameter name, in failure output too.
    const char* name;
    ULONG code;
    // An empty name opens a handle that is bound to no pipe. \PIPE03 is the isochronous endpoint,
    // which the pipe-transfer codes must refuse.
    const char* pipe;  // the handle's name
    ULONG inputLength;
    ULONG outputLength;
    // When set, IoState is UDV_IO_NOT_READY for the duration of the request only.
    bool poweringDown;
    NTSTATUS status;

    friend void PrintTo(const RefusalCase& value, std::ostream* os) { *os << value.name; }
};

class PipeIoctlRefusal : public ::testing::TestWithParam<RefusalCase> {};

}  // namespace

TEST_P(PipeIoctlRefusal, IsCompletedAtOnceWithNothingSent)
{
    const RefusalCase& param = GetParam();
    RunOnMachine([&] {
        PipeIoctlBench t;
        const std::string name = param.pipe;
        // \PIPE00 and \PIPE01 reuse the bench's handles. Any other name opens a handle of its own,
        // which is closed again before ExpectIdle.
        HANDLE file = name == "\\PIPE00" ? t.in : name == "\\PIPE01" ? t.out : OpenOverlapped(name);
        // These 10 bytes would be taken by any read that reached the bus, so the PendingInBytes
        // check below proves that nothing went down, for writes too.
        t.device->QueueIn(BULK_IN, Bytes(10));
        if (param.poweringDown) {
            t.bench.Extension()->IoState = UDV_IO_NOT_READY;
        }
        std::vector<UCHAR> input(param.inputLength, 0x5A);
        std::vector<UCHAR> output(param.outputLength);
        // A zero length is passed with a null buffer rather than with the data pointer of an empty
        // vector.
        const AppOutcome outcome =
            Control(file, param.code, input.empty() ? nullptr : input.data(), param.inputLength,
                    output.empty() ? nullptr : output.data(), param.outputLength);
        // IoState is restored before the checks and the teardown, so the close and unplug in
        // Finish run on a ready device.
        t.bench.Extension()->IoState = UDV_IO_READY;
        EXPECT_EQ(outcome.status, param.status);
        EXPECT_EQ(outcome.bytes, 0u);
        EXPECT_TRUE(t.bench.host.Capture().Select(usbsim::CaptureEvent::Submit, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
                        .empty());
        EXPECT_EQ(t.device->PendingInBytes(BULK_IN), 10u);
        if (file != t.in && file != t.out) {
            win32::CloseHandle(file);
        }
        t.ExpectIdle();
        t.Finish();
    });
}

// Checks in order: a bound bulk or interrupt pipe, the power state, then the
// length of a read.
INSTANTIATE_TEST_SUITE_P(
    Checks, PipeIoctlRefusal,
    ::testing::Values(
        RefusalCase{"BufferedReadWithoutAPipe", IOCTL_ZEVUSB_READ_PIPE, "", 0, 64, false, STATUS_INVALID_HANDLE},
        RefusalCase{"BufferedWriteWithoutAPipe", IOCTL_ZEVUSB_WRITE_PIPE, "", 64, 0, false, STATUS_INVALID_HANDLE},
        RefusalCase{"DirectReadWithoutAPipe", IOCTL_ZEVUSB_READ_PIPE_DIRECT, "", 0, 64, false, STATUS_INVALID_HANDLE},
        RefusalCase{"DirectWriteWithoutAPipe", IOCTL_ZEVUSB_WRITE_PIPE_DIRECT, "", 0, 64, false,
                    STATUS_INVALID_HANDLE},
        RefusalCase{"BufferedReadOnAnIsochronousPipe", IOCTL_ZEVUSB_READ_PIPE, "\\PIPE03", 0, 64, false,
                    STATUS_INVALID_HANDLE},
        RefusalCase{"DirectReadOnAnIsochronousPipe", IOCTL_ZEVUSB_READ_PIPE_DIRECT, "\\PIPE03", 0, 64, false,
                    STATUS_INVALID_HANDLE},
        RefusalCase{"WithoutAPipeWhilePoweringDown", IOCTL_ZEVUSB_READ_PIPE, "", 0, 64, true, STATUS_INVALID_HANDLE},
        RefusalCase{"BufferedReadWhilePoweringDown", IOCTL_ZEVUSB_READ_PIPE, "\\PIPE00", 0, 64, true,
                    STATUS_POWER_STATE_INVALID},
        RefusalCase{"EmptyReadWhilePoweringDown", IOCTL_ZEVUSB_READ_PIPE, "\\PIPE00", 0, 0, true,
                    STATUS_POWER_STATE_INVALID},
        RefusalCase{"DirectWriteWhilePoweringDown", IOCTL_ZEVUSB_WRITE_PIPE_DIRECT, "\\PIPE01", 0, 64, true,
                    STATUS_POWER_STATE_INVALID},
        RefusalCase{"EmptyBufferedRead", IOCTL_ZEVUSB_READ_PIPE, "\\PIPE00", 0, 0, false, STATUS_INVALID_PARAMETER},
        RefusalCase{"EmptyDirectRead", IOCTL_ZEVUSB_READ_PIPE_DIRECT, "\\PIPE00", 0, 0, false,
                    STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Reads on the interrupt pipe must move data the same way as on bulk pipes.
TEST(PipeIoctl, ReadOnTheInterruptPipeMovesOneSegmentOfPacketsAtATime)
{
    RunOnMachine([] {
        PipeIoctlBench t;
        // The handle is not opened by the bench, so it is closed here before ExpectIdle compares
        // the reference count and pool.
        HANDLE interrupt = OpenOverlapped("\\PIPE02");
        t.device->QueueIn(INTERRUPT_IN, Bytes(20));
        std::vector<UCHAR> received(64);
        const AppOutcome outcome = Control(interrupt, IOCTL_ZEVUSB_READ_PIPE, nullptr, 0, received.data(), 64);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.bytes, 20u);
        // The interrupt pipe's packets are 8 bytes, so 20 bytes come back as 8 + 8 + 4. The 4-byte
        // short packet ends the read well below its 64-byte buffer.
        EXPECT_EQ(SegmentLengths(t.bench, usbsim::CaptureEvent::Complete, INTERRUPT_IN),
                  (std::vector<ULONG>{8, 8, 4}));
        win32::CloseHandle(interrupt);
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(PipeIoctl, APendingTransferHoldsAReferenceOfItsOwnUntilItCompletes)
{
    RunOnMachine([] {
        PipeIoctlBench t;
        std::vector<UCHAR> received(64);
        Overlapped read;
        // No data is queued yet, so the read is left pending on the bus. SleepMs gives it time to
        // get there before the reference count is read.
        StartControl(t.in, read, IOCTL_ZEVUSB_READ_PIPE, nullptr, 0, received.data(), 64);
        SleepMs(10);
        EXPECT_FALSE(read.Done());
        EXPECT_EQ(t.bench.Extension()->OutstandingIo, 2) << "the base reference and the transfer's";
        // Queuing data only now makes the pending transfer complete, with the 5 bytes and the
        // reference it took released.
        t.device->QueueIn(BULK_IN, Bytes(5));
        const AppOutcome outcome = read.Wait(t.in);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.bytes, 5u);
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(PipeIoctl, AStallAfterAFullSegmentResetsThePipeAndReportsTheBytesMovedBeforeIt)
{
    RunOnMachine([] {
        PipeIoctlBench t;
        // Exactly one full 64-byte segment is queued. It completes, and the second segment then
        // waits with no data.
        t.device->QueueIn(BULK_IN, Bytes(64));
        std::vector<UCHAR> received(4096);
        Overlapped read;
        StartControl(t.in, read, IOCTL_ZEVUSB_READ_PIPE_DIRECT, nullptr, 0, received.data(), 4096);
        ASSERT_TRUE(WaitUntil([&] { return t.SegmentsSent(BULK_IN) == 2; })) << "the second segment waits";
        t.device->StallEndpoint(BULK_IN);
        // The stall fails the waiting segment. The read reports STATUS_UNSUCCESSFUL, but its byte
        // count still includes the 64 bytes that the first segment moved.
        const AppOutcome outcome = read.Wait(t.in);
        EXPECT_EQ(outcome.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(outcome.bytes, 64u);
        EXPECT_EQ(std::vector<UCHAR>(received.begin(), received.begin() + 64), Bytes(64));
        // The reset worker completes the read, then lets go of the transfer.
        EXPECT_TRUE(WaitUntil([&] { return t.bench.Extension()->OutstandingIo == 1; })) << "after the pipe reset";
        EXPECT_EQ(t.bench.host.Capture().Select(usbsim::CaptureEvent::Submit, URB_FUNCTION_RESET_PIPE).size(), 1u);
        EXPECT_FALSE(t.device->IsHalted(BULK_IN)) << "the reset cleared the halt";
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(PipeIoctl, CancelledDirectReadCountsTheFullSegmentBeforeIt)
{
    RunOnMachine([] {
        PipeIoctlBench t;
        t.device->QueueIn(BULK_IN, Bytes(64));
        std::vector<UCHAR> received(4096);
        Overlapped read;
        StartControl(t.in, read, IOCTL_ZEVUSB_READ_PIPE_DIRECT, nullptr, 0, received.data(), 4096);
        ASSERT_TRUE(WaitUntil([&] { return t.SegmentsSent(BULK_IN) == 2; })) << "the second segment waits";
        // The cancel reaches the second segment while it waits. As after a stall, the 64 bytes of
        // the full first segment are reported and the pipe is reset once.
        EXPECT_TRUE(win32::CancelIo(t.in));
        const AppOutcome outcome = read.Wait(t.in);
        EXPECT_EQ(outcome.status, STATUS_CANCELLED);
        EXPECT_EQ(outcome.bytes, 64u);
        EXPECT_EQ(std::vector<UCHAR>(received.begin(), received.begin() + 64), Bytes(64));
        EXPECT_TRUE(WaitUntil([&] { return t.bench.Extension()->OutstandingIo == 1; })) << "after the pipe reset";
        EXPECT_EQ(t.bench.host.Capture().Select(usbsim::CaptureEvent::Submit, URB_FUNCTION_RESET_PIPE).size(), 1u);
        t.ExpectIdle();
        t.Finish();
    });
}

// A kernel client's direct transfer moves what its MDL describes, at most:
// a longer OutputBufferLength would have the driver describe memory past the
// client's buffer, and a write without an MDL has no data to send.
TEST(PipeIoctl, DirectWriteWithoutAnMdlIsAZeroLengthPacket)
{
    RunOnMachine([] {
        PipeIoctlBench t;
        PFILE_OBJECT out = nullptr;
        // The application's OUT handle is closed and nulled, and the pipe is opened as a kernel
        // file object in its place. The test therefore ends by closing the IN handle and
        // unplugging itself rather than calling Finish.
        win32::CloseHandle(t.out);
        t.out = nullptr;
        ASSERT_EQ(t.bench.Open(u"\\PIPE01", &out), STATUS_SUCCESS);
        KernelControlRequest request;
        request.code = IOCTL_ZEVUSB_WRITE_PIPE_DIRECT;
        // outputLength says 100 bytes, but no MDL is attached. The driver must go by the missing
        // MDL, send a zero-length packet and report 0 bytes.
        request.outputLength = 100;
        const RequestOutcome outcome = SendKernelControl(Top(t.bench.pdo), out, request);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.information, 0u);
        const auto packets = t.device->OutPackets(BULK_OUT);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_TRUE(packets[0].empty());
        t.bench.Close(out);
        t.ExpectIdle();
        win32::CloseHandle(t.in);
        t.bench.host.Unplug(1);
    });
}

TEST(PipeIoctl, DirectTransfersMoveNoMoreThanTheMdlDescribes)
{
    RunOnMachine([] {
        PipeIoctlBench t;
        // Both application handles are given up for kernel file objects, so that each request can
        // carry an MDL whose length disagrees with its OutputBufferLength.
        win32::CloseHandle(t.in);
        win32::CloseHandle(t.out);
        t.in = t.out = nullptr;
        PFILE_OBJECT in = t.bench.OpenPipe(u"\\PIPE00");
        PFILE_OBJECT out = t.bench.OpenPipe(u"\\PIPE01");

        std::vector<UCHAR> data = Bytes(100);
        KernelControlRequest write;
        write.code = IOCTL_ZEVUSB_WRITE_PIPE_DIRECT;
        // The MDL describes 100 bytes against an outputLength of 200, so exactly the 100 bytes the
        // MDL covers are sent and reported.
        write.outputLength = 200;
        write.mdlBuffer = data.data();
        write.mdlLength = 100;
        const RequestOutcome written = SendKernelControl(Top(t.bench.pdo), out, write);
        EXPECT_EQ(written.status, STATUS_SUCCESS);
        EXPECT_EQ(written.information, 100u);
        EXPECT_EQ(t.device->OutData(BULK_OUT), data);

        t.device->QueueIn(BULK_IN, Bytes(256));
        // The 129th byte lies outside the 128-byte MDL and is filled with 0xEE to catch a write
        // past it.
        std::vector<UCHAR> received(129, 0xEE);
        KernelControlRequest read;
        read.code = IOCTL_ZEVUSB_READ_PIPE_DIRECT;
        read.outputLength = 256;
        read.mdlBuffer = received.data();
        // 128 bytes are two full 64-byte packets. No short packet occurs, so the read must end
        // because the MDL is full, not because outputLength (256) is reached.
        read.mdlLength = 128;
        const RequestOutcome outcome = SendKernelControl(Top(t.bench.pdo), in, read);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.information, 128u);
        EXPECT_EQ(std::vector<UCHAR>(received.begin(), received.begin() + 128), Bytes(128));
        EXPECT_EQ(received[128], 0xEE) << "nothing written past the MDL";
        // The 128 bytes not read stay queued on the device, which shows that no third segment was
        // submitted.
        EXPECT_EQ(t.device->PendingInBytes(BULK_IN), 128u);

        t.bench.Close(in);
        t.bench.Close(out);
        t.ExpectIdle();
        t.bench.host.Unplug(1);
    });
}
