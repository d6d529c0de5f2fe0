// The `plug` command: each configured device plugged in turn, its pipes
// opened by name through the device interface and closed, then unplugged.
#pragma once

#include "session.h"

namespace vcomsim {

int RunPlug(const SessionOptions& options);

}  // namespace vcomsim
