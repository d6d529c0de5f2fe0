// The port's Plug and Play state through the queries and their cancels, as
// the Plug and Play manager sends them; none of them is refused.
#include "receive_test_bench.h"

#include <gtest/gtest.h>

#include <vector>

namespace vcomtest {
namespace {

struct PnpStep {
    UCHAR minor;
    VCOM_PNP_STATE after;
};

struct PnpCase {
    const char* name;
    std::vector<PnpStep> steps;
};

TEST(PortPnpState, QueriesAndCancelsMoveTheStateAndAreNeverRefused)
{
    const PnpCase cases[] = {
        {"query-stop, cancel", {{IRP_MN_QUERY_STOP_DEVICE, Stopped}, {IRP_MN_CANCEL_STOP_DEVICE, Started}}},
        {"query-remove, cancel",
         {{IRP_MN_QUERY_REMOVE_DEVICE, RemovePending}, {IRP_MN_CANCEL_REMOVE_DEVICE, Started}}},
        {"cancels without a query", {{IRP_MN_CANCEL_STOP_DEVICE, Started}, {IRP_MN_CANCEL_REMOVE_DEVICE, Started}}},
    };
    for (const PnpCase& c : cases) {
        SCOPED_TRACE(c.name);
        WithOpenPort([&](ReceiveBench& bench) {
            for (const PnpStep& step : c.steps) {
                EXPECT_EQ(bench.pnp.SendRequest(bench.pdo, step.minor, {}), STATUS_SUCCESS);
                EXPECT_EQ(bench.Port()->PnpState, step.after) << "after minor " << int(step.minor);
            }
            EXPECT_EQ(bench.Port()->OpenCount, 1);
        });
    }
}

// The query-remove waits below until nothing of the port is in flight; a
// read of the application must not start the receive engine again meanwhile.
TEST(PortPnpState, AReadDuringAPendingQueryRemoveLeavesTheEnginesStoppedUntilTheCancel)
{
    WithOpenPort([](ReceiveBench& bench) {
        ASSERT_EQ(bench.pnp.SendRequest(bench.pdo, IRP_MN_QUERY_REMOVE_DEVICE, {}), STATUS_SUCCESS);
        EXPECT_TRUE(bench.Port()->RxStopped && bench.Port()->TxStopped);
        EXPECT_EQ(PortRead(bench.port, 10).Finish().status, STATUS_SUCCESS);
        EXPECT_TRUE(bench.Port()->RxStopped);
        ASSERT_EQ(bench.pnp.SendRequest(bench.pdo, IRP_MN_CANCEL_REMOVE_DEVICE, {}), STATUS_SUCCESS);
        EXPECT_FALSE(bench.Port()->RxStopped || bench.Port()->TxStopped);
        bench.Deliver({3, 1, 4});
        ASSERT_TRUE(bench.RingHolds(3));
        EXPECT_EQ(bench.Drain(), (std::vector<UCHAR>{3, 1, 4}));
    });
}

}  // namespace
}  // namespace vcomtest
