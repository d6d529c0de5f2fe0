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

}  // namespace
}  // namespace vcomtest
