// vcomsim's exit status, for scripts.
#pragma once

namespace vcomsim {

constexpr int kExitSuccess = 0;
// The simulated machine stopped: the verifier caught a broken rule, a leak
// or a deadlock. The report on standard error says which, with the seed.
constexpr int kExitMachineStopped = 1;
// The command line was not understood.
constexpr int kExitUsage = 2;
// The configuration file could not be read or breaks the schema.
constexpr int kExitBadConfiguration = 3;
// The run went through but did not do what it should: a device did not
// start, a request failed, data came back wrong, a file could not be written.
constexpr int kExitRunFailed = 4;

}  // namespace vcomsim
