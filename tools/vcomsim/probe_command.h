// The `probe` command: what an application sees of each configured device
// through zevusbdv's own device I/O controls, then a bulk loopback transfer
// through each loopback device with its bytes and throughput.
#pragma once

#include "loopback_transfer.h"
#include "session.h"

namespace vcomsim {

int RunProbe(const SessionOptions& options, const TransferSettings& transfer);

}  // namespace vcomsim
