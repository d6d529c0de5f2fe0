// Two parties asking for device power at once: while the power-down of one
// drains requests in flight, the other waits behind it in the power
// manager's device lane, holding the reference of the request it waits for
// (an application's power request, or a system sleep). The drain must not
// wait for that reference, or neither request would ever finish. A device
// power request that another driver asked for has no waiting party here,
// and its drain waits for everything but its own reference.
#include "udv_power_bench.h"

#include <memory>

using namespace simtest;
using namespace udvtest;

namespace {

enum class Asker { PowerDownRequest, PowerUpRequest, SystemSleep };

struct AskersCase {
    const char* name;
    Asker first;   // its power-down is draining when the second asks
    Asker second;  // waits behind the first in the device lane
    // Where the device is once both have finished: the later device request
    // wins (a device without wake-up sleeps in D3 on its own request, and
    // its capabilities map S3 to D2).
    DEVICE_POWER_STATE reached;

    friend void PrintTo(const AskersCase& value, std::ostream* os) { *os << value.name; }
};

bool IsSleep(const AskersCase& param)
{
    return param.first == Asker::SystemSleep || param.second == Asker::SystemSleep;
}

std::unique_ptr<Background> Ask(PowerBench& t, Asker asker)
{
    return std::make_unique<Background>(t.bench.machine, [&t, asker] {
        switch (asker) {
        case Asker::PowerDownRequest:
            return t.PowerDown();
        case Asker::PowerUpRequest:
            return t.PowerUp();
        case Asker::SystemSleep:
            return t.power.Sleep(PowerSystemSleeping3);
        }
        return STATUS_UNSUCCESSFUL;
    });
}

// After both have finished: back to the working state and D0, reads work
// and no reference is left behind.
void ExpectWorkingAgain(PowerBench& t, bool slept)
{
    if (slept) {
        EXPECT_EQ(t.power.Wake(), STATUS_SUCCESS);
    }
    EXPECT_EQ(t.PowerUp(), STATUS_SUCCESS);
    EXPECT_EQ(t.Extension()->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(t.ReadAnswered().status, STATUS_SUCCESS);
    EXPECT_EQ(t.Extension()->OutstandingIo, 1);
    EXPECT_EQ(KeReadStateEvent(&t.Extension()->RemoveEvent), 0) << "the count never fell to zero";
    EXPECT_EQ(t.Extension()->DevicePowerAskers, 0);
    EXPECT_FALSE(t.Extension()->PowerDownDraining);
}

const AskersCase kAskersCases[] = {
    {"TwoPowerDownRequests", Asker::PowerDownRequest, Asker::PowerDownRequest, PowerDeviceD3},
    {"PowerUpRequestDuringSystemSleep", Asker::SystemSleep, Asker::PowerUpRequest, PowerDeviceD2},
    {"PowerDownRequestDuringSystemSleep", Asker::SystemSleep, Asker::PowerDownRequest, PowerDeviceD2},
    {"SystemSleepDuringPowerDownRequest", Asker::PowerDownRequest, Asker::SystemSleep, PowerDeviceD2},
};

class PowerAskers : public ::testing::TestWithParam<AskersCase> {};

}  // namespace

// A request in flight holds the first power-down in its drain until the
// second party is waiting behind it; then the request ends.
TEST_P(PowerAskers, ASecondPartyWaitingBehindAPowerDownDoesNotHoldItsDrain)
{
    const AskersCase& param = GetParam();
    RunOnMachine([&] {
        PowerBench t(SerialConfiguration());
        PDEVICE_OBJECT fdo = t.bench.Fdo();
        UdvIoIncrement(fdo);  // a request in flight that no abort ends

        auto first = Ask(t, param.first);
        ASSERT_TRUE(WaitUntil([&] { return t.Extension()->IoState == UDV_IO_NOT_READY; }));
        auto second = Ask(t, param.second);
        ASSERT_TRUE(WaitUntil([&] { return t.Extension()->DevicePowerAskers == 2; })) << "the second is waiting";
        EXPECT_FALSE(WaitUntil([&] { return first->done; }, 50)) << "the drain still waits for the request in flight";
        EXPECT_FALSE(t.device->IsSuspended());

        UdvIoDecrement(fdo);
        ASSERT_TRUE(WaitUntil([&] { return first->done && second->done; })) << "both requests finish";
        EXPECT_EQ(first->status, STATUS_SUCCESS);
        EXPECT_EQ(second->status, STATUS_SUCCESS);
        EXPECT_EQ(t.Extension()->DevicePowerState, param.reached);
        ExpectWorkingAgain(t, IsSleep(param));
        t.Finish();
    });
}

INSTANTIATE_TEST_SUITE_P(PowerAskers, PowerAskers, ::testing::ValuesIn(kAskersCases),
                         [](const ::testing::TestParamInfo<AskersCase>& info) { return info.param.name; });

// Both parties ask at the same moment, with a read on the bus that the
// power-down aborts, in whatever order the scheduler lets them run.
TEST(PowerAskersRace, TwoPartiesAskingAtOnceBothFinishInEveryInterleaving)
{
    for (const std::uint64_t seed : CampaignSeeds()) {
        for (const AskersCase& param : kAskersCases) {
            SCOPED_TRACE(testing::Message() << param.name << ", seed " << seed);
            RunOnMachine(
                [&] {
                    PowerBench t(SerialConfiguration());
                    auto inFlight = t.Read();
                    auto first = Ask(t, param.first);
                    auto second = Ask(t, param.second);
                    ASSERT_TRUE(WaitUntil([&] { return first->done && second->done; })) << "both requests finish";
                    EXPECT_EQ(first->status, STATUS_SUCCESS);
                    EXPECT_EQ(second->status, STATUS_SUCCESS);
                    EXPECT_EQ(inFlight->Wait().status, STATUS_CANCELLED) << "the power-down aborted it";
                    inFlight.reset();
                    ExpectWorkingAgain(t, IsSleep(param));
                    t.Finish();
                },
                OptionsWithSeed(seed));
        }
    }
}

namespace {

// A device set request that another driver of the stack asks for.
struct ForeignPowerRequest {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;

