// A small WMI data provider for the WMI tests: a function driver and an upper
// filter on a test-bus device, each registering its own data block through
// the WMI library. The function driver's block has two instances of 8 bytes
// ({value, instance index}); the filter's block one. Every disposition the
// library returns is logged.
#pragma once

#include "sim_test.h"

#include "kernel/wmilib.h"
#include "sim/device_instances.h"
#include "sim/pnp_manager.h"
#include "sim/test_bus.h"
#include "sim/wmi.h"

#include <cstring>
#include <string>
#include <vector>

namespace wmitest {

// FillWmiContext registers kCounterGuid for the function driver and kFilterGuid for the filter;
// kUnknownGuid is listed in neither driver's WMILIB_CONTEXT.
constexpr GUID kCounterGuid = {0x5d0f61a2, 0x1b7c, 0x4e35, {0x9a, 0x41, 0x2c, 0x80, 0x6e, 0x13, 0x77, 0x01}};
constexpr GUID kFilterGuid = {0x5d0f61a2, 0x1b7c, 0x4e35, {0x9a, 0x41, 0x2c, 0x80, 0x6e, 0x13, 0x77, 0x02}};
constexpr GUID kUnknownGuid = {0x5d0f61a2, 0x1b7c, 0x4e35, {0x9a, 0x41, 0x2c, 0x80, 0x6e, 0x13, 0x77, 0xFF}};
// Each instance is two ULONGs, {value, instance index}, so QueryBlock needs instanceCount * 8
// bytes; both counter instances together need 16.
constexpr ULONG kInstanceBytes = 8;
// SetItem accepts only this item id; any other id completes with STATUS_WMI_ITEMID_NOT_FOUND.
constexpr ULONG kValueItemId = 1;
// WmiFixture registers its install under this hardware id and plugs the test-bus device with it.
inline const std::u16string kHardwareId = u"SIM\\VID_5A5A&PID_0E01";
// Attached to the function driver's image as its MOFDATA resource; QueryRegInfo names a MOF
// resource only for the function driver.
inline const std::vector<UCHAR> kMofBytes = {'F', 'O', 'M', 'B', 0x01, 0x00, 0x00, 0x00};

// The driver routines read these through the global provider: FillWmiContext reads them when a
// device is added, and ProviderPnp reads them on removal.
struct ProviderOptions {
    bool withoutSetRoutines = false;  // a context with no set routines
    bool skipDeregister = false;      // removal forgets WMIREG_ACTION_DEREGISTER
};

// One per fixture; dispositions grow in the order WmiSystemControl returns them, until
// TakeDispositions empties the list.
struct ProviderState {
    ProviderOptions options;
    std::vector<std::string> dispositions;  // "F:<minor>:<disposition>", 'U' for the filter
};
// Dispatch routines get only a device and an IRP, so they reach the options and the log through
// this pointer. WmiFixture's constructor points it at its own state, so a fixture must exist for
// as long as any provider routine can run.
inline ProviderState* provider = nullptr;

// Device extension of both drivers' devices, sized into IoCreateDevice by ProviderAddDevice.
struct ProviderExtension {
    // 'F' for the function driver, 'U' for the filter; it picks the GUID, the instance count, the
    // MOF name and the registry path.
    char who;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    WMILIB_CONTEXT wmi;
    WMIGUIDREGINFO guid;
    // Instance values: the function device starts at {100, 200}, and the filter's single instance
    // uses only values[0].
    ULONG values[2];
    UNICODE_STRING registryPath;
};

inline ProviderExtension* ExtensionOf(PDEVICE_OBJECT device)
{
    return static_cast<ProviderExtension*>(device->DeviceExtension);
}

// Any value other than the four known dispositions is logged as "?".
inline const char* DispositionName(SYSCTL_IRP_DISPOSITION disposition)
{
    switch (disposition) {
    case IrpProcessed:
        return "Processed";
    case IrpNotCompleted:
        return "NotCompleted";
    case IrpNotWmi:
        return "NotWmi";
    case IrpForward:
        return "Forward";
    }
    return "?";
}

// The minor code is printed in decimal: 'F', minor 4 and IrpProcessed give "F:4:Processed".
inline std::string Logged(char who, UCHAR minor, SYSCTL_IRP_DISPOSITION disposition)
{
    return std::string(1, who) + ":" + std::to_string(minor) + ":" + DispositionName(disposition);
}

// The WMI library calls this when it builds the registration. WMIREG_FLAG_INSTANCE_PDO makes
// instance names come from the PDO, so instanceName is left alone. registryPath points into the
// extension, so it stays valid as long as the device does. The filter never writes
// mofResourceName.
inline NTSTATUS QueryRegInfo(PDEVICE_OBJECT device, PULONG regFlags, PUNICODE_STRING instanceName,
                             PUNICODE_STRING* registryPath, PUNICODE_STRING mofResourceName, PDEVICE_OBJECT* pdo)
{
    UNREFERENCED_PARAMETER(instanceName);
    ProviderExtension* extension = ExtensionOf(device);
    *regFlags = WMIREG_FLAG_INSTANCE_PDO;
    *registryPath = &extension->registryPath;
    if (extension->who == 'F') {
        RtlInitUnicodeString(mofResourceName, u"MofResourceName");
    }
    *pdo = extension->pdo;
    return STATUS_SUCCESS;
}

// Fills instanceCount consecutive instances starting at instanceIndex, each as {values[k], k}, and
// completes the IRP on every path. A query for both counter instances with 16 bytes writes
// {100,0}{200,1}. With only 8 bytes, it fails with STATUS_BUFFER_TOO_SMALL and reports 16 as the
// size needed.
inline NTSTATUS QueryBlock(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex, ULONG instanceCount,
                           PULONG instanceLengths, ULONG bufferAvail, PUCHAR buffer)
{
    UNREFERENCED_PARAMETER(guidIndex);
    const ULONG needed = instanceCount * kInstanceBytes;
    if (bufferAvail < needed) {
        return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, needed, IO_NO_INCREMENT);
    }
    for (ULONG i = 0; i < instanceCount; ++i) {
        const ULONG block[2] = {ExtensionOf(device)->values[instanceIndex + i], instanceIndex + i};
        std::memcpy(buffer + i * kInstanceBytes, block, kInstanceBytes);
        instanceLengths[i] = kInstanceBytes;
    }
    return WmiCompleteRequest(device, irp, STATUS_SUCCESS, needed, IO_NO_INCREMENT);
}

