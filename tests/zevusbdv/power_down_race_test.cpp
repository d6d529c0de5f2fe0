// A stop or a removal that arrives while a power-down drains requests in
// flight. The drain has given up the references of its own request and of
// the party waiting for it; a removal that then gives up its own and the
// base reference would make "one reference left" mean "one request still in
// flight", and a stop would release the pipe records the drain is aborting.
// Both must wait until the drain is over, and the drain must still wait for
// the request in flight.
#include "udv_power_bench.h"

using namespace simtest;
using namespace udvtest;

namespace {

struct ArrivalCase {
    const char* name;
    // Runs on a thread of its own while the drain waits; the bench's handle
    // is closed by then, so an unplug goes on to the removal at once.
    std::function<NTSTATUS(PowerBench&)> arrive;
    bool removed;

    friend void PrintTo(const ArrivalCase& value, std::ostream* os) { *os << value.name; }
};

class ArrivalDuringDrain : public ::testing::TestWithParam<ArrivalCase> {};

}  // namespace

TEST_P(ArrivalDuringDrain, ThePowerDownDrainStillWaitsAndTheRequestWaitsForTheDrain)
{
    const ArrivalCase& param = GetParam();
    RunOnMachine([&] {
        PowerBench t(SerialConfiguration());
        t.bench.Close(t.in);
        PDEVICE_OBJECT fdo = t.bench.Fdo();
        PUDV_DEVICE_EXTENSION extension = t.Extension();
        UdvIoIncrement(fdo);  // a request in flight that no abort ends

        Background sleep(t.bench.machine, [&] { return t.power.Sleep(PowerSystemSleeping3); });
        ASSERT_TRUE(WaitUntil([&] { return extension->PowerDownDraining != FALSE; }));
        Background arrival(t.bench.machine, [&] { return param.arrive(t); });
        EXPECT_FALSE(WaitUntil([&] { return !extension->PowerDownDraining || sleep.done; }, 50))
            << "the drain still waits for the request in flight";
        EXPECT_FALSE(arrival.done) << "the request waits for the drain";

        UdvIoDecrement(fdo);
        ASSERT_TRUE(WaitUntil([&] { return sleep.done && arrival.done; }));
        EXPECT_EQ(sleep.status, STATUS_SUCCESS);
        EXPECT_EQ(t.power.Wake(), STATUS_SUCCESS);
        if (!param.removed) {
            // Started again once the system is back, the device works.
            EXPECT_EQ(t.bench.pnp.SendRequest(t.bench.pdo, IRP_MN_START_DEVICE, nullptr), STATUS_SUCCESS);
            EXPECT_EQ(t.Extension()->OutstandingIo, 1);
            t.bench.host.Unplug(1);
        }
        EXPECT_EQ(t.bench.LivePoolBlocks(), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(
    PowerDownRace, ArrivalDuringDrain,
    ::testing::Values(
        ArrivalCase{"Unplug",
                    [](PowerBench& t) {
                        t.bench.host.Unplug(1);
                        return STATUS_SUCCESS;
                    },
                    true},
        ArrivalCase{"Stop",
                    [](PowerBench& t) {
                        const NTSTATUS query = t.bench.pnp.SendRequest(t.bench.pdo, IRP_MN_QUERY_STOP_DEVICE, nullptr);
                        return NT_SUCCESS(query) ? t.bench.pnp.SendRequest(t.bench.pdo, IRP_MN_STOP_DEVICE, nullptr)
                                                 : query;
                    },
                    false}),
    [](const ::testing::TestParamInfo<ArrivalCase>& info) { return info.param.name; });
