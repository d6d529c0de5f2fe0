// Names of the verifier's rules on what a driver owes a request it lets go
// of: the pending mark, and the next power request.
#pragma once

namespace sim::rule {

// A completion routine let the completion go on up (it did not return
// STATUS_MORE_PROCESSING_REQUIRED) from a driver below that had returned the
// request pending, and left its own location unmarked: the drivers above and
// the I/O manager would take the request for one completed at once.
inline constexpr const char* kPendingNotPropagated = "pending-not-propagated";

// A driver let a power request go (passed it down with nothing of its own to
// come back to it, or let its completion pass its location) without
// PoStartNextPowerIrp: the next power request for its device would wait for
// ever.
inline constexpr const char* kPowerNextNotStarted = "power-irp-next-not-started";

}  // namespace sim::rule
