// A long stream through "\\.\COM5" on a line paced at 115200 baud while the
// scheduler preempts at seeded points: writes of every size (single bytes,
// a packet and either side of it, more than the transmit ring holds) from
// one thread, reads from another, and with a byte-stream peer an echo in a
// third; the bytes are checked in order at the peer and back. The
// converter's transmit FIFO fills and holds the bulk pipe.
#include "scenario_bench.h"

#include "sim/rng.h"

using namespace simtest;
using namespace scenario;

namespace {

constexpr std::size_t kTotal = 20'000;
const std::size_t kWriteSizes[] = {1, 63, 64, 65, 700, 4096, 5000};

// Reads as a terminal program does: each read waits for its first byte and
// ends 5 ms after the last one came, or when full. A byte that never comes
// leaves the machine with nothing to do: it stops with a deadlock report.
std::vector<UCHAR> ReadStream(HANDLE port, std::size_t count)
{
    win32::COMMTIMEOUTS timeouts{5, 0, 0, 0, 0};
    EXPECT_TRUE(win32::SetCommTimeouts(port, &timeouts));
    std::vector<UCHAR> received;
    while (received.size() < count) {
        std::vector<UCHAR> chunk(std::min<std::size_t>(count - received.size(), 1000));
        win32::DWORD moved = 0;
        if (!TransferOnPort(port, true, chunk.data(), static_cast<win32::DWORD>(chunk.size()), &moved)) {
            ADD_FAILURE() << "read failed: " << win32::GetLastError();
            break;
        }
        received.insert(received.end(), chunk.begin(), chunk.begin() + moved);
    }
    return received;
}

void StreamThroughThePort(const PortSetup& setup, std::uint64_t seed)
{
    ConverterMachine bench(setup);
    HANDLE port = ConverterMachine::OpenPort(ConverterMachine::kComPath, true);
    ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
    win32::DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    ASSERT_TRUE(win32::GetCommState(port, &dcb));
    dcb.BaudRate = 115200;
    ASSERT_TRUE(win32::SetCommState(port, &dcb));

    bool writesDone = false;
    bench.machine.CreateThread("writer", [&] {
        sim::Rng rng(seed);
        for (std::size_t written = 0; written < kTotal;) {
            const std::size_t size = std::min(kWriteSizes[rng.Below(std::size(kWriteSizes))], kTotal - written);
            if (!WriteAll(port, StreamBytes(written, size))) {
                ADD_FAILURE() << "write of " << size << " failed: " << win32::GetLastError();
                break;
            }
            written += size;
        }
        writesDone = true;
    });
    std::vector<UCHAR> atPeer;
    bool echoDone = bench.stream == nullptr;
    if (bench.stream != nullptr) {
        // The peer sends back what it gets, as an echo server would.
        bench.machine.CreateThread("peer", [&] {
            while (atPeer.size() < kTotal) {
                const std::vector<UCHAR> taken = bench.stream->Take();
                atPeer.insert(atPeer.end(), taken.begin(), taken.end());
                bench.stream->Write(taken);
                SleepMs(1);
            }
            echoDone = true;
        });
    }
    const std::vector<UCHAR> back = ReadStream(port, kTotal);
    EXPECT_EQ(back.size(), kTotal);
    EXPECT_TRUE(back == StreamBytes(0, back.size())) << "what came back";
    EXPECT_TRUE(WaitUntil([&] { return writesDone && echoDone; }));
    if (bench.stream != nullptr) {
        EXPECT_TRUE(atPeer == StreamBytes(0, kTotal)) << "what reached the peer";
    }
    EXPECT_EQ(bench.converter->Counters().overruns, 0u);
    bench.CloseAndUnplug(port);
}

TEST(ComPortStream, BytesComeBackWholeAndInOrderUnderPreemption)
{
    for (PortSetup setup : EveryFarEndAndTransmitMode()) {
        setup.options.paced = true;
        SCOPED_TRACE(Describe(setup));
        ForEachSeed(3, [&](std::uint64_t seed) { StreamThroughThePort(setup, seed); });
    }
}

}  // namespace
