// The scheduler's rates of a campaign over races, which the campaign runner
// (scripts/campaign.py) and the replay commands it prints set from outside.
#pragma once

#include "sim_test.h"

#include <cstdint>
#include <cstdlib>

namespace simtest {

// A rate the environment may set.
inline double RateFromEnvironment(const char* name, double fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtod(text, nullptr) : fallback;
}

// The machine of one seed of a campaign over races: preempted at 0.3 of the
// switch points, with time skips at a tenth of that, unless
// VCOMSIM_PREEMPTION and VCOMSIM_TIME_SKIP choose other rates.
inline sim::MachineOptions CampaignOptions(std::uint64_t seed)
{
    sim::MachineOptions options = OptionsWithSeed(seed);
    options.preemptionRate = RateFromEnvironment("VCOMSIM_PREEMPTION", options.preemptionRate);
    options.timeSkipRate = RateFromEnvironment("VCOMSIM_TIME_SKIP", options.timeSkipRate);
    return options;
}

}  // namespace simtest
