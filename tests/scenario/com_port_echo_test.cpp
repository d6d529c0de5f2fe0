// Data through the whole stack: every byte value goes out of "\\.\COM5" and
// comes back unchanged, through a loopback plug or from a peer on a byte
// stream, in both transmit modes.
#include "scenario_bench.h"

using namespace simtest;
using namespace scenario;

namespace {

std::vector<UCHAR> EveryByteValue()
{
    std::vector<UCHAR> bytes(256);
    for (std::size_t value = 0; value < bytes.size(); ++value) {
        bytes[value] = static_cast<UCHAR>(value);
    }
    return bytes;
}

TEST(ComPortEcho, EveryByteValuePassesUnchangedBothWays)
{
    OnEveryPort([](ConverterMachine& bench, HANDLE port) {
        const std::vector<UCHAR> bytes = EveryByteValue();
        ASSERT_TRUE(WriteAll(port, bytes));
        if (bench.stream != nullptr) {
            EXPECT_TRUE(WaitUntil([&] { return bench.stream->Available() >= bytes.size(); }));
            EXPECT_EQ(bench.stream->Take(), bytes) << "what reached the peer";
            const std::vector<UCHAR> reply(bytes.rbegin(), bytes.rend());
            bench.stream->Write(reply);
            EXPECT_EQ(ReadAvailable(port, reply.size()), reply) << "what the peer sent";
        } else {
            EXPECT_EQ(ReadAvailable(port, bytes.size()), bytes);
        }
    });
}

// The port opened for overlapped use, its reads returning with the first
// bytes to come, or after 1 s; INVALID_HANDLE_VALUE if either step fails.
HANDLE OpenPortReadingFirstBytes()
{
    HANDLE port = ConverterMachine::OpenPort(ConverterMachine::kComPath, true);
    win32::COMMTIMEOUTS firstBytes{win32::MAXDWORD, win32::MAXDWORD, 1000, 0, 0};
    if (port != win32::INVALID_HANDLE_VALUE && !win32::SetCommTimeouts(port, &firstBytes)) {
        win32::CloseHandle(port);
        return win32::INVALID_HANDLE_VALUE;
    }
    return port;
}

}  // namespace

// With receive transfers larger than the echo, the echo still comes back in
// a few frames: a short last packet ends the transfer, and one that ends in
// whole packets is ended by the converter's latency timer (4 ms), whether
// zevusbdv reads the pipe a packet per URB or the whole transfer in one.
// Without the timer the read would wait for its whole time-out.
TEST(ComPortEcho, AnEchoReturnsWithinTheConvertersLatencyWhenReceiveTransfersAreLarger)
{
    struct LargeReadCase {
        const char* name;
        ULONG segmentSize;  // of the receive endpoint 0x82
        std::size_t echoed;
        LONGLONG atLeastMs;
        LONGLONG atMostMs;
    };
    const LargeReadCase cases[] = {
        {"a short packet, one URB", 4096, 10, 0, 2},
        {"a whole packet, one URB", 4096, 64, 4, 6},
        {"a whole packet, a URB per packet", 64, 64, 4, 6},
        {"five whole packets, one URB", 4096, 320, 4, 6},
    };
    for (const LargeReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        PortSetup setup;
        setup.timingModel = true;
        setup.registry = {sim::InstallValue::Dword(u"RxReqSize", 4096),
                          sim::InstallValue::Dword(u"EP2_SegmentSize", c.segmentSize)};
        ForEachSeedOnTime(2, [&](std::uint64_t) {
            ConverterMachine bench(setup);
            HANDLE port = OpenPortReadingFirstBytes();
            ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
            SleepMs(10);  // start on a frame boundary
            PendingRequest read;
            ASSERT_TRUE(read.StartRead(port, static_cast<win32::DWORD>(c.echoed)));
            const LONGLONG start = NowMs();
            const std::vector<UCHAR> bytes = StreamBytes(0, c.echoed);
            ASSERT_TRUE(WriteAll(port, bytes));
            EXPECT_TRUE(read.Finish(port));
            const LONGLONG elapsed = NowMs() - start;
            EXPECT_GE(elapsed, c.atLeastMs);
            EXPECT_LE(elapsed, c.atMostMs);
            read.buffer.resize(read.moved);
            EXPECT_EQ(read.buffer, bytes);
            bench.CloseAndUnplug(port);
        });
    }
}

// A terminal session as `vcomsim serve` runs the port: receive transfers of
// 4 KiB in one URB, reads that return with the first bytes to come, and, by
// default, buffered transmit. Each key typed goes out and comes back through
// the plug within two frames: its write starts a transfer at once, and its
// echo is a short packet, which ends the large receive transfer.
TEST(ComPortEcho, EachKeyTypedOneAtATimeComesBackWithinTwoFrames)
{
    constexpr int kKeys = 20;
    constexpr LONGLONG kTypistPauseMs = 80;
    for (TransmitMode transmit : {TransmitMode::Buffered, TransmitMode::Direct}) {
        PortSetup setup{FarEndKind::LoopbackPlug, transmit};
        setup.timingModel = true;
        setup.registry = {sim::InstallValue::Dword(u"RxReqSize", 4096),
                          sim::InstallValue::Dword(u"EP2_SegmentSize", 4096)};
        SCOPED_TRACE(Describe(setup));
        ForEachSeedOnTime(2, [&](std::uint64_t) {
            ConverterMachine bench(setup);
            HANDLE port = OpenPortReadingFirstBytes();
            ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
            ASSERT_TRUE(win32::SetupComm(port, 16384, 4096));
            for (int key = 0; key < kKeys; ++key) {
                SCOPED_TRACE("key " + std::to_string(key));
                SleepMs(kTypistPauseMs);
                PendingRequest read;
                ASSERT_TRUE(read.StartRead(port, 4096));
                const LONGLONG typedAt = NowMs();
                const std::vector<UCHAR> typed = StreamBytes(static_cast<std::size_t>(key), 1);
                ASSERT_TRUE(WriteAll(port, typed));
                EXPECT_TRUE(read.Finish(port));
                EXPECT_LE(NowMs() - typedAt, 2);
                read.buffer.resize(read.moved);
                EXPECT_EQ(read.buffer, typed);
            }
            bench.CloseAndUnplug(port);
        });
    }
}
