/*
 * Gives people readable names for kernel requests: major functions, Plug and Play and power minor
 * functions, and zevusbdv's device I/O control codes. Describe starts from the major name and adds
 * the parameters a stack location carries for that function. For an internal device control it
 * also decodes the URB a hub request points at. Values with no name fall back to a generic word
 * ("IRP_MJ", "PNP_MINOR", "POWER_MINOR"), and unknown control codes to null, so the caller prints
 * only the hex code.
 */
#include "request_names.h"

#include "kernel/unicode.h"
#include "usb/hub_ioctl.h"
#include "usb/urb.h"
#include "usb/usbd_interface.h"
#include "usbsim/bus_capture.h"
#include "zevusb_ioctl.h"

#include <cstdio>

namespace vcomsim {

// Majors not listed here, whatever their value, all print as the same "IRP_MJ".
const char* MajorName(UCHAR major)
{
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
    // Indexed by the minor code itself, so the entries must stay in code order from 0; code 14 has
    // no name and shows its own number.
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
    // Any minor past the table's 24 entries gives "PNP_MINOR".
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

// The buffered and direct forms of pipe reads and writes share one name, so in Describe output
// only the hex code tells them apart.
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

namespace {

// Direction comes from one bit (clear means OUT); the two named flags are appended with "|", and
// any other bits set are not shown.
std::string TransferFlagsText(ULONG flags)
{
    std::string text = (flags & USBD_TRANSFER_DIRECTION_IN) != 0 ? "IN" : "OUT";
    if ((flags & USBD_SHORT_TRANSFER_OK) != 0) {
        text += "|SHORT_TRANSFER_OK";
    }
    if ((flags & USBD_START_ISO_TRANSFER_ASAP) != 0) {
        text += "|START_ISO_TRANSFER_ASAP";
    }
    return text;
}

// The URB a request to the hub carries: its function, and for a transfer
// the pipe handle, the transfer flags and the length, as a request tracker
// shows them; an isochronous one adds its start frame and packets.
std::string DescribeInternalControl(const IO_STACK_LOCATION& location)
{
    const ULONG code = location.Parameters.DeviceIoControl.IoControlCode;
    // Any other internal code, or a submit without a URB, prints only its code as six hex digits.
    if (code != IOCTL_INTERNAL_USB_SUBMIT_URB || location.Parameters.Others.Argument1 == nullptr) {
        char text[32];
        std::snprintf(text, sizeof(text), " 0x%06lX", static_cast<unsigned long>(code));
        return text;
    }
    const URB& urb = *static_cast<const URB*>(location.Parameters.Others.Argument1);
    std::string text = std::string(" SUBMIT_URB ") + usbsim::UrbFunctionName(urb.UrbHeader.Function);
    // Starts empty, so for URB functions other than bulk/interrupt and isochronous only the
    // function name follows SUBMIT_URB.
    char detail[160] = "";
    if (urb.UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        const auto& transfer = urb.UrbBulkOrInterruptTransfer;
        // Gives, for example, " pipe 0x00001000 flags IN|SHORT_TRANSFER_OK length 64"; snprintf
        // cuts anything past the buffer.
        std::snprintf(detail, sizeof(detail), " pipe 0x%08lX flags %s length %lu",
                      static_cast<unsigned long>(transfer.PipeHandle.Value),
                      TransferFlagsText(transfer.TransferFlags).c_str(),
                      static_cast<unsigned long>(transfer.TransferBufferLength));
    } else if (urb.UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
        const auto& transfer = urb.UrbIsochronousTransfer;
        std::snprintf(detail, sizeof(detail), " pipe 0x%08lX flags %s length %lu start frame %lu packets %lu",
                      static_cast<unsigned long>(transfer.PipeHandle.Value), TransferFlagsText(transfer.TransferFlags).c_str(),
                      static_cast<unsigned long>(transfer.TransferBufferLength),
                      static_cast<unsigned long>(transfer.StartFrame),
                      static_cast<unsigned long>(transfer.NumberOfPackets));
    }
    return text + detail;
}

// Only QUERY_ID and QUERY_DEVICE_RELATIONS get a parameter; every other PnP minor adds nothing.
std::string DescribePnpParameters(const IO_STACK_LOCATION& location)
{
    if (location.MinorFunction == IRP_MN_QUERY_ID) {
        static const char* const types[] = {"DeviceID", "HardwareIDs", "CompatibleIDs", "InstanceID"};
        // The enum value indexes the table directly, so 0 to 3 map in order and anything else
        // prints "IdType?".
        const auto type = static_cast<unsigned>(location.Parameters.QueryId.IdType);
        return std::string(" ") + (type < 4 ? types[type] : "IdType?");
    }
    if (location.MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS) {
        static const char* const types[] = {"BusRelations", "EjectionRelations", "PowerRelations",
                                            "RemovalRelations", "TargetDeviceRelation"};
        // Relations values 0 to 4 index the table; out of range prints "Relations?".
        const auto type = static_cast<unsigned>(location.Parameters.QueryDeviceRelations.Type);
        return std::string(" ") + (type < 5 ? types[type] : "Relations?");
    }
    return "";
}

}  // namespace

// Builds the major name, then either appends to it directly or fills detail, which is added at the
// end and is empty when nothing was written.
std::string Describe(const IO_STACK_LOCATION& location)
{
    std::string text = MajorName(location.MajorFunction);
    char detail[96] = "";
    switch (location.MajorFunction) {
    case IRP_MJ_CREATE:
        text += ' ';
        // A create with no file object or an empty file name opens the device itself; otherwise
        // the opened name is shown in UTF-8.
        text += location.FileObject != nullptr && location.FileObject->FileName.Length != 0
                    ? sim::ToUtf8(location.FileObject->FileName)
                    : "(the device)";
        break;
    case IRP_MJ_READ:
        std::snprintf(detail, sizeof(detail), " length %lu",
                      static_cast<unsigned long>(location.Parameters.Read.Length));
        break;
    case IRP_MJ_WRITE:
        std::snprintf(detail, sizeof(detail), " length %lu",
                      static_cast<unsigned long>(location.Parameters.Write.Length));
        break;
    case IRP_MJ_DEVICE_CONTROL: {
        const ULONG code = location.Parameters.DeviceIoControl.IoControlCode;
        const char* name = ControlCodeName(code);
        // A known code prints as "NAME 0x…"; an unknown one gives " 0x…" alone, with no empty name
        // and no double space.
        std::snprintf(detail, sizeof(detail), " %s%s0x%06lX in %lu out %lu", name != nullptr ? name : "",
                      name != nullptr ? " " : "", static_cast<unsigned long>(code),
                      static_cast<unsigned long>(location.Parameters.DeviceIoControl.InputBufferLength),
                      static_cast<unsigned long>(location.Parameters.DeviceIoControl.OutputBufferLength));
        break;
    }
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        text += DescribeInternalControl(location);
        break;
    case IRP_MJ_PNP:
        text += ' ';
        text += PnpMinorName(location.MinorFunction);
        text += DescribePnpParameters(location);
        break;
    case IRP_MJ_POWER:
        text += ' ';
        text += PowerMinorName(location.MinorFunction);
        // Only set and query requests carry a power state; other power minors print just their
        // name.
        if (location.MinorFunction == IRP_MN_SET_POWER || location.MinorFunction == IRP_MN_QUERY_POWER) {
            // The state enums start at 1 for S0 and D0, hence the minus one: PowerDeviceD3 (4)
            // prints "device D3", PowerSystemWorking (1) prints "system S0".
            const bool system = location.Parameters.Power.Type == SystemPowerState;
            std::snprintf(detail, sizeof(detail), system ? " system S%d" : " device D%d",
                          system ? location.Parameters.Power.State.SystemState - 1
                                 : location.Parameters.Power.State.DeviceState - 1);
        }
        break;
    // Close, cleanup, flush, system control and unknown majors print only the major name.
    default:
        break;
    }
    return text + detail;
}

}  // namespace vcomsim
