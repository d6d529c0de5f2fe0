// Object names: symbolic links, device interfaces, the resolution of a path to
// the top of a device stack with the rest of the path as the file name, the
// checks made before a driver sees a create, and the leak checks at shutdown.
#include "sim_test.h"

#include "kernel/names.h"
#include "sim/device_instances.h"
#include "sim/io_open.h"
#include "sim/iomanager.h"
#include "sim/object_names.h"
#include "sim/pool_control.h"

#include <string>
#include <vector>

using namespace simtest;

namespace {

// Drives the simulated object manager and I/O manager through the kernel naming calls and checks
// what each one makes visible or openable. A DeviceStack loads two drivers that send every major
// function to RecordingDispatch. It then creates a PDO bound to an instance path, attaches an FDO
// above it, and points the global `seen` at its own Seen record, so a test reads what its stack's
// drivers were sent. Small helpers wrap links, interface state and opens over UNICODE_STRINGs
// built from named u16string locals. Tests undo every link and enabled interface they create,
// because the NameLeaks tests show that a leftover one stops the machine.
DEFINE_GUID(kUsbInterface, 0x0a274201, 0xf52f, 0x11d4, 0x94, 0x42, 0x00, 0x60, 0x67, 0x72, 0x8d, 0x60);
DEFINE_GUID(kComPortInterface, 0x86E0D1E0, 0x8089, 0x11D0, 0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73);

constexpr char16_t kInstancePath[] = u"USB\\VID_0547&PID_1002\\5&2a3c&0&1";
constexpr char16_t kUsbLinkName[] = u"\\??\\USB#VID_0547&PID_1002#5&2a3c&0&1#{0a274201-f52f-11d4-9442-006067728d60}";

// What the drivers of the stack saw.
struct Seen {
    int creates = 0;
    int cleanups = 0;
    int closes = 0;
    // The device the create IRP arrived at. Tests compare it with the FDO to show that resolution
    // reaches the top of the stack, not the device the name pointed to.
    PDEVICE_OBJECT createdOn = nullptr;
    // The part of the opened path left after the device or interface name, as the file object
    // carried it at create time. It is empty when nothing follows.
    std::u16string fileName;
    // What RecordingDispatch returns for a create. A test sets a failure here to make the driver
    // refuse creates.
    NTSTATUS createStatus = STATUS_SUCCESS;
};
// Dispatch routines receive only the device and the IRP, so the record is reached through this
// global. Each DeviceStack constructor repoints it, so the most recently built stack receives
// every event.
Seen* seen = nullptr;

// Shared by both drivers, so whichever device an IRP reaches does the recording. Every IRP is
// completed here and never passed down, so a create sent to the FDO is not seen by the PDO. Majors
// other than create, cleanup and close fail with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS RecordingDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    switch (location->MajorFunction) {
    case IRP_MJ_CREATE:
        ++seen->creates;
        seen->createdOn = device;
        seen->fileName = sim::ToU16String(location->FileObject->FileName);
        status = seen->createStatus;
        break;
    case IRP_MJ_CLEANUP:
        ++seen->cleanups;
        break;
    case IRP_MJ_CLOSE:
        ++seen->closes;
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    // The status goes into the IRP before completion, because the I/O manager reads the IoStatus
    // block; the return value matches it.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS RecordingEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Fills every slot, so no request reaches an empty entry.
    for (auto& slot : driver->MajorFunction) {
        slot = RecordingDispatch;
    }
    return STATUS_SUCCESS;
}

// The reference is non-const, so a temporary cannot be passed. Each helper below takes its strings
// by value, so a named local lives across the kernel call that uses the result.
UNICODE_STRING Text(std::u16string& text)
{
    return sim::UnicodeStringOver(text);
}

NTSTATUS CreateLink(std::u16string link, std::u16string target)
{
    UNICODE_STRING linkName = Text(link);
    UNICODE_STRING targetName = Text(target);
    return IoCreateSymbolicLink(&linkName, &targetName);
}

