// How the WMI component sends a request to a provider: to the top of the
// provider's device stack, naming the provider's device object, and waiting
// for the completion.
#pragma once

#include "kernel/irp.h"

#include <vector>

namespace sim {

// A WMI request's buffer: 8-byte aligned, as WNODEs need.
class WnodeBuffer {
public:
    explicit WnodeBuffer(ULONG size) : storage_((size + 7) / 8, 0), size_(size) {}

    ULONG Size() const { return size_; }
    UCHAR* Bytes() { return reinterpret_cast<UCHAR*>(storage_.data()); }
    const UCHAR* Bytes() const { return reinterpret_cast<const UCHAR*>(storage_.data()); }
    template <class Wnode>
    Wnode* As()
    {
        return reinterpret_cast<Wnode*>(storage_.data());
    }

private:
    std::vector<ULONG64> storage_;
    ULONG size_;
};

struct WmiCompletion {
    NTSTATUS status;
    ULONG_PTR information;
};

// Sends IRP_MJ_SYSTEM_CONTROL with `minor` for the provider `device`, the
// data block `guid` (NULL for IRP_MN_REGINFO) and `buffer`. From a thread at
// PASSIVE_LEVEL.
WmiCompletion SendWmiRequest(PDEVICE_OBJECT device, UCHAR minor, const GUID* guid, WnodeBuffer& buffer);

}  // namespace sim
