#include "command_line.h"

// VCOMSIM_VERSION comes from the build configuration: the project's version
// and the commit it was configured at.
namespace vcomsim {

const char* const kVersion = VCOMSIM_VERSION;

}  // namespace vcomsim