NTSTATUS DeleteLink(std::u16string link)
{
    UNICODE_STRING linkName = Text(link);
    return IoDeleteSymbolicLink(&linkName);
}

NTSTATUS SetState(std::u16string link, bool enable)
{
    UNICODE_STRING linkName = Text(link);
    return IoSetDeviceInterfaceState(&linkName, enable ? TRUE : FALSE);
}

// A PDO the Plug and Play manager knows by its instance path, optionally
// named, with a function device attached above it.
struct DeviceStack {
    Seen record;
    PDRIVER_OBJECT busDriver = nullptr;
    PDRIVER_OBJECT functionDriver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;

    // The order matters. The PDO is bound to kInstancePath before anything else, because
    // IoRegisterDeviceInterface refuses an unbound device and builds the link name from that path.
    // The FDO is attached above it. exclusiveFdo sets the exclusive flag on the FDO only, the
    // device that opens end up at.
    explicit DeviceStack(const char16_t* pdoName = nullptr, bool exclusiveFdo = false)
    {
        seen = &record;
        sim::Machine& machine = sim::Machine::Current();
        sim::IoManager& io = sim::IoManager::Of(machine);
        busDriver = io.LoadDriver(u"\\Driver\\Bus", RecordingEntry);
        functionDriver = io.LoadDriver(u"\\Driver\\Function", RecordingEntry);
        // When no name is given, an empty string still gives Text a named local, but a null
        // pointer is passed so the PDO stays unnamed.
        std::u16string name = pdoName != nullptr ? pdoName : u"";
        UNICODE_STRING nameString = Text(name);
        EXPECT_EQ(IoCreateDevice(busDriver, 0, pdoName != nullptr ? &nameString : nullptr, FILE_DEVICE_UNKNOWN, 0,
                                 FALSE, &pdo),
                  STATUS_SUCCESS);
        // The initializing flag must be cleared: ADeviceStillInitializingRefusesOpens shows that
        // opens fail with STATUS_NO_SUCH_DEVICE while it is set.
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        machine.Service<sim::DeviceInstances>().Bind(pdo, kInstancePath);
        EXPECT_EQ(IoCreateDevice(functionDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, exclusiveFdo ? TRUE : FALSE, &fdo),
                  STATUS_SUCCESS);
        IoAttachDeviceToDeviceStack(fdo, pdo);
        fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    }

    // Teardown mirrors setup in reverse: interfaces, the instance binding, the devices, then the
    // function driver before the bus driver. Nothing is done once the machine has halted, for
    // example after ExpectStop stopped it.
    ~DeviceStack()
    {
        sim::Machine& machine = sim::Machine::Current();
        if (machine.Halted()) {
            return;
        }
        // Tests that drop the interfaces themselves, or that want one left enabled at shutdown,
        // clear this flag.
        if (dropInterfaces) {
            sim::ObjectNames::Of(machine).RemoveInterfacesOf(pdo);
        }
        machine.Service<sim::DeviceInstances>().Unbind(pdo);
        // DeleteDevices may already have run in the test; this flag keeps the devices from being
        // deleted twice.
        if (!deleted) {
            DeleteDevices();
        }
        sim::IoManager& io = sim::IoManager::Of(machine);
        io.UnloadDriver(functionDriver);
        io.UnloadDriver(busDriver);
    }

    void DeleteDevices()
    {
        // IoDetachDevice on the PDO detaches the device attached to it, the FDO. This happens
        // before either device is deleted.
        IoDetachDevice(pdo);
        IoDeleteDevice(fdo);
        IoDeleteDevice(pdo);
        deleted = true;
    }

    bool dropInterfaces = true;  // as the Plug and Play manager does when the PDO goes
    // Set by DeleteDevices.
    bool deleted = false;

