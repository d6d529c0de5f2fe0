#include "kernel/status.h"

#include <cstdio>

const char* NtStatusName(NTSTATUS status)
{
    switch (status) {
#define KERNEL_NAME_STATUS(name, value) \
    case name:                          \
        return #name;
        KERNEL_STATUS_CODES(KERNEL_NAME_STATUS)
#undef KERNEL_NAME_STATUS
    default:
        break;
    }
    // Unnamed codes are rare; a small ring of buffers keeps a few alive at once.
    static thread_local char buffers[4][16];
    static thread_local int next;
    char* buffer = buffers[next++ % 4];
    std::snprintf(buffer, sizeof(buffers[0]), "0x%08X", static_cast<unsigned>(status));
    return buffer;
}
