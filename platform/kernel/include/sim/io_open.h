// Opening a path and closing the file object again, as the I/O manager does
// for a caller of the create service: resolve the name, check the device,
// make the file object, send IRP_MJ_CREATE to the top of the device's stack;
// later IRP_MJ_CLEANUP when the handle goes and IRP_MJ_CLOSE when the file
// object goes. The application API builds on this; tests of drivers use it to
// open devices the way an application would.
#pragma once

#include "kernel/irp.h"

#include <string_view>

// Create dispositions, in the high byte of Parameters.Create.Options.
constexpr ULONG FILE_SUPERSEDE = 0x00000000;
constexpr ULONG FILE_OPEN = 0x00000001;
constexpr ULONG FILE_CREATE = 0x00000002;
constexpr ULONG FILE_OPEN_IF = 0x00000003;
constexpr ULONG FILE_OVERWRITE = 0x00000004;
constexpr ULONG FILE_OVERWRITE_IF = 0x00000005;

// Create options, in the low 24 bits of Parameters.Create.Options.
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;

// Specific access rights of a file object.
constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;

// FILE_OBJECT.Flags
constexpr ULONG FO_SYNCHRONOUS_IO = 0x00000002;

namespace sim {

struct OpenParameters {
    ACCESS_MASK desiredAccess = FILE_READ_DATA | FILE_WRITE_DATA;
    USHORT shareAccess = 0;
    ULONG disposition = FILE_OPEN;
    ULONG createOptions = FILE_NON_DIRECTORY_FILE;
    KPROCESSOR_MODE requestorMode = UserMode;
};

// Opens an NT path ("\??\COM5", "\Device\00000012\PIPE01"). Errors before the
// driver sees anything: STATUS_OBJECT_NAME_NOT_FOUND for a name that leads
// nowhere or to a deleted device, STATUS_NO_SUCH_DEVICE while the device is
// still initialising, STATUS_ACCESS_DENIED for a second open of an exclusive
// device. Otherwise the status of the driver's create; a failed create leaves
// no file object behind. Waits for a pending create. PASSIVE_LEVEL.
NTSTATUS OpenFileObject(std::u16string_view path, const OpenParameters& parameters, PFILE_OBJECT* file);

// The device requests on the file object go to: the top of the stack of the
// device the file object was opened on.
PDEVICE_OBJECT TargetDeviceOf(PFILE_OBJECT file);

// Sends IRP_MJ_CLEANUP (the last handle is gone) and waits for it.
NTSTATUS CleanupFileObject(PFILE_OBJECT file);
// Sends IRP_MJ_CLOSE, waits for it, and deletes the file object whatever the
// driver answered. The caller makes sure no request on it is still in flight.
NTSTATUS CloseFileObject(PFILE_OBJECT file);

}  // namespace sim