// Stores the first ULONG of the buffer as the instance's new value and ignores any bytes after it.
// Fewer than 4 bytes gives STATUS_INFO_LENGTH_MISMATCH.
inline NTSTATUS SetBlock(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex, ULONG bufferSize,
                         PUCHAR buffer)
{
    UNREFERENCED_PARAMETER(guidIndex);
    if (bufferSize < sizeof(ULONG)) {
        return WmiCompleteRequest(device, irp, STATUS_INFO_LENGTH_MISMATCH, 0, IO_NO_INCREMENT);
    }
    std::memcpy(&ExtensionOf(device)->values[instanceIndex], buffer, sizeof(ULONG));
    return WmiCompleteRequest(device, irp, STATUS_SUCCESS, sizeof(ULONG), IO_NO_INCREMENT);
}

// Stricter than SetBlock on size: an 8-byte buffer fails here but passes SetBlock. Only a valid
// item reaches SetBlock, which then completes the IRP.
inline NTSTATUS SetItem(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex, ULONG itemId,
                        ULONG bufferSize, PUCHAR buffer)
{
    if (itemId != kValueItemId) {
        return WmiCompleteRequest(device, irp, STATUS_WMI_ITEMID_NOT_FOUND, 0, IO_NO_INCREMENT);
    }
    if (bufferSize != sizeof(ULONG)) {
        return WmiCompleteRequest(device, irp, STATUS_INFO_LENGTH_MISMATCH, 0, IO_NO_INCREMENT);
    }
    return SetBlock(device, irp, guidIndex, instanceIndex, bufferSize, buffer);
}

