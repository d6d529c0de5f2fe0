// Whether this build runs under AddressSanitizer, and its interface to
// poison memory when it does.
#pragma once

// gcc names AddressSanitizer with a macro; clang before 16 only answers
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif
#ifndef SIM_ASAN
#define SIM_ASAN 0
#endif

#if SIM_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace sim {

inline constexpr bool kSanitizerBuild = SIM_ASAN != 0;

}  // namespace sim
