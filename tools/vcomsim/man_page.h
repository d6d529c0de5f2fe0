// vcomsim's man page, made from its help texts so that the two cannot drift
// apart: `vcomsim --man > vcomsim.1`, which the build does.
#pragma once

#include <string>

namespace vcomsim {

std::string ManPage();

}  // namespace vcomsim
