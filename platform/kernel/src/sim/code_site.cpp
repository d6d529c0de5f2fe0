/*
 * Turns a code address into text of the form module+0xoffset with dladdr, where the module name
 * has its directory removed. It falls back to the raw pointer when no loaded module is found.
 */
#include "sim/code_site.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace sim {

std::string DescribeCodeAddress(const void* returnAddress)
{
    char text[512];
    Dl_info info{};
    if (dladdr(returnAddress, &info) != 0 && info.dli_fname != nullptr) {
        const char* module = info.dli_fname;
        if (const char* slash = std::strrchr(module, '/')) {
            module = slash + 1;
        }
        // Steps back one byte because a return address points just past its call, so the offset
        // lands inside the calling instruction.
        const auto offset = reinterpret_cast<std::uintptr_t>(returnAddress) -
                            reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1;
        std::snprintf(text, sizeof(text), "%s+0x%jx", module, static_cast<std::uintmax_t>(offset));
    } else {
        std::snprintf(text, sizeof(text), "%p", returnAddress);
    }
    return text;
}

std::string DescribeRoutine(const void* entry)
{
    // One byte on, so that the step back lands on the entry itself.
    return DescribeCodeAddress(static_cast<const char*>(entry) + 1);
}

}  // namespace sim