    // Registers and enables an interface; returns its link name.
    std::u16string EnableInterface(const GUID& guid, std::u16string reference = u"")
    {
        // An empty reference passes null, so the name gets no reference suffix.
        UNICODE_STRING referenceString = Text(reference);
        UNICODE_STRING link{};
        EXPECT_EQ(IoRegisterDeviceInterface(pdo, &guid, reference.empty() ? nullptr : &referenceString, &link),
                  STATUS_SUCCESS);
        // The name is copied before RtlFreeUnicodeString releases the buffer the kernel allocated
        // for it. The caller must disable the interface before the test ends, or the leak check
        // fires.
        std::u16string name = sim::ToU16String(link);
        RtlFreeUnicodeString(&link);
        EXPECT_EQ(SetState(name, true), STATUS_SUCCESS);
        return name;
    }
};

NTSTATUS Open(std::u16string path, PFILE_OBJECT* file)
{
    // Uses default open parameters.
    return sim::OpenFileObject(path, sim::OpenParameters{}, file);
}

// Cleanup must come before close, as it does for a real handle. The ASSERT returns from this
// helper only, not from the calling test.
void OpenAndClose(std::u16string path)
{
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(Open(path, &file), STATUS_SUCCESS);
    EXPECT_EQ(sim::CleanupFileObject(file), STATUS_SUCCESS);
    EXPECT_EQ(sim::CloseFileObject(file), STATUS_SUCCESS);
}

}  // namespace

TEST(SymbolicLinks, ASecondLinkOfTheSameNameCollidesInEitherSpelling)
{
    RunOnMachine([] {
        EXPECT_EQ(CreateLink(u"\\DosDevices\\COM5", u"\\Device\\Serial0"), STATUS_SUCCESS);
        EXPECT_EQ(CreateLink(u"\\DosDevices\\COM5", u"\\Device\\Serial1"), STATUS_OBJECT_NAME_COLLISION);
        EXPECT_EQ(CreateLink(u"\\??\\com5", u"\\Device\\Serial1"), STATUS_OBJECT_NAME_COLLISION);
        EXPECT_EQ(sim::ObjectNames::Of(sim::Machine::Current()).LinkTarget(u"\\??\\COM5"), u"\\Device\\Serial0");
        EXPECT_EQ(DeleteLink(u"\\??\\COM5"), STATUS_SUCCESS);
        EXPECT_EQ(CreateLink(u"\\??\\COM5", u"\\Device\\Serial1"), STATUS_SUCCESS);
        EXPECT_EQ(DeleteLink(u"\\DosDevices\\COM5"), STATUS_SUCCESS);
    });
}

