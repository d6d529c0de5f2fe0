// The virtual COM port driver zevvcom as the system loads it: its entry point.
#pragma once

#include "kernel/objects.h"

// The driver's DriverEntry, under a name of its own so that it links beside
// other drivers in one program.
NTSTATUS VcomDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
