// zevvcom's remove lock for a RequestCountWatch: at idle with no handle open
// it holds the lock's own bias and AddDevice's acquisition; a port that went
// through its removal holds none when its device object is deleted (one
// deleted by a failed AddDevice never went through it).
#pragma once

#include "request_counts.h"
#include "vcom_extension.h"

namespace simtest {

inline CountedDriver CountedZevvcom()
{
    return CountedDriver{u"\\Driver\\zevvcom",
                         [](PDEVICE_OBJECT device) { return VcomExtension(device)->RemoveLock.IoCount; },
                         [](PDEVICE_OBJECT) { return LONG{2}; },
                         [](PDEVICE_OBJECT device) { return VcomExtension(device)->Removed != FALSE; }};
}

}  // namespace simtest