TEST(SymbolicLinks, DeletingALinkThatDoesNotExistIsNameNotFound)
{
    RunOnMachine([] {
        EXPECT_EQ(DeleteLink(u"\\DosDevices\\COM9"), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(CreateLink(u"\\DosDevices\\COM9", u"\\Device\\Serial0"), STATUS_SUCCESS);
        EXPECT_EQ(DeleteLink(u"\\DosDevices\\COM9"), STATUS_SUCCESS);
        EXPECT_EQ(DeleteLink(u"\\DosDevices\\COM9"), STATUS_OBJECT_NAME_NOT_FOUND);
    });
}

TEST(SymbolicLinks, ALinkCannotTakeTheNameOfADevice)
{
    RunOnMachine([] {
        DeviceStack stack(u"\\Device\\UsbPdo");
        // Devices and links share one namespace. The name differs from the device's only in case,
        // and it still collides.
        EXPECT_EQ(CreateLink(u"\\Device\\usbpdo", u"\\Device\\Other"), STATUS_OBJECT_NAME_COLLISION);
    });
}

TEST(SymbolicLinks, DosDeviceNamesListLinksAndEnabledInterfacesWithoutThePrefix)
{
    RunOnMachine([] {
        DeviceStack stack;
        const std::u16string link = stack.EnableInterface(kUsbInterface);
        ASSERT_EQ(CreateLink(u"\\DosDevices\\COM5", link), STATUS_SUCCESS);
        ASSERT_EQ(CreateLink(u"\\??\\COM3", u"\\Device\\Serial0"), STATUS_SUCCESS);
        ASSERT_EQ(CreateLink(u"\\Device\\Alias", u"\\Device\\Serial0"), STATUS_SUCCESS);
        const std::vector<std::u16string> expected = {u"COM3", u"COM5", link.substr(4)};
        EXPECT_EQ(sim::ObjectNames::Of(sim::Machine::Current()).DosDeviceNames(), expected);
        DeleteLink(u"\\??\\COM5");
        DeleteLink(u"\\??\\COM3");
        DeleteLink(u"\\Device\\Alias");
        SetState(link, false);
    });
}

TEST(DeviceInterfaces, LinkNameIsBuiltFromTheInstancePathAndTheClassGuid)
{
    RunOnMachine([] {
        DeviceStack stack;
        struct Case {
            std::u16string reference;
            std::u16string expected;
        };
        const std::vector<Case> cases = {
            {u"", kUsbLinkName},
            {u"Port1", std::u16string(kUsbLinkName) + u"\\Port1"},
        };
        for (const Case& test : cases) {
            std::u16string reference = test.reference;
            UNICODE_STRING referenceString = Text(reference);
            UNICODE_STRING link{};
            ASSERT_EQ(IoRegisterDeviceInterface(stack.pdo, &kUsbInterface,
                                                reference.empty() ? nullptr : &referenceString, &link),
                      STATUS_SUCCESS);
            EXPECT_EQ(sim::ToU16String(link), test.expected);
            // The caller frees the name: it is a paged pool block holding a terminated copy.
            auto block = sim::PoolBlockContaining(sim::Machine::Current(), link.Buffer);
            ASSERT_TRUE(block.has_value());
            EXPECT_EQ(block->type, PagedPool);
            // Length counts bytes, so Length / sizeof(WCHAR) indexes the character just past the
            // name, which must be the terminator.
            EXPECT_EQ(link.Buffer[link.Length / sizeof(WCHAR)], u'\0');
            RtlFreeUnicodeString(&link);
        }
    });
}

// A second registration of the same PDO and class returns the identical name and does not reset
// the enabled state to disabled.
TEST(DeviceInterfaces, RegisteringAgainReturnsTheSameNameAndKeepsTheState)
{
    RunOnMachine([] {
        DeviceStack stack;
        const std::u16string first = stack.EnableInterface(kUsbInterface);
        UNICODE_STRING again{};
        ASSERT_EQ(IoRegisterDeviceInterface(stack.pdo, &kUsbInterface, nullptr, &again), STATUS_SUCCESS);
        EXPECT_EQ(sim::ToU16String(again), first);
        RtlFreeUnicodeString(&again);
        EXPECT_TRUE(sim::ObjectNames::Of(sim::Machine::Current()).InterfaceEnabled(first));
        SetState(first, false);
    });
}

TEST(DeviceInterfaces, ADeviceThatIsNotAnEnumeratedPdoCannotRegister)
{
    RunOnMachine([] {
        DeviceStack stack;
        UNICODE_STRING link{};
        // The FDO was never bound to an instance path, so registration fails and the output string
        // is left without a buffer.
        EXPECT_EQ(IoRegisterDeviceInterface(stack.fdo, &kUsbInterface, nullptr, &link), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(link.Buffer, nullptr);
    });
}

// Each class lists only its own enabled links. Disabling removes a link from the list, and
// enabling it again restores it.
TEST(DeviceInterfaces, EnumerationListsOnlyEnabledInstancesOfTheClass)
{
    RunOnMachine([] {
        DeviceStack stack;
        sim::ObjectNames& names = sim::ObjectNames::Of(sim::Machine::Current());
        const std::u16string usb = stack.EnableInterface(kUsbInterface);
        const std::u16string port = stack.EnableInterface(kComPortInterface);
        EXPECT_EQ(names.EnabledInterfaces(kUsbInterface), std::vector<std::u16string>{usb});
        EXPECT_EQ(names.EnabledInterfaces(kComPortInterface), std::vector<std::u16string>{port});

        EXPECT_EQ(SetState(usb, false), STATUS_SUCCESS);
        EXPECT_TRUE(names.EnabledInterfaces(kUsbInterface).empty());
        EXPECT_EQ(SetState(usb, true), STATUS_SUCCESS);
        EXPECT_EQ(names.EnabledInterfaces(kUsbInterface), std::vector<std::u16string>{usb});
        SetState(usb, false);
        SetState(port, false);
    });
}

TEST(DeviceInterfaces, RepeatedEnableOrDisableSucceedsAndChangesNothing)
{
    RunOnMachine([] {
        DeviceStack stack;
        sim::ObjectNames& names = sim::ObjectNames::Of(sim::Machine::Current());
        const std::u16string link = stack.EnableInterface(kUsbInterface);
        // Enabling an already enabled interface and disabling a disabled one both succeed.
        EXPECT_EQ(SetState(link, true), STATUS_SUCCESS);
        EXPECT_TRUE(names.InterfaceEnabled(link));
        EXPECT_EQ(SetState(link, false), STATUS_SUCCESS);
        EXPECT_EQ(SetState(link, false), STATUS_SUCCESS);
        EXPECT_FALSE(names.InterfaceEnabled(link));
    });
}

TEST(DeviceInterfaces, SettingTheStateOfAnUnknownNameIsNameNotFound)
{
    RunOnMachine([] {
        // The link was never registered in this test, so both states report name not found.
        EXPECT_EQ(SetState(kUsbLinkName, true), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(SetState(kUsbLinkName, false), STATUS_OBJECT_NAME_NOT_FOUND);
    });
}

TEST(DeviceInterfaces, RemovingAPdoDropsItsInterfacesAndReportsThoseStillEnabled)
{
    RunOnMachine([] {
        DeviceStack stack;
        sim::ObjectNames& names = sim::ObjectNames::Of(sim::Machine::Current());
        const std::u16string usb = stack.EnableInterface(kUsbInterface);
        const std::u16string port = stack.EnableInterface(kComPortInterface);
        SetState(port, false);
        // Only the link that was still enabled is reported. After removal, neither link can be set
        // or opened. The destructor's later RemoveInterfacesOf finds nothing left.
        EXPECT_EQ(names.RemoveInterfacesOf(stack.pdo), std::vector<std::u16string>{usb});
        EXPECT_FALSE(names.InterfaceEnabled(usb));
        EXPECT_EQ(SetState(port, true), STATUS_OBJECT_NAME_NOT_FOUND);
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(Open(usb, &file), STATUS_OBJECT_NAME_NOT_FOUND);
    });
}

TEST(NameResolution, ADosNameReachesTheTopOfThePdoStackThroughTwoLinks)
{
    RunOnMachine([] {
        DeviceStack stack;
        const std::u16string port = stack.EnableInterface(kComPortInterface);
        ASSERT_EQ(CreateLink(u"\\DosDevices\\COM5", u"\\??\\PortAlias"), STATUS_SUCCESS);
        ASSERT_EQ(CreateLink(u"\\??\\PortAlias", port), STATUS_SUCCESS);

        PFILE_OBJECT file = nullptr;
        ASSERT_EQ(Open(u"\\??\\com5", &file), STATUS_SUCCESS);
        EXPECT_EQ(stack.record.createdOn, stack.fdo);
        EXPECT_EQ(stack.record.fileName, u"");
        // The file object keeps the resolved device, the PDO. TargetDeviceOf gives the FDO that
        // received the create.
        EXPECT_EQ(file->DeviceObject, stack.pdo);
        EXPECT_EQ(sim::TargetDeviceOf(file), stack.fdo);
        EXPECT_EQ(sim::CleanupFileObject(file), STATUS_SUCCESS);
        EXPECT_EQ(sim::CloseFileObject(file), STATUS_SUCCESS);
        EXPECT_EQ(stack.record.cleanups, 1);
        EXPECT_EQ(stack.record.closes, 1);

        DeleteLink(u"\\??\\COM5");
        DeleteLink(u"\\??\\PortAlias");
        SetState(port, false);
    });
}

TEST(NameResolution, TheRestOfAnInterfacePathBecomesTheFileName)
{
    RunOnMachine([] {
        DeviceStack stack;
        const std::u16string link = stack.EnableInterface(kUsbInterface);
        OpenAndClose(link + u"\\PIPE01");
        EXPECT_EQ(stack.record.createdOn, stack.fdo);
        // The remainder keeps its leading backslash.
        EXPECT_EQ(stack.record.fileName, u"\\PIPE01");
        SetState(link, false);
    });
}

TEST(NameResolution, ANamedDeviceOpensTheTopOfItsStack)
{
    RunOnMachine([] {
        DeviceStack stack(u"\\Device\\UsbPdo");
        // The device name matches regardless of case, and the create still goes to the FDO above
        // the named PDO.
        OpenAndClose(u"\\DEVICE\\usbpdo\\EP81");
        EXPECT_EQ(stack.record.createdOn, stack.fdo);
        EXPECT_EQ(stack.record.fileName, u"\\EP81");
    });
}

TEST(NameResolution, PathsThatLeadNowhereAreNameNotFound)
{
    RunOnMachine([] {
        DeviceStack stack(u"\\Device\\UsbPdo");
        const std::u16string disabled = stack.EnableInterface(kUsbInterface);
        SetState(disabled, false);
        ASSERT_EQ(CreateLink(u"\\??\\Dangling", u"\\Device\\Missing"), STATUS_SUCCESS);
        ASSERT_EQ(CreateLink(u"\\??\\LoopA", u"\\??\\LoopB"), STATUS_SUCCESS);
        ASSERT_EQ(CreateLink(u"\\??\\LoopB", u"\\??\\LoopA"), STATUS_SUCCESS);
        // The paths cover a missing name, a link to a missing device, a two-link loop with a
        // remainder, a disabled interface, and a name that only starts with a device's name.
        // "\Device\UsbPdoX" fails, so matching does not stop partway through a path component. The
        // loop must end in failure, not recurse forever.
        for (const std::u16string path : {u"\\??\\COM7", u"\\??\\Dangling", u"\\??\\LoopA\\PIPE00", disabled.c_str(),
                                          u"\\Device\\UsbPdoX"}) {
            PFILE_OBJECT file = nullptr;
            EXPECT_EQ(Open(path, &file), STATUS_OBJECT_NAME_NOT_FOUND) << sim::ToUtf8(path);
            EXPECT_EQ(file, nullptr);
        }
        // None of these failures reached a driver.
        EXPECT_EQ(stack.record.creates, 0);
        DeleteLink(u"\\??\\Dangling");
        DeleteLink(u"\\??\\LoopA");
        DeleteLink(u"\\??\\LoopB");
    });
}

TEST(NameResolution, ADeletedDeviceBehindAnInterfaceIsNameNotFound)
{
    RunOnMachine([] {
        DeviceStack stack;
        const std::u16string link = stack.EnableInterface(kUsbInterface);
        // Deleted while someone still holds a reference: the object lives on, but opens fail.
        ObReferenceObject(stack.pdo);
        stack.DeleteDevices();
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(Open(link, &file), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(stack.record.creates, 0);
        // The interfaces are removed and the reference dropped by hand. dropInterfaces is then
        // cleared, so the destructor does not call RemoveInterfacesOf on the PDO again.
        sim::ObjectNames::Of(sim::Machine::Current()).RemoveInterfacesOf(stack.pdo);
        ObDereferenceObject(stack.pdo);
        stack.dropInterfaces = false;
    });
}

TEST(OpenChecks, ADeviceStillInitializingRefusesOpens)
{
    RunOnMachine([] {
        DeviceStack stack;
        const std::u16string link = stack.EnableInterface(kUsbInterface);
        // The flag is checked on the FDO, the top of the stack, and the open fails before the
        // driver sees a create.
        stack.fdo->Flags |= DO_DEVICE_INITIALIZING;
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(Open(link, &file), STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(stack.record.creates, 0);
        stack.fdo->Flags &= ~DO_DEVICE_INITIALIZING;
        OpenAndClose(link);
        EXPECT_EQ(stack.record.creates, 1);
        SetState(link, false);
    });
}

TEST(OpenChecks, AnExclusiveDeviceAdmitsOneFileObjectAtATime)
{
    RunOnMachine([] {
        DeviceStack stack(nullptr, true);
        const std::u16string link = stack.EnableInterface(kComPortInterface);
        PFILE_OBJECT first = nullptr;
        ASSERT_EQ(Open(link, &first), STATUS_SUCCESS);
        PFILE_OBJECT second = nullptr;
        EXPECT_EQ(Open(link, &second), STATUS_ACCESS_DENIED);
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(stack.record.creates, 1);
        // The file object counts until its close, not its cleanup.
        sim::CleanupFileObject(first);
        // The second open is refused without reaching the driver, so only one create is counted
        // until the first file object is closed.
        EXPECT_EQ(Open(link, &second), STATUS_ACCESS_DENIED);
        sim::CloseFileObject(first);
        OpenAndClose(link);
        EXPECT_EQ(stack.record.creates, 2);
        SetState(link, false);
    });
}

TEST(OpenChecks, AFailedCreateLeavesNoFileObjectAndIsNeverClosed)
{
    RunOnMachine([] {
        DeviceStack stack;
        const std::u16string link = stack.EnableInterface(kUsbInterface);
        // The driver's failure status is returned unchanged to the opener.
        stack.record.createStatus = STATUS_INVALID_HANDLE;
        sim::IoManager& io = sim::IoManager::Of(sim::Machine::Current());
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(Open(link + u"\\PIPE07", &file), STATUS_INVALID_HANDLE);
        EXPECT_EQ(file, nullptr);
        // No file object survives, and neither cleanup nor close is sent for a create that failed.
        EXPECT_EQ(io.LiveFileObjects(), 0u);
        EXPECT_EQ(stack.record.cleanups, 0);
        EXPECT_EQ(stack.record.closes, 0);
        SetState(link, false);
    });
}

TEST(NameLeaks, ALinkLeftAtShutdownStopsTheMachine)
{
    // The link is never deleted, so the shutdown check must stop the machine with the
    // symbolic-link leak rule.
    ExpectStop(sim::rule::kSymbolicLinkLeak, [] {
        EXPECT_EQ(CreateLink(u"\\DosDevices\\COM5", u"\\Device\\Serial0"), STATUS_SUCCESS);
    });
}

TEST(NameLeaks, AnInterfaceLeftEnabledAtShutdownStopsTheMachine)
{
    ExpectStop(sim::rule::kDeviceInterfaceLeak, [] {
        DeviceStack stack;
        stack.EnableInterface(kUsbInterface);
        // With the flag cleared, the destructor leaves the interface enabled, so it is still there
        // at shutdown.
        stack.dropInterfaces = false;
    });
}

TEST(NameLeaks, AnInterfaceThatIsOnlyRegisteredIsNoLeak)
{
    RunOnMachine([] {
        DeviceStack stack;
        UNICODE_STRING link{};
        // A registered interface that is never enabled does not trip the leak check; the
        // destructor drops it.
        ASSERT_EQ(IoRegisterDeviceInterface(stack.pdo, &kUsbInterface, nullptr, &link), STATUS_SUCCESS);
        RtlFreeUnicodeString(&link);
    });
}
