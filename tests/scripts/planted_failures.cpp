// A test program for the campaign runner's own test: scenarios on simulated
// machines that pass at every seed but the ones planted here, where one
// fails an assertion and one aborts the whole program, as a crash would.
#include "campaign_options.h"

#include <cstdlib>

namespace {

constexpr std::uint64_t kFailingSeed = 17;
constexpr std::uint64_t kAbortingSeed = 23;

template <class Body>
void AtTheCampaignsSeed(Body body)
{
    for (std::uint64_t seed : simtest::CampaignSeeds(1)) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        simtest::RunOnMachine([&] { body(seed); }, simtest::CampaignOptions(seed));
    }
}

TEST(PlantedFailures, PassesAtEverySeed)
{
    AtTheCampaignsSeed([](std::uint64_t) { simtest::SleepMs(1); });
}

TEST(PlantedFailures, FailsAtItsSeed)
{
    AtTheCampaignsSeed([](std::uint64_t seed) { EXPECT_NE(seed, kFailingSeed) << "the planted failure"; });
}

TEST(PlantedFailures, AbortsTheProgramAtItsSeed)
{
    AtTheCampaignsSeed([](std::uint64_t seed) {
        if (seed == kAbortingSeed) {
            std::abort();
        }
    });
}

// Runs after the one that aborts: the runner must start the program again
// for it.
TEST(PlantedFailures, RunsAfterTheAbort)
{
    AtTheCampaignsSeed([](std::uint64_t) {});
}

// The program lists disabled tests but never runs them by filter: the runner
// must leave them out rather than take "nothing matched" for a failure.
TEST(PlantedFailures, DISABLED_IsListedButNeverRun)
{
    AtTheCampaignsSeed([](std::uint64_t) { FAIL() << "a disabled test ran"; });
}

}  // namespace
