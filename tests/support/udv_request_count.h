// zevusbdv's outstanding-request count for a RequestCountWatch: 1 at idle
// (the base reference), 0 when its device object is deleted.
#pragma once

#include "request_counts.h"
#include "udv_extension.h"

namespace simtest {

inline CountedDriver CountedZevusbdv()
{
    return CountedDriver{u"\\Driver\\zevusbdv",
                         [](PDEVICE_OBJECT device) { return UdvExtension(device)->OutstandingIo; },
                         [](PDEVICE_OBJECT) { return LONG{1}; }};
}

}  // namespace simtest
