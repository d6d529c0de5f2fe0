// Device power requests through the port: the engines stop before the
// device leaves D0; back at D0 an open port sets the device up again (enable,
// RTS and DTR, line settings, in that order, once the drivers below have
// finished the D0) and its data moves again; a closed port sends nothing.
#include "transmit_test_bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace vcomtest {
namespace {

using simtest::SleepMs;

struct PowerRequest {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
};

void PowerRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, IO_STATUS_BLOCK* ioStatus)
{
    auto* request = static_cast<PowerRequest*>(context);
    request->status = ioStatus->Status;
    KeSetEvent(&request->done, 0, FALSE);
}

// Sends a device set-power request for `state` to the stack, as the power
// policy owner does, and waits for it; its final status.
NTSTATUS SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state)
{
    PowerRequest request;
    KeInitializeEvent(&request.done, NotificationEvent, FALSE);
    POWER_STATE power;
    power.DeviceState = state;
    const NTSTATUS sent = PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, power, PowerRequestDone, &request, nullptr);
    if (!NT_SUCCESS(sent)) {
        return sent;
    }
    KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, nullptr);
    return request.status;
}

// When the last set-power request the filter below the port saw came back
// up, in the machine's time (the converter's log keeps that time).
sim::Time LastSetPowerCompletedAt(const TransmitBench& bench)
{
    sim::Time at = 0;
    for (const simtest::ObservedRequest* request :
         bench.Sent(simtest::RequestSelector{IRP_MJ_POWER, IRP_MN_SET_POWER, std::nullopt})) {
        if (request->completed) {
            at = request->completedAt;
        }
    }
    return at + sim::Machine::Current().BootTime();
}

struct PowerUpCase {
    const char* name;
    Values values;
    std::vector<std::vector<UCHAR>> commands;
};

// With EndPointCaps 0 the device takes no line settings; with 1 they go as
// the line byte (0x07: 115200 baud, 8N1, the settings at AddDevice).
TEST(PortPower, BackAtD0AnOpenPortSetsTheDeviceUpAgainAndMovesData)
{
    const std::vector<UCHAR> enable{VCOM_CMD_PORT_ENABLE, 0x01};
    const std::vector<UCHAR> rtsDtrOn{VCOM_CMD_MODEM_CONTROL, 0x03};
    const PowerUpCase cases[] = {
        {"EndPointCaps 0", {}, {enable, rtsDtrOn}},
        {"EndPointCaps 1", WithStatusPipe(), {enable, rtsDtrOn, {VCOM_CMD_LINE_SETTINGS, 0x07}}},
    };
    for (const PowerUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        WithTransmitPort(
            [&](TransmitBench& bench) {
                ASSERT_EQ(SetDevicePower(bench.pdo, PowerDeviceD3), STATUS_SUCCESS);
                EXPECT_EQ(bench.Port()->PowerState, VcomPowerDown);
                EXPECT_TRUE(bench.Port()->RxStopped && bench.Port()->StatusStopped && bench.Port()->TxStopped);
                bench.Port()->ModemControl = 0;
                const std::size_t before = bench.Commands().size();
                ASSERT_EQ(SetDevicePower(bench.pdo, PowerDeviceD0), STATUS_SUCCESS);
                EXPECT_EQ(bench.Port()->PowerState, VcomPowerWorking);
                EXPECT_EQ(bench.CommandBytes(before), c.commands);
                ASSERT_GT(bench.Commands().size(), before);
                EXPECT_GE(bench.Commands()[before].time, LastSetPowerCompletedAt(bench))
                    << "sent before the device was at D0";

                bench.Deliver({4, 5, 6});
                ASSERT_TRUE(bench.RingHolds(3));
                EXPECT_EQ(bench.Drain(), (std::vector<UCHAR>{4, 5, 6}));
                EXPECT_EQ(bench.Write({7, 8})->Finish().information, 2u);
                EXPECT_TRUE(
                    simtest::WaitUntil([&] { return bench.farEnd->Take() == std::vector<UCHAR>{7, 8}; }, 100));
            },
            c.values);
    }
}

