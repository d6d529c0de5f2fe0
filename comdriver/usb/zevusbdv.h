// The USB device driver zevusbdv as the system loads it: its entry point.
// Everything a client needs to talk to the driver is in zevusb_ioctl.h.
#pragma once

#include "kernel/objects.h"
#include "zevusb_ioctl.h"

// The driver's DriverEntry, under a name of its own so that it links beside
// other drivers in one program.
NTSTATUS UdvDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
