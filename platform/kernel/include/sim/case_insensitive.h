// Names the platform compares without regard to case (registry paths,
// resource names, WMI instance names), by the kernel's upper-case mapping.
#pragma once

#include <string>
#include <string_view>

namespace sim {

bool SameNameIgnoringCase(std::u16string_view a, std::u16string_view b);
std::u16string UpperCaseName(std::u16string_view name);

}  // namespace sim
