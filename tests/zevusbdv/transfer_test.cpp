// Reads and writes on pipes: segments of the pipe's segment size on bulk and
// interrupt pipes, the transfer ending at a short segment, empty transfers,
// the error path that resets the pipe before the request completes, and
// isochronous transfers in one URB of packets.
#include "udv_test_bench.h"

#include "win32/windows.h"

using namespace simtest;
using namespace udvtest;

namespace {

// Endpoint addresses of the serial configuration's pipe 0 (bulk IN) and pipe 1 (bulk OUT).
constexpr UCHAR BULK_IN = 0x81;
constexpr UCHAR BULK_OUT = 0x01;

// A read or write sent the way a kernel client sends one: with an MDL over
// its buffer, waited for later.
struct PipeRequest : RequestBuffer, ClientIrp {
    // `byteOffset` reaches the driver in the stack location (an isochronous
    // transfer reads a frame offset from it).
    PipeRequest(PDEVICE_OBJECT target, UCHAR major, PFILE_OBJECT file, std::vector<UCHAR> data,
                LONGLONG byteOffset = 0)
        : RequestBuffer{std::move(data)},
          ClientIrp(target, major, file, MdlOver(buffer),
                    [major, length = static_cast<ULONG>(buffer.size()), byteOffset](PIRP, PIO_STACK_LOCATION next) {
                        // `length` was taken from `buffer` after it was built, because
                        // RequestBuffer is the first base and is constructed before ClientIrp.
                        // Swapping the bases would read an unconstructed vector.
                        if (major == IRP_MJ_READ) {
                            next->Parameters.Read.Length = length;
                            next->Parameters.Read.ByteOffset.QuadPart = byteOffset;
                        } else {
                            next->Parameters.Write.Length = length;
                            next->Parameters.Write.ByteOffset.QuadPart = byteOffset;
                        }
                    })
    {
    }
};

// A started serial device with its bulk IN (64-byte segments) and bulk OUT
// (4096-byte segments) pipes open.
struct TransferBench {
    UdvBench bench;
    std::shared_ptr<usbdevices::ConfigurableDevice> device = MakeDevice(SerialConfiguration());
    PFILE_OBJECT in = nullptr;
    PFILE_OBJECT out = nullptr;
    // Pool blocks in use once the device is started and both pipes are open. ExpectIdle compares
    // against this, so allocations made for the files are not counted as leaks.
    ULONG idlePool = 0;

    TransferBench()
    {
        bench.Plug(device);
        in = bench.OpenPipe(u"\\PIPE00");
        out = bench.OpenPipe(u"\\PIPE01");
        idlePool = bench.LivePoolBlocks();
    }

    std::unique_ptr<PipeRequest> Read(ULONG length)
    {
        // The request is sent while it is constructed, with a zeroed buffer of `length` bytes, and
        // the caller waits on it later.
        return std::make_unique<PipeRequest>(Top(bench.pdo), IRP_MJ_READ, in, std::vector<UCHAR>(length));
    }
    std::unique_ptr<PipeRequest> Write(std::vector<UCHAR> data)
    {
        return std::make_unique<PipeRequest>(Top(bench.pdo), IRP_MJ_WRITE, out, std::move(data));
    }

    // Every transfer has released its reference, its memory and its MDLs.
    // The driver releases a request's reference only after completing it, so
    // a waiter can wake a moment before the count drops.
    void ExpectIdle()
    {
        EXPECT_TRUE(WaitUntil([&] { return bench.Extension()->OutstandingIo == 1; }, 10));
        EXPECT_EQ(bench.LivePoolBlocks(), idlePool);
    }

    // The files are closed before the unplug. A test that has already closed them cannot call
    // this.
    void Finish()
    {
        bench.Close(in);
        bench.Close(out);
        bench.host.Unplug(1);
    }
};

}  // namespace