TEST(PortPower, ClosedPortSendsNothingAcrossD3AndD0)
{
    simtest::RunOnMachine([] {
        TransmitBench bench(WithStatusPipe());
        const std::size_t before = bench.Commands().size();
        ASSERT_EQ(SetDevicePower(bench.pdo, PowerDeviceD3), STATUS_SUCCESS);
        EXPECT_EQ(bench.Port()->PowerState, VcomPowerDown);
        ASSERT_EQ(SetDevicePower(bench.pdo, PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_EQ(bench.Port()->PowerState, VcomPowerWorking);
        EXPECT_EQ(bench.Commands().size(), before);
        // And an open after it works as ever.
        bench.Open();
        bench.Deliver({1});
        EXPECT_TRUE(bench.RingHolds(1));
    });
}

// In the buffered mode the power-down ends the transfer in flight, leaving
// a large write part-way and a write queued behind it. Only a transfer's
// completion feeds them; after D0 none is in flight, so the power-up feeds
// the current write and starts the engine itself. The ring's bytes from
// before the power-down are dropped, the rest is sent.
TEST(PortPower, BufferedWritesCaughtByAPowerDownGoOnAfterD0)
{
    WithTransmitPort(
        [](TransmitBench& bench) {
            bench.RefuseData();
            auto large = bench.Write(simtest::Bytes(10000));
            auto queued = bench.Write({0xAA, 0xBB});
            SleepMs(5);
            ASSERT_EQ(SetDevicePower(bench.pdo, PowerDeviceD3), STATUS_SUCCESS);
            ASSERT_FALSE(large->Completed());
            bench.AcceptData();
            ASSERT_EQ(SetDevicePower(bench.pdo, PowerDeviceD0), STATUS_SUCCESS);
            EXPECT_EQ(large->Wait().status, STATUS_SUCCESS);
            EXPECT_EQ(queued->Wait().status, STATUS_SUCCESS);
            std::vector<UCHAR> sent;
            EXPECT_TRUE(simtest::WaitUntil(
                [&] {
                    const std::vector<UCHAR> more = bench.farEnd->Take();
                    sent.insert(sent.end(), more.begin(), more.end());
                    return sent.size() >= 2 && sent[sent.size() - 2] == 0xAA && sent.back() == 0xBB;
                },
                200));
            const std::vector<UCHAR> all = simtest::Bytes(10000);
            ASSERT_GE(sent.size(), 2u);
            EXPECT_TRUE(std::equal(sent.begin(), sent.end() - 2, all.end() - static_cast<std::ptrdiff_t>(sent.size() - 2)))
                << "the write's tail, after the bytes the power-down dropped";
        },
        BufferedMode());
}

// An open or close holds the port lock while it starts or stops the
// engines; a device power request arriving then waits for it.
TEST(PortPower, APowerDownWaitsForAnOpenOrCloseInProgress)
{
    WithOpenPort([](ReceiveBench& bench) {
        VcomLockPort(bench.port);
        bool done = false;
        bench.machine.CreateThread("power", [&] {
            EXPECT_EQ(SetDevicePower(bench.pdo, PowerDeviceD3), STATUS_SUCCESS);
            done = true;
        });
        SleepMs(50);
        EXPECT_FALSE(done);
        EXPECT_EQ(bench.Port()->PowerState, VcomPowerWorking);
        EXPECT_FALSE(bench.Port()->RxStopped);
        VcomUnlockPort(bench.port);
        EXPECT_TRUE(simtest::WaitUntil([&] { return done; }, 100));
        EXPECT_TRUE(bench.Port()->RxStopped);
        ASSERT_EQ(SetDevicePower(bench.pdo, PowerDeviceD0), STATUS_SUCCESS);
    });
}

}  // namespace
}  // namespace vcomtest
