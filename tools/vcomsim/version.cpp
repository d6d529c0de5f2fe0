#include "command_line.h"

// VCOMSIM_VERSION comes from the build configuration (tools/vcomsim/CMakeLists.txt).
namespace vcomsim {

const char* const kVersion = VCOMSIM_VERSION;

}  // namespace vcomsim
