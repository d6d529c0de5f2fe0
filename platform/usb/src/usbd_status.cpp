#include "usb/usbd_status.h"

#include <cstdio>

const char* UsbdStatusName(USBD_STATUS status)
{
    switch (status) {
#define USBD_NAME_STATUS(name, value) \
    case name:                        \
        return #name;
        USBD_STATUS_CODES(USBD_NAME_STATUS)
#undef USBD_NAME_STATUS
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
