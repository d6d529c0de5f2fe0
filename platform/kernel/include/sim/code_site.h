// Names a place in the program's code for a report: the module and the
// offset that `addr2line -fCe MODULE OFFSET` turns into a function and line.
#pragma once

#include <string>

namespace sim {

// "zevusbdv_tests+0x4a3f1b" for a return address: the offset is one byte
// back, inside the call instruction, on the line that made the call.
std::string DescribeCodeAddress(const void* returnAddress);
// The same for the first instruction of a routine (a completion routine a
// driver registered, say).
std::string DescribeRoutine(const void* entry);

}  // namespace sim