// Every system-control IRP goes through the WMI library, and its disposition is logged before it
// is acted on. IrpProcessed means the library already completed the IRP. IrpNotCompleted leaves
// completion to this driver. Any other disposition sends the IRP down unchanged to the lower
// device.
inline NTSTATUS ProviderSystemControl(PDEVICE_OBJECT device, PIRP irp)
{
    ProviderExtension* extension = ExtensionOf(device);
    // The minor code is read before WmiSystemControl, because the IRP may already be completed
    // once that call returns.
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    SYSCTL_IRP_DISPOSITION disposition;
    const NTSTATUS status = WmiSystemControl(&extension->wmi, device, irp, &disposition);
    provider->dispositions.push_back(Logged(extension->who, minor, disposition));
    switch (disposition) {
    case IrpProcessed:
        return status;
    case IrpNotCompleted:
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    default:
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(extension->lower, irp);
    }
}

// Every PnP IRP is passed down. On removal, the device deregisters from WMI first, unless
// skipDeregister is set.
inline NTSTATUS ProviderPnp(PDEVICE_OBJECT device, PIRP irp)
{
    ProviderExtension* extension = ExtensionOf(device);
    // The minor code is read before IoCallDriver, because lower drivers may complete the IRP.
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_REMOVE_DEVICE && !provider->options.skipDeregister) {
        IoWMIRegistrationControl(device, WMIREG_ACTION_DEREGISTER);
    }
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(extension->lower, irp);
    // Detach and delete happen only after the lower stack has handled the remove. extension->lower
    // is read before IoDeleteDevice frees the extension.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(extension->lower);
        IoDeleteDevice(device);
    }
    return status;
}

// Each context holds exactly one GUID: kCounterGuid with 2 instances for 'F', kFilterGuid with 1
// for 'U'. The context is zeroed first, so every routine not set here stays null. GuidList points
// into the extension, so the context is valid only while the device exists.
inline void FillWmiContext(ProviderExtension& extension)
{
    extension.guid = WMIGUIDREGINFO{extension.who == 'F' ? &kCounterGuid : &kFilterGuid,
                                    extension.who == 'F' ? 2u : 1u, 0};
    extension.wmi = WMILIB_CONTEXT{};
    extension.wmi.GuidCount = 1;
    extension.wmi.GuidList = &extension.guid;
    extension.wmi.QueryWmiRegInfo = QueryRegInfo;
    extension.wmi.QueryWmiDataBlock = QueryBlock;
    if (!provider->options.withoutSetRoutines) {
        extension.wmi.SetWmiDataBlock = SetBlock;
        extension.wmi.SetWmiDataItem = SetItem;
    }
}

