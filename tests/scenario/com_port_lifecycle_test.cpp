// The COM port through its life, as a terminal program sees it: "\\.\COM5"
// opened with CreateFile on a converter with a loopback plug, bytes echoed
// through the whole stack, and the port surviving the Plug and Play manager's
// stops, queries, removals and an unplug with the handle open.
#include "scenario_bench.h"

#include "sim/object_names.h"
#include "sim/power_manager.h"
#include "sim/registry.h"
#include "win32/devices.h"

using namespace simtest;
using namespace scenario;

namespace {

NTSTATUS SendPnp(ConverterMachine& bench, UCHAR minor)
{
    return bench.pnp.SendRequest(bench.pdo, minor, {});
}

TEST(ComPortLifecycle, OneHandleAtATimeEchoesAndAReopenWorksAgain)
{
    RunOnMachine([] {
        ConverterMachine bench;
        ASSERT_TRUE(bench.Started());
        HANDLE port = ConverterMachine::OpenPort();
        ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
        EXPECT_EQ(ConverterMachine::OpenPort(), win32::INVALID_HANDLE_VALUE);
        EXPECT_EQ(win32::GetLastError(), win32::ERROR_ACCESS_DENIED);
        EXPECT_TRUE(Echoes(port, 300)) << "the refused open left the first handle alone";
        EXPECT_TRUE(win32::CloseHandle(port));

        port = ConverterMachine::OpenPort();
        ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
        EXPECT_TRUE(Echoes(port, 300));
        EXPECT_TRUE(win32::CloseHandle(port));
        EXPECT_FALSE(bench.converter->Firmware().enabled) << "the close disables the device's serial port";
        bench.host.Unplug(1);
        bench.pnp.WaitIdle();
        EXPECT_TRUE(ConverterMachine::PortNamesGone());
    });
}

TEST(ComPortLifecycle, RemovalWaitsUntilTheApplicationClosesThePort)
{
    RunOnMachine([] {
        ConverterMachine bench;
        HANDLE port = ConverterMachine::OpenPort();
        ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
        bool removed = false;
        bench.machine.CreateThread("remove", [&] {
            EXPECT_EQ(bench.pnp.RemoveDevice(bench.pdo), STATUS_SUCCESS);
            removed = true;
        });
        SleepMs(500);
        EXPECT_FALSE(removed) << "the removal went on with the handle open";
        EXPECT_TRUE(win32::CloseHandle(port));
        EXPECT_TRUE(WaitUntil([&] { return removed; }, 1000));
        EXPECT_TRUE(ConverterMachine::PortNamesGone());
    });
}

TEST(ComPortLifecycle, UnpluggedWithThePortOpenTransfersFailAndTheCloseLetsTheStackGo)
{
    RunOnMachine([] {
        ConverterMachine bench;
        HANDLE port = ConverterMachine::OpenPort();
        ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
        ASSERT_TRUE(Echoes(port, 64));
        bench.host.Unplug(1);
        bench.host.WaitForPortChanges();
        EXPECT_FALSE(WriteAll(port, {1, 2, 3}));
        EXPECT_EQ(win32::GetLastError(), win32::RtlNtStatusToDosError(STATUS_DELETE_PENDING));
        EXPECT_TRUE(ReadAvailable(port, 1, 10).empty());
        EXPECT_EQ(win32::GetLastError(), win32::RtlNtStatusToDosError(STATUS_DELETE_PENDING));
        EXPECT_TRUE(win32::CloseHandle(port));
        bench.pnp.WaitIdle();
        EXPECT_EQ(bench.host.PortPdo(1), nullptr);
        EXPECT_TRUE(ConverterMachine::PortNamesGone());
    });
}

// While a stop is considered the device below refuses new transfers: bytes
// arriving then end the port's receive read, and the read after it is
// refused, which ends the receive chain. The cancel must start it again.
TEST(ComPortLifecycle, DataFlowsAgainAfterAQueryStopIsCancelled)
{
    RunOnMachine([] {
        ConverterMachine bench;
        HANDLE port = ConverterMachine::OpenPort();
        ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
        ASSERT_TRUE(Echoes(port, 100));
        EXPECT_EQ(SendPnp(bench, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
        bench.converter->QueueRawIn(usbdevices::ConverterDevice::kReceiveEndpoint, {1, 2, 3});
        SleepMs(50);
        EXPECT_EQ(SendPnp(bench, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(ReadAvailable(port, 3), (std::vector<UCHAR>{1, 2, 3}));
        EXPECT_TRUE(Echoes(port, 500));
        EXPECT_TRUE(win32::CloseHandle(port));
        bench.UnplugAndExpectNamesGone();
    });
}

// A stop and a start with the handle open: the device below makes its pipes
// anew, and the port binds them again under the same handle.
TEST(ComPortLifecycle, DataFlowsAgainAfterAStopAndStartWithThePortOpen)
{
    RunOnMachine([] {
        ConverterMachine bench;
        HANDLE port = ConverterMachine::OpenPort();
        ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
        ASSERT_TRUE(Echoes(port, 100));
        ASSERT_EQ(bench.pnp.RebalanceDevice(bench.pdo), STATUS_SUCCESS);
        EXPECT_TRUE(Echoes(port, 500));
        EXPECT_TRUE(win32::CloseHandle(port));
        bench.UnplugAndExpectNamesGone();
    });
}

// zevusbdv waits at a query-remove until nothing is in flight. A quiet
// device never answers the port's receive read, and one that takes no data
// holds a write below: the port stops its engines before passing the query
// on, and starts them again at the cancel.
TEST(ComPortLifecycle, QueryRemoveWithThePortOpenReturnsAndTheCancelStartsTheEnginesAgain)
{
    for (bool writeHeld : {false, true}) {
        SCOPED_TRACE(writeHeld ? "a write held below" : "a quiet device");
        RunOnMachine([writeHeld] {
            ConverterMachine bench;
            HANDLE port = ConverterMachine::OpenPort(ConverterMachine::kComPath, true);
            ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
            ASSERT_TRUE(Echoes(port, 100));
            std::vector<UCHAR> held(200, 0x5A);
            win32::OVERLAPPED overlapped{};
            overlapped.hEvent = win32::CreateEvent(nullptr, TRUE, FALSE, nullptr);
            if (writeHeld) {
                bench.converter->FailEndpoint(usbdevices::ConverterDevice::kTransmitEndpoint, usbsim::Handshake::Nak);
                EXPECT_FALSE(win32::WriteFile(port, held.data(), 200, nullptr, &overlapped));
                EXPECT_EQ(win32::GetLastError(), win32::ERROR_IO_PENDING);
                SleepMs(20);
            }
            EXPECT_EQ(SendPnp(bench, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
            if (writeHeld) {
                win32::DWORD moved = 0;
                EXPECT_FALSE(win32::GetOverlappedResult(port, &overlapped, &moved, TRUE)) << "the stop ends it";
                bench.converter->ClearFault(usbdevices::ConverterDevice::kTransmitEndpoint);
            }
            EXPECT_EQ(SendPnp(bench, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
            EXPECT_TRUE(Echoes(port, 500));
            win32::CloseHandle(overlapped.hEvent);
            EXPECT_TRUE(win32::CloseHandle(port));
            bench.UnplugAndExpectNamesGone();
        });
    }
}

// The machine sleeps and wakes at a seeded moment while the application
// writes through a converter whose line takes its time at 115200 baud: the
// write ends whatever it managed, and after the wake the port, enabled and
// set up again by the driver, echoes a fresh stream under the same handle.
TEST(ComPortLifecycle, SleepAndWakeInTheMiddleOfATransferAndThePortGoesOn)
{
    ForEachSeed(6, [](std::uint64_t seed) {
        usbdevices::ConverterOptions paced;
        paced.paced = true;
        ConverterMachine bench({}, paced);
        sim::PowerManager& power = sim::PowerManager::Of(bench.machine);
        HANDLE port = ConverterMachine::OpenPort();
        ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
        sim::Rng rng(seed);
        const LONGLONG sleepAtMs = static_cast<LONGLONG>(1 + rng.Below(200));
        KEVENT awake;
        KeInitializeEvent(&awake, NotificationEvent, FALSE);
        NTSTATUS slept = STATUS_PENDING;
        NTSTATUS woke = STATUS_PENDING;
        bench.machine.CreateThread("power", [&] {
            SleepMs(sleepAtMs);
            slept = power.Sleep(PowerSystemSleeping3);
            SleepMs(20);
            woke = power.Wake();
            KeSetEvent(&awake, 0, FALSE);
        });
        WriteAll(port, std::vector<UCHAR>(3000, 0x55));
        KeWaitForSingleObject(&awake, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(slept, STATUS_SUCCESS);
        EXPECT_EQ(woke, STATUS_SUCCESS);
        EXPECT_TRUE(bench.converter->Firmware().enabled);
        EXPECT_EQ(bench.converter->Firmware().modemControl, 0x03) << "RTS and DTR on";
        // What came back of the first stream before and after the sleep.
        const std::vector<UCHAR> first = ReadAvailable(port, 3000, 500);
        EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](UCHAR byte) { return byte == 0x55; }));
        EXPECT_TRUE(Echoes(port, 500));
        EXPECT_TRUE(win32::CloseHandle(port));
        bench.UnplugAndExpectNamesGone();
    });
}

}  // namespace
