// The `serve` command: the configured COM ports served to programs on this
// computer (RFC 2217 server, pty bridge) in real time until SIGINT or
// SIGTERM, then every handle closed, every device unplugged and the
// verifier's shutdown checks run.
#pragma once

#include "session.h"

namespace vcomsim {

struct ServeSettings {
    bool quiet = false;  // no status line
};

int RunServe(SessionOptions options, const ServeSettings& settings);

}  // namespace vcomsim
