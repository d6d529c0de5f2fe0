// The names of requests for people: major and minor functions, zevusbdv's
// device I/O controls, and a one-line account of what a stack location asks.
#pragma once

#include "kernel/wdm.h"

#include <string>

namespace vcomsim {

const char* MajorName(UCHAR major);
const char* PnpMinorName(UCHAR minor);
const char* PowerMinorName(UCHAR minor);
// Null for a code zevusbdv does not define.
const char* ControlCodeName(ULONG code);
// "WRITE length 200", "DEVICE_CONTROL GET_PIPE_INFO 0x23000C in 0 out 20",
// "PNP START_DEVICE", "POWER SET_POWER device D3"...
std::string Describe(const IO_STACK_LOCATION& location);

}  // namespace vcomsim