TEST(Transfer, ReadEndsAtTheShortSegmentWithEverythingTheDeviceSent)
{
    RunOnMachine([] {
        TransferBench t;
        EXPECT_EQ(t.bench.Pipe(0)->SegmentSize, 64u);
        // 100 bytes on 64-byte segments: the first segment is full and the second gets 36 and is
        // short, so the read ends with 100 of the 4096 bytes requested.
        t.device->QueueIn(BULK_IN, Bytes(100));
        auto read = t.Read(4096);
        const RequestOutcome outcome = read->Wait();
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.information, 100u);
        EXPECT_EQ(std::vector<UCHAR>(read->buffer.begin(), read->buffer.begin() + 100), Bytes(100));
        EXPECT_EQ(read->buffer[100], 0) << "nothing written past the bytes moved";
        // The request is released before the idle check, which compares against the pool in use
        // before the request existed.
        read.reset();
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(Transfer, ReadOfWholeSegmentsStaysPendingUntilTheDeviceSendsMore)
{
    RunOnMachine([] {
        TransferBench t;
        // Exactly two full segments: neither is short, so the read asks for a third. That third
        // segment waits until the zero-length packet below ends it with nothing added.
        t.device->QueueIn(BULK_IN, Bytes(128));
        auto read = t.Read(4096);
        SleepMs(50);
        EXPECT_FALSE(read->Completed()) << "the third segment is waiting in the USB stack";
        EXPECT_EQ(t.device->PendingInBytes(BULK_IN), 0u);
        t.device->QueueIn(BULK_IN, {});  // a zero-length packet ends it
        const RequestOutcome outcome = read->Wait();
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.information, 128u);
        EXPECT_EQ(std::vector<UCHAR>(read->buffer.begin(), read->buffer.begin() + 128), Bytes(128));
        read.reset();
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(Transfer, WriteIsCutIntoSegmentsOfTheSegmentSize)
{
    RunOnMachine([] {
        TransferBench t;
        EXPECT_EQ(t.bench.Pipe(1)->SegmentSize, 4096u);
        // 10000 bytes on 4096-byte segments go as 4096, 4096 and 1808. In 64-byte packets that is
        // 64, 64 and 29 packets.
        auto write = t.Write(Bytes(10000));
        const RequestOutcome outcome = write->Wait();
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.information, 10000u);
        EXPECT_EQ(t.device->OutData(BULK_OUT), Bytes(10000));
        // 4096 and 4096 are whole packets; 1808 ends in a short one (16 bytes).
        const auto packets = t.device->OutPackets(BULK_OUT);
        ASSERT_EQ(packets.size(), 64u + 64u + 29u);
        EXPECT_EQ(packets.back().size(), 1808u % 64u);
        write.reset();
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(Transfer, EmptyWriteSendsOneZeroLengthPacket)
{
    RunOnMachine([] {
        TransferBench t;
        // An empty write still sends one segment, which reaches the device as a single zero-length
        // packet.
        auto write = t.Write({});
        const RequestOutcome outcome = write->Wait();
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.information, 0u);
        const auto packets = t.device->OutPackets(BULK_OUT);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_TRUE(packets[0].empty());
        write.reset();
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(Transfer, EmptyReadSucceedsAtOnceWithoutTouchingTheDevice)
{
    RunOnMachine([] {
        TransferBench t;
        t.device->QueueIn(BULK_IN, Bytes(10));
        // A zero-length read is completed before any URB is built, so the 10 queued bytes stay
        // with the device.
        auto read = t.Read(0);
        ASSERT_TRUE(read->Completed()) << "completed in the caller's call";
        const RequestOutcome outcome = read->Wait();
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.information, 0u);
        EXPECT_EQ(t.device->PendingInBytes(BULK_IN), 10u) << "nothing read";
        read.reset();
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(Transfer, StalledSegmentResetsThePipeAndCompletesWithTheStallStatus)
{
    RunOnMachine([] {
        TransferBench t;
        // The halted endpoint fails the first segment. The driver resets the pipe before
        // completing the read, and the read reports the failure with no bytes.
        t.device->StallEndpoint(BULK_IN);
        auto read = t.Read(4096);
        const RequestOutcome outcome = read->Wait();
        EXPECT_EQ(outcome.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(outcome.information, 0u);
        read.reset();
        t.ExpectIdle();

        // The reset cleared the halt: the pipe moves data again.
        t.device->QueueIn(BULK_IN, Bytes(5));
        auto again = t.Read(64);
        EXPECT_EQ(again->Wait().information, 5u);
        again.reset();
        t.Finish();
    });
}

TEST(Transfer, CancelledReadCountsTheFullSegmentBeforeIt)
{
    RunOnMachine([] {
        TransferBench t;
        t.device->QueueIn(BULK_IN, Bytes(64));
        // 64 bytes fill the first segment without ending the read. The cancel then hits the
        // second, pending segment, and the 64 bytes already moved are reported with the cancelled
        // status.
        auto read = t.Read(4096);
        SleepMs(10);
        EXPECT_FALSE(read->Completed());
        IoCancelIrp(read->irp);
        const RequestOutcome outcome = read->Wait();
        EXPECT_EQ(outcome.status, STATUS_CANCELLED);
        EXPECT_EQ(outcome.information, 64u);
        read.reset();
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(Transfer, ReadOnAHandleWithoutAPipeIsAnInvalidHandle)
{
    RunOnMachine([] {
        TransferBench t;
        PFILE_OBJECT device = nullptr;
        // An empty name opens the device itself, so the file carries no pipe and the read is
        // refused without touching the device.
        ASSERT_EQ(t.bench.Open(u"", &device), STATUS_SUCCESS);
        PipeRequest read(Top(t.bench.pdo), IRP_MJ_READ, device, std::vector<UCHAR>(16));
        const RequestOutcome outcome = read.Wait();
        EXPECT_EQ(outcome.status, STATUS_INVALID_HANDLE);
        EXPECT_EQ(outcome.information, 0u);
        t.bench.Close(device);
        t.Finish();
    });
}

TEST(Transfer, ReadOnAHandleOpenedBeforeARestartIsAnInvalidHandle)
{
    RunOnMachine([] {
        TransferBench t;
        // Query-stop, stop and start, in the order the PnP manager sends them. The start builds
        // new pipe records while the files in `t` still refer to the old ones.
        for (UCHAR minor : {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE}) {
            ASSERT_EQ(t.bench.pnp.SendRequest(t.bench.pdo, minor, nullptr), STATUS_SUCCESS);
        }
        ASSERT_NE(t.bench.Configuration(), nullptr);
        t.device->QueueIn(BULK_IN, Bytes(10));
        auto read = t.Read(64);
        const RequestOutcome outcome = read->Wait();
        EXPECT_EQ(outcome.status, STATUS_INVALID_HANDLE) << "the pipe record it was bound to is gone";
        EXPECT_EQ(t.device->PendingInBytes(BULK_IN), 10u);
        read.reset();
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(Transfer, ReadWhileTheDeviceIsPoweringDownIsRefused)
{
    RunOnMachine([] {
        TransferBench t;
        // Forces the state a power-down leaves, so the read is refused before any transfer. The
        // state is restored before the idle check, the closes and the unplug.
        t.bench.Extension()->IoState = UDV_IO_NOT_READY;
        auto read = t.Read(64);
        const RequestOutcome outcome = read->Wait();
        EXPECT_EQ(outcome.status, STATUS_POWER_STATE_INVALID);
        EXPECT_EQ(outcome.information, 0u);
        t.bench.Extension()->IoState = UDV_IO_READY;
        read.reset();
        t.ExpectIdle();
        t.Finish();
    });
}

TEST(Transfer, CancellationRacingWithSegmentsEndsOnceWithTheBytesMoved)
{
    for (std::uint64_t seed : CampaignSeeds()) {
        sim::Machine machine(OptionsWithSeed(seed, 0.5));
        const sim::RunResult result = machine.Run([&] {
            TransferBench t;
            t.device->QueueIn(BULK_IN, Bytes(64));
            t.device->QueueInLater(10000, BULK_IN, Bytes(64));  // 1 ms
            auto read = t.Read(4096);
            // Cancels about when the second 64 bytes arrive, so depending on the seed the cancel
            // lands before or after the second segment completes. The helper checks the outcome
            // against what the device actually sent.
            SleepMs(1);
            IoCancelIrp(read->irp);
            ExpectCancelledWithTheBytesSent(t.bench, *t.device, *read, read->buffer, seed);
            read.reset();
            t.ExpectIdle();
            t.Finish();
        });
        EXPECT_FALSE(result.stopped) << result.report.message;
    }
}

TEST(Transfer, ReadWithoutMemoryForItsRecordsIsRefusedAndLeavesNothing)
{
    // The transfer record, then its URB.
    for (std::uint64_t failed : {1u, 2u}) {
        RunOnMachine([&] {
            TransferBench t;
            t.device->QueueIn(BULK_IN, Bytes(10));
            // Allocations are counted from this point, so 1 and 2 are the read's first two driver
            // allocations; the plug and the opens are already done.
            FailDriverAllocation(t.bench.machine, failed);
            auto read = t.Read(64);
            const RequestOutcome outcome = read->Wait();
            // Exactly one allocation failed, and the read was refused before any URB reached the
            // device, so the 10 bytes are still queued.
            EXPECT_EQ(sim::PoolInjectedFailures(t.bench.machine), 1u) << failed;
            EXPECT_EQ(outcome.status, STATUS_INSUFFICIENT_RESOURCES) << failed;
            EXPECT_EQ(outcome.information, 0u) << failed;
            EXPECT_EQ(t.device->PendingInBytes(BULK_IN), 10u) << failed;
            read.reset();
            // Once the request is released no MDL is left, so a failure at either point frees
            // whatever was built before it.
            EXPECT_EQ(sim::LiveMdlCount(t.bench.machine), 0u) << failed;
            t.ExpectIdle();
            t.Finish();
        });
    }
}

TEST(Transfer, FailedSegmentWithoutMemoryForTheResetCompletesWithItsErrorAndLeavesThePipe)
{
    RunOnMachine([] {
        TransferBench t;
        t.device->StallEndpoint(BULK_IN);
        FailDriverAllocation(t.bench.machine, 3);  // after the record and the URB: the reset's work context
        auto read = t.Read(64);
        const RequestOutcome outcome = read->Wait();
        EXPECT_EQ(sim::PoolInjectedFailures(t.bench.machine), 1u);
        // The segment's own error is reported even though the reset behind it could not run.
        EXPECT_EQ(outcome.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(outcome.information, 0u);
        read.reset();
        t.ExpectIdle();
        auto again = t.Read(64);
        EXPECT_EQ(again->Wait().status, STATUS_UNSUCCESSFUL) << "the pipe was not reset, so it is still halted";
        again.reset();
        t.Finish();
    });
}

TEST(Transfer, InterruptReadMovesOneSegmentOfPacketsAtATime)
{
    RunOnMachine([] {
        TransferBench t;
        PFILE_OBJECT interrupt = t.bench.OpenPipe(u"\\PIPE02");
        EXPECT_EQ(t.bench.Pipe(2)->SegmentSize, 8u);
        // Pipe 2 is the interrupt IN endpoint 0x82 with 8-byte segments. 20 bytes go as 8, 8 and a
        // short 4, which ends the read at 20 of 64.
        t.device->QueueIn(0x82, Bytes(20));
        PipeRequest read(Top(t.bench.pdo), IRP_MJ_READ, interrupt, std::vector<UCHAR>(64));
        const RequestOutcome outcome = read.Wait();
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.information, 20u);
        EXPECT_EQ(std::vector<UCHAR>(read.buffer.begin(), read.buffer.begin() + 20), Bytes(20));
        t.bench.Close(interrupt);
        t.Finish();
    });
}

TEST(Transfer, ApplicationWritesAndReadsThroughThePipeFiles)
{
    RunOnMachine([] {
        TransferBench t;
        const std::vector<std::string> interfaces = win32::EnumerateDeviceInterfaces(GUID_DEVINTERFACE_ZEVUSB);
        ASSERT_EQ(interfaces.size(), 1u);
        t.bench.Close(t.in);
        t.bench.Close(t.out);
        // The kernel-side files are closed and cleared first, so only the two application handles
        // are open. The test then unplugs directly instead of calling Finish, which would close
        // the files again.
        t.in = t.out = nullptr;
        auto open = [&](const char* pipe) {
            return win32::CreateFile(interfaces[0] + pipe, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr,
                                     win32::OPEN_EXISTING, 0, nullptr);
        };
        HANDLE in = open("\\PIPE00");
        HANDLE out = open("\\PIPE01");
        ASSERT_NE(in, win32::INVALID_HANDLE_VALUE);
        ASSERT_NE(out, win32::INVALID_HANDLE_VALUE);

        const std::vector<UCHAR> sent = Bytes(300);
        win32::DWORD written = 0;
        // Called without an OVERLAPPED structure, so the call returns only after the write
        // completes, and the device's data can be checked at once.
        EXPECT_TRUE(win32::WriteFile(out, sent.data(), 300, &written, nullptr));
        EXPECT_EQ(written, 300u);
        EXPECT_EQ(t.device->OutData(BULK_OUT), sent);

        t.device->QueueIn(BULK_IN, Bytes(100));
        std::vector<UCHAR> received(4096);
        win32::DWORD read = 0;
        // 4096 bytes are requested and 100 are queued. The second segment is short, so the call
        // returns with 100.
        EXPECT_TRUE(win32::ReadFile(in, received.data(), 4096, &read, nullptr));
        EXPECT_EQ(read, 100u);
        received.resize(read);
        EXPECT_EQ(received, Bytes(100));

        EXPECT_TRUE(win32::CloseHandle(in));
        EXPECT_TRUE(win32::CloseHandle(out));
        t.ExpectIdle();
        t.bench.host.Unplug(1);
    });
}

namespace {

// Isochronous OUT 0x03 with 192-byte packets.
std::vector<UCHAR> IsochronousConfiguration()
{
    // Interface 0 with a single isochronous OUT endpoint, so that endpoint is pipe 0 and is opened
    // as PIPE00.
    return usbsim::ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).Isochronous(0x03, 192).Build();
}

// A started device with its isochronous OUT pipe open.
struct IsochronousBench {
    UdvBench bench;
    std::shared_ptr<usbdevices::ConfigurableDevice> device = MakeDevice(IsochronousConfiguration());
    PFILE_OBJECT out = nullptr;

    IsochronousBench()
    {
        bench.Plug(device);
        out = bench.OpenPipe(u"\\PIPE00");
    }

    RequestOutcome Write(std::vector<UCHAR> data, LONGLONG byteOffset = 0)
    {
        // Builds, sends and waits for one write. The request and its buffer are gone when this
        // returns.
        PipeRequest write(Top(bench.pdo), IRP_MJ_WRITE, out, std::move(data), byteOffset);
        return write.Wait();
    }

    void Finish()
    {
        bench.Close(out);
        bench.host.Unplug(1);
    }
};

}  // namespace

TEST(Transfer, IsochronousWriteGoesAsOnePacketPerPacketSizeAsSoonAsPossible)
{
    RunOnMachine([] {
        IsochronousBench t;
        // Taken after the open, so the pool check below covers only the write.
        const ULONG idle = t.bench.LivePoolBlocks();
        // 1000 bytes on 192-byte packets: five full packets make 960, and the last one carries 40.
        const RequestOutcome outcome = t.Write(Bytes(1000));
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.information, 1000u);
        const auto packets = t.device->IsochronousOutPackets(0x03);
        std::vector<size_t> sizes;
        std::vector<UCHAR> data;
        for (const auto& packet : packets) {
            sizes.push_back(packet.data.size());
            data.insert(data.end(), packet.data.begin(), packet.data.end());
        }
        EXPECT_EQ(sizes, (std::vector<size_t>{192, 192, 192, 192, 192, 40}));
        EXPECT_EQ(data, Bytes(1000));
        for (size_t index = 1; index < packets.size(); ++index) {
            EXPECT_EQ(packets[index].frame, packets[0].frame + index) << "one packet per frame";
        }
        EXPECT_EQ(t.bench.Extension()->OutstandingIo, 1);
        EXPECT_EQ(t.bench.LivePoolBlocks(), idle);
        t.Finish();
    });
}

TEST(Transfer, IsochronousWriteWithoutABufferIsAnInvalidParameter)
{
    RunOnMachine([] {
        IsochronousBench t;
        const RequestOutcome outcome = t.Write({});
        EXPECT_EQ(outcome.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(outcome.information, 0u);
        EXPECT_TRUE(t.device->IsochronousOutPackets(0x03).empty());
        EXPECT_EQ(t.bench.Extension()->OutstandingIo, 1);
        t.Finish();
    });
}

TEST(Transfer, IsochronousWriteWithAFrameOffsetStartsThatManyFramesFromNowAfterAPipeReset)
{
    RunOnMachine([] {
        IsochronousBench t;
        // Clearing the capture first means only the submissions made by this write are counted
        // below.
        t.bench.host.Capture().Clear();
        const ULONG frameBefore = t.bench.host.FrameNumber();
        // High half set: the low half is a frame offset from now.
        const RequestOutcome outcome = t.Write(Bytes(384), (LONGLONG{1} << 32) | 20);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.information, 384u);
        const auto packets = t.device->IsochronousOutPackets(0x03);
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_GE(packets[0].frame, frameBefore + 20);
        EXPECT_LE(packets[0].frame, frameBefore + 21) << "the frame read at submission, plus the offset";
        const auto resets = t.bench.host.Capture().Select(usbsim::CaptureEvent::Submit, URB_FUNCTION_RESET_PIPE);
        // The write resets the pipe once before its transfer.
        EXPECT_EQ(resets.size(), 1u);
        t.Finish();
    });
}

TEST(Transfer, IsochronousWriteWhoseUrbWouldNotFitIsRefusedBeforeThePipeReset)
{
    RunOnMachine([] {
        IsochronousBench t;
        t.bench.host.Capture().Clear();
        // More packets than a URB's 16-bit Length can describe.
        const ULONG packets = 0x10000 / sizeof(USBD_ISO_PACKET_DESCRIPTOR) + 1;
        const RequestOutcome outcome = t.Write(std::vector<UCHAR>(packets * 192));
        EXPECT_EQ(outcome.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(outcome.information, 0u);
        // No reset was submitted, so the size check runs before the reset and the refusal leaves
        // the pipe untouched.
        EXPECT_TRUE(t.bench.host.Capture().Select(usbsim::CaptureEvent::Submit, URB_FUNCTION_RESET_PIPE).empty());
        EXPECT_TRUE(t.device->IsochronousOutPackets(0x03).empty());
        EXPECT_EQ(t.bench.Extension()->OutstandingIo, 1);
        t.Finish();
    });
}
