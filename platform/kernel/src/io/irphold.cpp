// Holds on requests the I/O manager owns: a caller that may still touch a
// request after its completion has run (CancelIo calling IoCancelIrp while a
// driver completes the request on another processor) keeps it allocated.
#include "sim/iomanager.h"

namespace sim {

void IoManager::HoldIrp(PIRP irp)
{
    ++Record(irp, "HoldIrp").holds;
}

void IoManager::UnholdIrp(PIRP irp)
{
    IrpRecord& record = Record(irp, "UnholdIrp");
    if (--record.holds == 0 && record.freeWhenUnheld) {
        record.freeWhenUnheld = false;
        ReleaseIrp(irp);
    }
}

}  // namespace sim