    ForeignPowerRequest(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state)
    {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        POWER_STATE requested;
        requested.DeviceState = state;
        EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, requested, Finished, this, nullptr), STATUS_PENDING);
    }

    static void Finished(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus)
    {
        auto* request = static_cast<ForeignPowerRequest*>(context);
        request->status = ioStatus->Status;
        KeSetEvent(&request->done, 0, FALSE);
    }

    bool Done() { return KeReadStateEvent(&done) != 0; }
};

struct ForeignCase {
    const char* name;
    bool requestInFlight;

    friend void PrintTo(const ForeignCase& value, std::ostream* os) { *os << value.name; }
};

class ForeignPowerDown : public ::testing::TestWithParam<ForeignCase> {};

}  // namespace

// The worker releases only the request's own reference: the count never
// falls to zero on its way, and a request in flight is waited for.
TEST_P(ForeignPowerDown, APowerDownAnotherDriverAskedForDrainsEveryOtherReference)
{
    const ForeignCase& param = GetParam();
    RunOnMachine([&] {
        PowerBench t(SerialConfiguration());
        PDEVICE_OBJECT fdo = t.bench.Fdo();
        if (param.requestInFlight) {
            UdvIoIncrement(fdo);
        }

        ForeignPowerRequest down(t.bench.pdo, PowerDeviceD2);
        if (param.requestInFlight) {
            EXPECT_FALSE(WaitUntil([&] { return down.Done(); }, 50)) << "the drain waits for the request in flight";
            EXPECT_EQ(t.Extension()->IoState, UDV_IO_NOT_READY);
            EXPECT_FALSE(t.device->IsSuspended()) << "the device request has not gone down";
            UdvIoDecrement(fdo);
        }
        ASSERT_TRUE(WaitUntil([&] { return down.Done(); }));
        EXPECT_EQ(down.status, STATUS_SUCCESS);
        EXPECT_EQ(t.Extension()->DevicePowerState, PowerDeviceD2);
        EXPECT_TRUE(t.device->IsSuspended());
        EXPECT_EQ(t.Extension()->OutstandingIo, 1);
        ExpectWorkingAgain(t, false);
        t.Finish();
    });
}

INSTANTIATE_TEST_SUITE_P(ForeignPowerDown, ForeignPowerDown,
                         ::testing::Values(ForeignCase{"Idle", false}, ForeignCase{"WithARequestInFlight", true}),
                         [](const ::testing::TestParamInfo<ForeignCase>& info) { return info.param.name; });
