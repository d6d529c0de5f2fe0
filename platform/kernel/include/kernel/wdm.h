// Everything a driver includes to reach the simulated kernel.
#pragma once

#include "kernel/basetypes.h"
#include "kernel/devicequeue.h"
#include "kernel/dispatcher.h"
#include "kernel/ioctl.h"
#include "kernel/irp.h"
#include "kernel/irql.h"
#include "kernel/list.h"
#include "kernel/mdl.h"
#include "kernel/objects.h"
#include "kernel/pool.h"
#include "kernel/registry.h"
#include "kernel/removelock.h"
#include "kernel/status.h"
#include "kernel/sync.h"
#include "kernel/unicode.h"
#include "kernel/workitem.h"