// Registration comes last, so when the library asks QueryRegInfo, who, pdo, registryPath and the
// context are already filled in. If registration fails, the attach is undone and the device
// deleted. DO_DEVICE_INITIALIZING is cleared only on success.
inline NTSTATUS ProviderAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, char who)
{
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(ProviderExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ProviderExtension* extension = ExtensionOf(device);
    extension->who = who;
    extension->pdo = pdo;
    // QueryBlock reports these as 100 for instance 0 and 200 for instance 1 until a set changes
    // them.
    extension->values[0] = 100;
    extension->values[1] = 200;
    RtlInitUnicodeString(&extension->registryPath, who == 'F' ? u"\\Registry\\Machine\\System\\CurrentControlSet"
                                                                 u"\\Services\\WmiTestFunction"
                                                               : u"\\Registry\\Machine\\System\\CurrentControlSet"
                                                                 u"\\Services\\WmiTestFilter");
    // ProviderSystemControl and ProviderPnp forward IRPs to this device.
    extension->lower = IoAttachDeviceToDeviceStack(device, pdo);
    FillWmiContext(*extension);
    status = IoWMIRegistrationControl(device, WMIREG_ACTION_REGISTER);
    if (!NT_SUCCESS(status)) {
        IoDetachDevice(extension->lower);
        IoDeleteDevice(device);
        return status;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Both drivers share the dispatch routines. AddDevice takes no context, so each captureless lambda
// fixes its own 'F' or 'U', and `who` picks between them.
inline NTSTATUS ProviderEntry(PDRIVER_OBJECT driver, char who)
{
    driver->MajorFunction[IRP_MJ_PNP] = ProviderPnp;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = ProviderSystemControl;
    PDRIVER_ADD_DEVICE addFunction = [](PDRIVER_OBJECT d, PDEVICE_OBJECT pdo) { return ProviderAddDevice(d, pdo, 'F'); };
    PDRIVER_ADD_DEVICE addFilter = [](PDRIVER_OBJECT d, PDEVICE_OBJECT pdo) { return ProviderAddDevice(d, pdo, 'U'); };
    driver->DriverExtension->AddDevice = who == 'F' ? addFunction : addFilter;
    return STATUS_SUCCESS;
}

// The two providers installed for kHardwareId on the test bus, the function
// driver's image carrying a binary MOF resource.
struct WmiFixture {
    ProviderState state;
    sim::Machine& machine = sim::Machine::Current();
    sim::PnpManager& pnp = sim::PnpManager::Of(machine);
    sim::TestBus& bus = machine.Service<sim::TestBus>();
    sim::Wmi& wmi = sim::Wmi::Of(machine);
    PDEVICE_OBJECT pdo = nullptr;

    // Points provider at this fixture's state, then installs the function image (which carries the
    // MOF resource) with the filter image, and starts the bus. No device exists until Plug.
    explicit WmiFixture(ProviderOptions options = {})
    {
        state.options = options;
        provider = &state;
        sim::DriverImage function{u"\\Driver\\WmiTestFunction",
                                  [](PDRIVER_OBJECT d, PUNICODE_STRING) { return ProviderEntry(d, 'F'); },
                                  {sim::DriverResource{u"MOFDATA", u"MOFRESOURCENAME", 1033, kMofBytes}}};
        sim::DriverImage filter{u"\\Driver\\WmiTestFilter",
                                [](PDRIVER_OBJECT d, PUNICODE_STRING) { return ProviderEntry(d, 'U'); }};
        pnp.RegisterInstall(kHardwareId, sim::InstallDescription{function, {filter}, {}});
        bus.Start();
    }

    // Plugging with instance id "3" is what adds both devices. The PDO is kept for InstanceName,
    // FunctionDevice and FilterDevice.
    PDEVICE_OBJECT Plug()
    {
        pdo = bus.Plug(kHardwareId, u"3");
        return pdo;
    }

    // Builds the device-instance path, then "_", then one digit, so only indexes 0 to 9 give a
    // correct name; index 1 gives the path followed by "_1".
    std::u16string InstanceName(ULONG index) const
    {
        return machine.Service<sim::DeviceInstances>().PathOf(pdo) + u"_" +
               std::u16string(1, static_cast<char16_t>(u'0' + index));
    }

    // Both accessors rely on the stack order: the function device sits directly above the PDO and
    // the filter above it.
    PDEVICE_OBJECT FunctionDevice() const { return pdo->AttachedDevice; }
    PDEVICE_OBJECT FilterDevice() const { return pdo->AttachedDevice->AttachedDevice; }

    // Swapping hands back the log and leaves it empty, so each call returns only what was logged
    // since the previous one.
    std::vector<std::string> TakeDispositions()
    {
        std::vector<std::string> taken;
        taken.swap(state.dispositions);
        return taken;
    }
};

// The ULONG in native byte order, matching what QueryBlock copies with memcpy.
inline std::vector<UCHAR> Bytes(ULONG value)
{
    std::vector<UCHAR> bytes(sizeof(ULONG));
    std::memcpy(bytes.data(), &value, sizeof(ULONG));
    return bytes;
}

// The 8 bytes QueryBlock writes for one instance: InstanceBlock(200, 1) is Bytes(200) followed by
// Bytes(1).
inline std::vector<UCHAR> InstanceBlock(ULONG value, ULONG index)
{
    std::vector<UCHAR> bytes = Bytes(value);
    const std::vector<UCHAR> second = Bytes(index);
    bytes.insert(bytes.end(), second.begin(), second.end());
    return bytes;
}

}  // namespace wmitest
