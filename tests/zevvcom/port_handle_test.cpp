// The port's one handle on the bench: what its open sets up and sends, a
// second create, a create racing removal, an open that runs out of pool,
// cleanup and close with requests pending, flush in both transmit modes, and
// the read path leaving the engines to whoever holds the port lock.
#include "transmit_test_bench.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vcomtest {
namespace {

using simtest::SleepMs;

const std::vector<UCHAR> kEnable{VCOM_CMD_PORT_ENABLE, 0x01};
const std::vector<UCHAR> kDisable{VCOM_CMD_PORT_ENABLE, 0x00};
const std::vector<UCHAR> kRtsDtrOn{VCOM_CMD_MODEM_CONTROL, 0x03};

// A create sent straight to the port device, as the I/O manager sends one.
RequestOutcome SendCreate(PDEVICE_OBJECT port)
{
    return simtest::SendIrp(port, IRP_MJ_CREATE, nullptr);
}

TEST(PortHandle, EveryOpenStartsFromTheDefaultQueuesAndEnablesTheDeviceAgain)
{
    simtest::RunOnMachine([] {
        ReceiveBench bench;
        bench.Open();
        bench.Port()->RxBufferSize = 8192;
        bench.Port()->TxQueueSize = 100;
        bench.Port()->ModemControl = 0;
        bench.Close();
        bench.Open();
        EXPECT_EQ(bench.Port()->RxBufferSize, 4096u);
        EXPECT_EQ(bench.Port()->TxQueueSize, 4096u);
        EXPECT_EQ(bench.Port()->RxRing.Size, 4096u);
        EXPECT_EQ(bench.Port()->ModemControl, VCOM_MCR_RTS | VCOM_MCR_DTR);
        EXPECT_EQ(bench.CommandBytes(),
                  (std::vector<std::vector<UCHAR>>{kEnable, kRtsDtrOn, kDisable, kEnable, kRtsDtrOn}));
    });
}

TEST(PortHandle, ASecondCreateIsRefusedAndTheFirstHandleKeepsWorking)
{
    simtest::RunOnMachine([] {
        ReceiveBench bench;
        bench.Open();
        EXPECT_EQ(SendCreate(bench.port).status, STATUS_ACCESS_DENIED);
        EXPECT_EQ(bench.Port()->OpenCount, 1);
        bench.Deliver({7, 8, 9});
        ASSERT_TRUE(bench.RingHolds(3));
        EXPECT_EQ(bench.Drain(), (std::vector<UCHAR>{7, 8, 9}));
    });
}

// Removal has begun waiting for the open handle: a create arriving now must
// not become a second handle that removal does not wait for.
TEST(PortHandle, ACreateWhileRemovalWaitsIsRefusedAsDeletePending)
{
    simtest::RunOnMachine([] {
        ReceiveBench bench;
        bench.Open();
        bool removed = false;
        bench.machine.CreateThread("remove", [&] {
            EXPECT_EQ(bench.pnp.RemoveDevice(bench.pdo), STATUS_SUCCESS);
            removed = true;
        });
        ASSERT_TRUE(simtest::WaitUntil([&] { return bench.Port()->Removed != FALSE; }, 100));
        EXPECT_EQ(SendCreate(bench.port).status, STATUS_DELETE_PENDING);
        EXPECT_FALSE(removed);
        bench.Close();
        EXPECT_TRUE(simtest::WaitUntil([&] { return removed; }, 100));
        bench.pdo = nullptr;
    });
}

// Each allocation the open makes fails in turn: the open fails with
// STATUS_INSUFFICIENT_RESOURCES and gives back what it took (the pool, the
// pipes it bound and the remove lock, which removal would otherwise wait
// for at the unplug), so that the next open succeeds.
TEST(PortHandle, AnOpenWithoutPoolFailsAndLeavesNothingBehind)
{
    for (ULONG tag : {VCOM_TAG_OPEN, VCOM_TAG_RING}) {
        SCOPED_TRACE(sim::PoolTagName(tag));
        const int failed = simtest::FailEachAllocationOf(tag, [] {
            ReceiveBench bench;
            if (bench.port == nullptr) {
                return;  // AddDevice's own transmit ring failed
            }
            PFILE_OBJECT file = nullptr;
            const std::u16string path = sim::ToU16String(bench.Port()->InterfaceName);
            const NTSTATUS first = sim::OpenFileObject(path, {}, &file);
            if (first == STATUS_SUCCESS) {
                bench.file = file;
                bench.opened = true;
                return;
            }
            EXPECT_EQ(first, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(bench.Port()->OpenCount, 0);
            EXPECT_EQ(bench.Port()->RxTransferBuffer, nullptr);
            EXPECT_EQ(bench.Port()->RxRing.Data, nullptr);
            bench.Open();
        });
        EXPECT_GE(failed, 1);
    }
}

TEST(PortHandle, CleanupCancelsAWaitingReadAndReleasesAPendingWaitWithAnEmptyMask)
{
    simtest::RunOnMachine([] {
        ReceiveBench bench;
        bench.Open();
        bench.SetTimeouts(Untimed());
        PortRead read(bench.port, 10);
        ASSERT_EQ(bench.SetWaitMask(SERIAL_EV_RXFLAG).status, STATUS_SUCCESS);
        auto wait = bench.WaitOnMask();
        SleepMs(5);
        ASSERT_FALSE(read.Completed() || wait->Completed());
        EXPECT_EQ(sim::CleanupFileObject(bench.file), STATUS_SUCCESS);
        EXPECT_EQ(read.Wait().status, STATUS_CANCELLED);
        const RequestOutcome released = wait->Wait();
        EXPECT_EQ(released.status, STATUS_SUCCESS);
        EXPECT_EQ(wait->OutputUlong(), 0u);
        EXPECT_TRUE(bench.Port()->TxStopped) << "the transmitter stays stopped until the next open";
        EXPECT_EQ(sim::CloseFileObject(bench.file), STATUS_SUCCESS);
        bench.opened = false;
    });
}

TEST(PortHandle, CloseReturnsWhileTheDeviceTakesNoData)
{
    for (const Values& mode : {Values{}, BufferedMode()}) {
        SCOPED_TRACE(mode.empty() ? "direct" : "buffered");
        WithTransmitPort(
            [](TransmitBench& bench) {
                bench.RefuseData();
                auto write = bench.Write(simtest::Bytes(6000));
                SleepMs(20);
                bench.Close();
                EXPECT_TRUE(write->Completed());
                EXPECT_FALSE(bench.converter->Firmware().enabled);
            },
            mode);
    }
}

struct FlushCase {
    const char* name;
    Values mode;
    bool deviceTakesData;
    LONGLONG expectedMs;
};

// Flush waits for the transmit side, for 30 seconds at most, and succeeds
// either way. The buffered mode looks at its ring every 10 ms and gives up at
// the first look past the 30 seconds.
TEST(PortHandle, FlushWaitsForTheTransmitterAtMostThirtySeconds)
{
    const FlushCase cases[] = {
        {"direct, nothing to send", {}, true, 0},
        {"buffered, nothing to send", BufferedMode(), true, 0},
        {"direct, device takes nothing", {}, false, 30'000},
        {"buffered, device takes nothing", BufferedMode(), false, 30'010},
    };
    for (const FlushCase& c : cases) {
        SCOPED_TRACE(c.name);
        WithTransmitPort(
            [&](TransmitBench& bench) {
                std::unique_ptr<PortWrite> write;
                if (!c.deviceTakesData) {
                    bench.RefuseData();
                    // More than one transfer takes: bytes stay in the
                    // buffered mode's ring behind the transfer held below.
                    write = bench.Write(simtest::Bytes(6000));
                    SleepMs(5);
                }
                const LONGLONG start = simtest::NowMs();
                simtest::ClientIrp flush(bench.port, IRP_MJ_FLUSH_BUFFERS, bench.file, simtest::IrpBuffers{});
                const RequestOutcome outcome = flush.Finish();
                EXPECT_EQ(outcome.status, STATUS_SUCCESS);
                EXPECT_EQ(outcome.information, 0u);
                EXPECT_EQ(flush.priorityBoost, IO_SERIAL_INCREMENT);
                EXPECT_EQ(simtest::NowMs() - start, c.expectedMs);
                bench.Close();  // ends the held write before it goes
            },
            c.mode);
    }
}

// A stop holds the port lock while it waits for the receive chain to end; a
// read arriving then must not start a chain of its own beside the old one.
TEST(PortHandle, AReadWhileTheEnginesAreBeingStoppedLeavesTheReceiveEngineAlone)
{
    WithOpenPort([](ReceiveBench& bench) {
        VcomLockPort(bench.port);
        ASSERT_EQ(VcomStopReceive(bench.port), STATUS_SUCCESS);
        const std::size_t submits = bench.BulkInSubmits();
        EXPECT_EQ(PortRead(bench.port, 10).Finish().status, STATUS_SUCCESS);
        SleepMs(20);
        EXPECT_TRUE(bench.Port()->RxStopped);
        EXPECT_EQ(bench.BulkInSubmits(), submits);
        VcomUnlockPort(bench.port);
        // Once the lock is free the read path restarts a stopped engine.
        EXPECT_EQ(PortRead(bench.port, 10).Finish().status, STATUS_SUCCESS);
        EXPECT_FALSE(bench.Port()->RxStopped);
        bench.Deliver({1, 2});
        ASSERT_TRUE(bench.RingHolds(2));
    });
}

// The open fits the transfer sizes to the pipes' packets (64 bytes here).
TEST(PortHandle, OpenFitsTransferSizesToThePacketSize)
{
    struct SizeCase {
        Values values;
        ULONG rxReqSize;
        ULONG txKickThreshold;
    };
    const SizeCase cases[] = {
        {{}, 64, 64},
        {{sim::InstallValue::Dword(u"RxReqSize", 100), sim::InstallValue::Dword(u"TxKickThreshold", 100)}, 128, 128},
        {{sim::InstallValue::Dword(u"RxReqSize", 4096), sim::InstallValue::Dword(u"TxKickThreshold", 2048)}, 4096,
         2048},
    };
    for (const SizeCase& c : cases) {
        WithOpenPort(
            [&](ReceiveBench& bench) {
                EXPECT_EQ(bench.Port()->RxReqSize, c.rxReqSize);
                EXPECT_EQ(bench.Port()->TxKickThreshold, c.txKickThreshold);
                EXPECT_EQ(bench.Port()->RxMaxPacketSize, 64u);
                EXPECT_EQ(bench.Port()->TxMaxPacketSize, 64u);
            },
            c.values);
    }
}

// EndPointCaps 1 on a converter with two pipes: the open goes on without the
// status pipe, and the port reports the input lines on from then on.
TEST(PortHandle, AStatusPipeThatIsNotThereIsGivenUpForTheDevicesLife)
{
    simtest::RunOnMachine([] {
        ReceiveBench bench;
        bench.Unplug();
        usbdevices::ConverterOptions twoPipes;
        twoPipes.statusEndpoint = false;
        bench.port = bench.Plug({sim::InstallValue::Dword(u"EndPointCaps", 1)}, twoPipes);
        bench.Open();
        EXPECT_EQ(bench.Port()->CtlPollPeriod, -1);
        EXPECT_EQ(bench.Port()->ModemStatus, SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_DCD);
        bench.Close();
        bench.Open();
        EXPECT_EQ(bench.Port()->CtlPollPeriod, -1);
    });
}

}  // namespace
}  // namespace vcomtest
