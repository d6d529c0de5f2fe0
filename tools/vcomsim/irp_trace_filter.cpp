/*
 * Installs a pass-through upper filter that prints each request once on its way down and once on
 * its way back, then hands it to the driver below unchanged. TraceDriverEntry routes every major
 * function to TracePassDown, with Plug and Play and power given their own routines. TraceAddDevice
 * creates a filter device above each PDO and keeps the lower device and a label in the device
 * extension. Each dispatch prints a "dispatch" line, copies its stack location down, and sets
 * TraceCompletion to print a "complete" line with the status and information. Nothing prints until
 * SetIrpTraceStream supplies a stream.
 */
#include "irp_trace_filter.h"

#include "kernel/wdm.h"
#include "sim/iomanager.h"
#include "sim/machine.h"
#include "usbsim/host_controller.h"
#include "zevusb_ioctl.h"

#include <cstdio>
#include <ostream>
#include <string>

namespace vcomsim {
namespace {

// Shared by every filter device; Print returns at once while it is null, so an installed filter
// costs only the pass-through.
std::ostream* traceStream = nullptr;

// Lives in the device extension that TraceAddDevice sizes with sizeof(TraceExtension); the label
// is cut to 39 characters by snprintf.
struct TraceExtension {
    PDEVICE_OBJECT lower;
    char label[40];  // "zevusbdv port 1"
};

// Valid only for devices created by TraceAddDevice, whose extension was allocated for a
// TraceExtension.
TraceExtension& ExtensionOf(PDEVICE_OBJECT device)
{
    return *static_cast<TraceExtension*>(device->DeviceExtension);
}

// --- names --------------------------------------------------------------------

const char* MajorName(UCHAR major)
{
    // Majors with no case print the bare "IRP_MJ".
    switch (major) {
    case IRP_MJ_CREATE:
        return "CREATE";
    case IRP_MJ_CLOSE:
        return "CLOSE";
    case IRP_MJ_READ:
        return "READ";
    case IRP_MJ_WRITE:
        return "WRITE";
    case IRP_MJ_FLUSH_BUFFERS:
        return "FLUSH_BUFFERS";
    case IRP_MJ_DEVICE_CONTROL:
        return "DEVICE_CONTROL";
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return "INTERNAL_DEVICE_CONTROL";
    case IRP_MJ_CLEANUP:
        return "CLEANUP";
    case IRP_MJ_POWER:
        return "POWER";
    case IRP_MJ_SYSTEM_CONTROL:
        return "SYSTEM_CONTROL";
    case IRP_MJ_PNP:
        return "PNP";
    default:
        return "IRP_MJ";
    }
}

const char* PnpMinorName(UCHAR minor)
{
    // Indexed by the minor code, so "0x0E" holds index 14 to keep the later names at their codes:
    // minor 23 is SURPRISE_REMOVAL.
    static const char* const names[] = {"START_DEVICE",
                                        "QUERY_REMOVE_DEVICE",
                                        "REMOVE_DEVICE",
                                        "CANCEL_REMOVE_DEVICE",
                                        "STOP_DEVICE",
                                        "QUERY_STOP_DEVICE",
                                        "CANCEL_STOP_DEVICE",
                                        "QUERY_DEVICE_RELATIONS",
                                        "QUERY_INTERFACE",
                                        "QUERY_CAPABILITIES",
                                        "QUERY_RESOURCES",
                                        "QUERY_RESOURCE_REQUIREMENTS",
                                        "QUERY_DEVICE_TEXT",
                                        "FILTER_RESOURCE_REQUIREMENTS",
                                        "0x0E",
                                        "READ_CONFIG",
                                        "WRITE_CONFIG",
                                        "EJECT",
                                        "SET_LOCK",
                                        "QUERY_ID",
                                        "QUERY_PNP_DEVICE_STATE",
                                        "QUERY_BUS_INFORMATION",
                                        "DEVICE_USAGE_NOTIFICATION",
                                        "SURPRISE_REMOVAL"};
    // Any minor past the 24 entries, such as 24 or 0xFF, prints "PNP_MINOR" instead of reading
    // past the table.
    return minor < sizeof(names) / sizeof(names[0]) ? names[minor] : "PNP_MINOR";
}

const char* PowerMinorName(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_WAIT_WAKE:
        return "WAIT_WAKE";
    case IRP_MN_POWER_SEQUENCE:
        return "POWER_SEQUENCE";
    case IRP_MN_SET_POWER:
        return "SET_POWER";
    case IRP_MN_QUERY_POWER:
        return "QUERY_POWER";
    default:
        return "POWER_MINOR";
    }
}

// Null for a code not listed, and Describe then prints only the hex; buffered and direct variants
// of a pipe read or write share a name, so the hex tells them apart.
const char* ControlCodeName(ULONG code)
{
    switch (code) {
    case IOCTL_ZEVUSB_GET_CONFIG_DESCRIPTOR:
        return "GET_CONFIG_DESCRIPTOR";
    case IOCTL_ZEVUSB_RESET_DEVICE:
        return "RESET_DEVICE";
    case IOCTL_ZEVUSB_RESET_PIPE:
        return "RESET_PIPE";
    case IOCTL_ZEVUSB_GET_PIPE_INFO:
        return "GET_PIPE_INFO";
    case IOCTL_ZEVUSB_VENDOR_WRITE:
        return "VENDOR_WRITE";
    case IOCTL_ZEVUSB_ABORT_PIPE:
        return "ABORT_PIPE";
    case IOCTL_ZEVUSB_CONTROL_TRANSFER:
        return "CONTROL_TRANSFER";
    case IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE:
        return "GET_MAX_PACKET_SIZE";
    case IOCTL_ZEVUSB_RESET_PORT:
        return "RESET_PORT";
    case IOCTL_ZEVUSB_CYCLE_PORT:
        return "CYCLE_PORT";
    case IOCTL_ZEVUSB_POWER_DOWN:
        return "POWER_DOWN";
    case IOCTL_ZEVUSB_POWER_UP:
        return "POWER_UP";
    case IOCTL_ZEVUSB_READ_PIPE:
    case IOCTL_ZEVUSB_READ_PIPE_DIRECT:
        return "READ_PIPE";
    case IOCTL_ZEVUSB_WRITE_PIPE:
    case IOCTL_ZEVUSB_WRITE_PIPE_DIRECT:
        return "WRITE_PIPE";
    case IOCTL_ZEVUSB_CONTROL_WRITE_DIRECT:
        return "CONTROL_WRITE_DIRECT";
    case IOCTL_ZEVUSB_CONTROL_READ_DIRECT:
        return "CONTROL_READ_DIRECT";
    default:
        return nullptr;
    }
}

// What the request asks for, from its stack location at the filter.
std::string Describe(PIO_STACK_LOCATION location)
{
    std::string text = MajorName(location->MajorFunction);
    // Stays empty for majors with no detail, so text + detail is just the name.
    char detail[96] = "";
    switch (location->MajorFunction) {
    case IRP_MJ_CREATE:
        text += ' ';
        // A create with no file object or an empty file name is an open of the device itself.
        text += location->FileObject != nullptr && location->FileObject->FileName.Length != 0
                    ? sim::ToUtf8(location->FileObject->FileName)
                    : "(the device)";
        break;
    case IRP_MJ_READ:
        std::snprintf(detail, sizeof(detail), " length %lu", static_cast<unsigned long>(location->Parameters.Read.Length));
        break;
    case IRP_MJ_WRITE:
        std::snprintf(detail, sizeof(detail), " length %lu", static_cast<unsigned long>(location->Parameters.Write.Length));
        break;
    case IRP_MJ_DEVICE_CONTROL: {
        const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
        const char* name = ControlCodeName(code);
        // The name and its trailing space are both left out for an unknown code, giving
        // "DEVICE_CONTROL 0x123456 in 8 out 0" rather than a double space.
        std::snprintf(detail, sizeof(detail), " %s%s0x%06lX in %lu out %lu", name != nullptr ? name : "",
                      name != nullptr ? " " : "", static_cast<unsigned long>(code),
                      static_cast<unsigned long>(location->Parameters.DeviceIoControl.InputBufferLength),
                      static_cast<unsigned long>(location->Parameters.DeviceIoControl.OutputBufferLength));
        break;
    }
    case IRP_MJ_PNP:
        text += ' ';
        text += PnpMinorName(location->MinorFunction);
        break;
    case IRP_MJ_POWER:
        text += ' ';
        text += PowerMinorName(location->MinorFunction);
        if (location->MinorFunction == IRP_MN_SET_POWER || location->MinorFunction == IRP_MN_QUERY_POWER) {
            // WDM numbers its working states from 1 (PowerSystemWorking, PowerDeviceD0), so
            // subtracting 1 prints S0 or D0 for them.
            const bool system = location->Parameters.Power.Type == SystemPowerState;
            std::snprintf(detail, sizeof(detail), system ? " system S%d" : " device D%d",
                          system ? location->Parameters.Power.State.SystemState - 1
                                 : location->Parameters.Power.State.DeviceState - 1);
        }
        break;
    default:
        break;
    }
    return text + detail;
}

void Print(PIRP irp, const char* event, const TraceExtension& extension, const std::string& what)
{
    if (traceStream == nullptr) {
        return;
    }
    // The time is the simulated clock since boot, in milliseconds with three decimals.
    sim::Machine& machine = sim::Machine::Current();
    // The serial comes from the I/O manager's record of this IRP, which is the number the bus
    // capture shows for its URBs.
    const std::uint64_t serial = sim::IoManager::Of(machine).Record(irp, "IRP trace").serial;
    char head[96];
    std::snprintf(head, sizeof(head), "%10.3f ms irp %s #%llu %-8s ",
                  static_cast<double>(machine.Now() - machine.BootTime()) / static_cast<double>(sim::kMillisecond),
                  extension.label, static_cast<unsigned long long>(serial), event);
    *traceStream << head << what << '\n';
}

// --- the filter -----------------------------------------------------------------

NTSTATUS TraceCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID)
{
    // A completion routine in a driver that returns the lower driver's status must mark the IRP
    // pending when the lower driver did, or the caller would miss the pending completion.
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    // At completion the current location is again this filter's, so the major and minor are the
    // ones the dispatch saw.
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    std::string what = MajorName(location->MajorFunction);
    if (location->MajorFunction == IRP_MJ_PNP) {
        what = what + ' ' + PnpMinorName(location->MinorFunction);
    } else if (location->MajorFunction == IRP_MJ_POWER) {
        what = what + ' ' + PowerMinorName(location->MinorFunction);
    }
    char detail[64];
    std::snprintf(detail, sizeof(detail), " information %llu",
                  static_cast<unsigned long long>(irp->IoStatus.Information));
    Print(irp, "complete", ExtensionOf(device), what + ' ' + NtStatusName(irp->IoStatus.Status) + detail);
    // STATUS_SUCCESS lets completion carry on up the stack.
    return STATUS_SUCCESS;
}

void TraceDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    Print(irp, "dispatch", ExtensionOf(device), Describe(IoGetCurrentIrpStackLocation(irp)));
    // The copy clears the completion routine in the next location, so the routine can only be set
    // after it.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // Called on success, error and cancel alike, so every request that completes gets a "complete"
    // line.
    IoSetCompletionRoutine(irp, TraceCompletion, nullptr, TRUE, TRUE, TRUE);
}

NTSTATUS TracePassDown(PDEVICE_OBJECT device, PIRP irp)
{
    TraceDispatch(device, irp);
    return IoCallDriver(ExtensionOf(device).lower, irp);
}

NTSTATUS TracePnp(PDEVICE_OBJECT device, PIRP irp)
{
    // Read before the IRP goes down, since after IoCallDriver it may already be completed and
    // freed.
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // Taken before the call because, on a remove, the device and its extension are deleted
    // afterwards.
    PDEVICE_OBJECT lower = ExtensionOf(device).lower;
    TraceDispatch(device, irp);
    const NTSTATUS status = IoCallDriver(lower, irp);
    // The filter leaves the stack only after the lower drivers have handled the remove.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS TracePower(PDEVICE_OBJECT device, PIRP irp)
{
    // Lets the power manager send the next power IRP before this one is passed on with
    // PoCallDriver.
    PoStartNextPowerIrp(irp);
    TraceDispatch(device, irp);
    return PoCallDriver(ExtensionOf(device).lower, irp);
}

// "port N" of the device on the first host controller, for the trace.
int PortOf(PDEVICE_OBJECT pdo)
{
    // Scans ports 1 to 16 of the first host controller; with no controller or no matching PDO the
    // label reads "port 0".
    usbsim::HostController* host = usbsim::HostController::Find(sim::Machine::Current());
    for (int port = 1; host != nullptr && port <= 16; ++port) {
        if (host->PortPdo(port) == pdo) {
            return port;
        }
    }
    return 0;
}

NTSTATUS TraceAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    const NTSTATUS status =
        IoCreateDevice(driver, sizeof(TraceExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    // On failure nothing is attached and the PDO's stack is left without the filter.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(device, pdo);
    TraceExtension& extension = ExtensionOf(device);
    extension.lower = lower;
    const std::string below =
        lower->DriverObject != nullptr ? sim::ToUtf8(lower->DriverObject->DriverName) : std::string("?");
    // Keeps only the last name component, so "\Driver\zevusbdv" becomes "zevusbdv" and the label
    // "zevusbdv port 1".
    const std::size_t slash = below.rfind('\\');
    std::snprintf(extension.label, sizeof(extension.label), "%s port %d",
                  below.substr(slash == std::string::npos ? 0 : slash + 1).c_str(), PortOf(pdo));
    // The I/O manager prepares buffers for the top of the stack: it must ask
    // for what the driver below expects.
    device->Flags |= lower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE);
    // Until this flag is cleared the device is still being set up and requests are not sent to it.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS TraceDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Fills every entry, PnP and power included, before those two are overridden below.
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        driver->MajorFunction[major] = TracePassDown;
    }
    driver->MajorFunction[IRP_MJ_PNP] = TracePnp;
    driver->MajorFunction[IRP_MJ_POWER] = TracePower;
    driver->DriverExtension->AddDevice = TraceAddDevice;
    return STATUS_SUCCESS;
}

}  // namespace

// The image the Plug and Play manager loads under the name \Driver\vcomtrace, starting at
// TraceDriverEntry.
sim::DriverImage IrpTraceFilterImage()
{
    return sim::DriverImage{u"\\Driver\\vcomtrace", TraceDriverEntry};
}

void SetIrpTraceStream(std::ostream* stream)
{
    // The stream is not owned here; the caller keeps it alive while any request may still be
    // traced.
    traceStream = stream;
}

}  // namespace vcomsim
