// The WMI library's answer to IRP_MN_REGINFO, kept apart from the dispatcher.
#pragma once

#include "kernel/wmilib.h"

namespace sim {

// Asks the provider's QueryWmiRegInfo routine and writes the WMIREGINFO reply
// into the request's buffer; sets the request's status and Information but
// does not complete it.
NTSTATUS AnswerRegInfo(const WMILIB_CONTEXT& context, PDEVICE_OBJECT device, PIRP irp);

}  // namespace sim
