// Read time-outs as an application sets them with SetCommTimeouts, each of
// the port's read modes end to end: when a read on "\\.\COM5" ends, in
// virtual milliseconds from its start, and with how many bytes, while the
// far end delivers bytes at fixed moments.
#include "scenario_bench.h"

using namespace simtest;
using namespace scenario;

namespace {

constexpr win32::DWORD kMax = 0xFFFFFFFF;

// Bytes the far end delivers `atMs` after the read was started.
struct Delivery {
    LONGLONG atMs;
    std::size_t count;
};

struct ReadCase {
    const char* name;
    win32::COMMTIMEOUTS timeouts;
    std::size_t waitingBefore;  // bytes in the port's buffer before the read starts
    win32::DWORD length;
    std::vector<Delivery> deliveries;
    win32::DWORD expectedBytes;
    LONGLONG expectedEndMs;  // after the read started
};

const ReadCase kReadCases[] = {
    {"immediate, nothing waiting", {kMax, 0, 0, 0, 0}, 0, 10, {}, 0, 0},
    {"immediate, some waiting", {kMax, 0, 0, 0, 0}, 4, 10, {}, 4, 0},
    {"any byte, nothing comes", {kMax, kMax, 200, 0, 0}, 0, 10, {}, 0, 200},
    {"any byte, three come", {kMax, kMax, 200, 0, 0}, 0, 10, {{50, 3}}, 3, 50},
    {"any byte, some waiting", {kMax, kMax, 200, 0, 0}, 4, 10, {}, 4, 0},
    {"total, length x 10 + 100", {0, 10, 100, 0, 0}, 0, 10, {{30, 4}}, 4, 200},
    {"total, filled before it expires", {0, 10, 100, 0, 0}, 0, 10, {{30, 4}, {90, 6}}, 10, 90},
    {"total, waiting bytes taken first", {0, 0, 100, 0, 0}, 4, 10, {{50, 6}}, 10, 50},
    {"interval 20, after the last delivery", {20, 0, 0, 0, 0}, 0, 10, {{50, 3}, {60, 2}}, 5,
     60 + 20},
    {"interval 20 cut short by total 150", {20, 0, 150, 0, 0}, 0, 20,
     {{50, 3}, {65, 2}, {80, 1}, {95, 1}, {110, 1}, {125, 1}, {140, 1}}, 10, 150},
    {"interval 20 before total 150", {20, 0, 150, 0, 0}, 0, 20, {{50, 3}, {65, 2}, {80, 1}}, 6, 100},
    {"untimed, only when full", {0, 0, 0, 0, 0}, 0, 10, {{100, 4}, {700, 6}}, 10, 700},
};

TEST(ComPortReadTimeouts, EachModeEndsItsReadAtItsMillisecond)
{
    for (const ReadCase& row : kReadCases) {
        for (const PortSetup& setup : EveryFarEndAndTransmitMode()) {
            SCOPED_TRACE(std::string(row.name) + ", " + Describe(setup));
            RunOnMachine([&] {
                ConverterMachine bench(setup);
                HANDLE port = ConverterMachine::OpenPort(ConverterMachine::kComPath, true);
                ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
                win32::COMMTIMEOUTS timeouts = row.timeouts;
                ASSERT_TRUE(win32::SetCommTimeouts(port, &timeouts));
                if (row.waitingBefore > 0) {
                    DeliverToPort(bench, port, StreamBytes(0, row.waitingBefore));
                    ASSERT_TRUE(WaitUntil([&] { return QueueState(port).cbInQue == row.waitingBefore; }));
                }

                const LONGLONG start = NowMs();
                bool delivered = false;
                bench.machine.CreateThread("far end", [&] {
                    for (const Delivery& delivery : row.deliveries) {
                        SleepMs(start + delivery.atMs - NowMs());
                        DeliverToPort(bench, port, StreamBytes(0, delivery.count));
                    }
                    delivered = true;
                });
                std::vector<UCHAR> buffer(row.length);
                win32::DWORD moved = 0;
                EXPECT_TRUE(TransferOnPort(port, true, buffer.data(), row.length, &moved)) << win32::GetLastError();
                EXPECT_EQ(NowMs() - start, row.expectedEndMs);
                EXPECT_EQ(moved, row.expectedBytes);
                ASSERT_TRUE(WaitUntil([&] { return delivered; }));
                bench.CloseAndUnplug(port);
            });
        }
    }
}

}  // namespace
