// The WMI component and library with two providers in one device stack (a
// function driver and an upper filter): registration at AddDevice and
// deregistration at removal, queries and sets by GUID and instance name, the
// library's dispositions, buffers too small, and the verifier's rule for
// registrations left behind.
#include "wmi_test_provider.h"

#include "sim/iomanager.h"

using namespace simtest;
using namespace wmitest;

namespace {

// Linear search of the registration's GUID blocks with IsEqualGUID; returns the first match as a
// pointer into registration.guids, valid only while that registration is, or nullptr when the GUID
// is absent.
const sim::WmiGuidRegistration* BlockOf(const sim::WmiRegistration& registration, const GUID& guid)
{
    for (const auto& block : registration.guids) {
        if (IsEqualGUID(block.guid, guid)) {
            return &block;
        }
    }
    return nullptr;
}

// Copied out of the IRP's IoStatus so the values survive freeing the IRP.
struct RawOutcome {
    NTSTATUS status;
    ULONG_PTR information;
};

// A system-control request built by hand, for what the WMI component never
// sends: unknown GUIDs, instance indexes out of range, minor codes that are
// not WMI's.
RawOutcome SendRaw(PDEVICE_OBJECT provider, UCHAR minor, const GUID* guid, void* buffer, ULONG bufferSize)
{
    // Sending to the top of the stack lets every provider above `provider` see the request first;
    // the reference taken here is released at the end.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(provider);
    // The top device's StackSize gives a stack location for each driver from the top down.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    // A driver that completes the request overwrites this preset status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
    next->MinorFunction = minor;
    // The provider ID names `provider`, not the top device, so a filter above sees a request meant
    // for another provider and passes it on.
    next->Parameters.WMI.ProviderId = IoWMIDeviceObjectToProviderId(provider);
    next->Parameters.WMI.DataPath = const_cast<GUID*>(guid);
    next->Parameters.WMI.BufferSize = bufferSize;
    next->Parameters.WMI.Buffer = buffer;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Returning STATUS_MORE_PROCESSING_REQUIRED halts completion, so the IRP stays with this
    // function to read and free; the routine is requested on success, error and cancel, so the
    // event is set however the IRP completes.
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID event) {
            KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    // Only a pending request needs the wait; otherwise completion has already run and the status
    // is ready.
    if (IoCallDriver(top, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    // Read before IoFreeIrp ends the IRP's lifetime.
    const RawOutcome outcome{irp->IoStatus.Status, irp->IoStatus.Information};
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return outcome;
}

// Runs `body` on a machine with the providers' device plugged in, and
// removes the device afterwards.
void WithPluggedProviders(const std::function<void(WmiFixture&)>& body, ProviderOptions options = {})
{
    // A failed Plug returns from this lambda before body and removal; an ASSERT failing inside
    // body returns only from body, so the device is still removed.
    RunOnMachine([&] {
        WmiFixture fixture(options);
        ASSERT_NE(fixture.Plug(), nullptr);
        body(fixture);
        fixture.pnp.RemoveDevice(fixture.pdo);
    });
}

}  // namespace

TEST(Wmi, AddDeviceRegistrationKeepsBlocksPdoInstanceNamesRegistryPathAndMofName)
{
    WithPluggedProviders([](WmiFixture& fixture) {
        const sim::WmiRegistration* function = fixture.wmi.RegistrationOf(fixture.FunctionDevice());
        ASSERT_NE(function, nullptr);
        EXPECT_EQ(function->pdo, fixture.pdo);
        EXPECT_EQ(function->registryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\WmiTestFunction");
        EXPECT_EQ(function->mofResourceName, u"MofResourceName");
        const sim::WmiGuidRegistration* block = BlockOf(*function, kCounterGuid);
        ASSERT_NE(block, nullptr);
        EXPECT_NE(block->flags & WMIREG_FLAG_INSTANCE_PDO, 0u);
        // Two instance names for kCounterGuid, one for each instance index, matching what
        // InstanceName(0) and InstanceName(1) build for the fixture's PDO.
        EXPECT_EQ(block->instanceNames, (std::vector<std::u16string>{fixture.InstanceName(0), fixture.InstanceName(1)}));
        EXPECT_EQ(fixture.InstanceName(0), u"SIM\\VID_5A5A&PID_0E01\\3_0");

        const sim::WmiRegistration* filter = fixture.wmi.RegistrationOf(fixture.FilterDevice());
        ASSERT_NE(filter, nullptr);
        EXPECT_TRUE(filter->mofResourceName.empty());
        // One registration for each of the two devices in the stack.
        EXPECT_EQ(fixture.wmi.Registrations().size(), 2u);
        // The registration request is left to the caller to complete.
        EXPECT_EQ(fixture.TakeDispositions(), (std::vector<std::string>{Logged('F', IRP_MN_REGINFO, IrpNotCompleted),
                                                                        Logged('U', IRP_MN_REGINFO, IrpNotCompleted)}));
    });
}

TEST(Wmi, RegistrationFindsTheMofResourceItNamesWhateverTheCase)
{
    WithPluggedProviders([](WmiFixture& fixture) {
        const sim::WmiRegistration* function = fixture.wmi.RegistrationOf(fixture.FunctionDevice());
        ASSERT_NE(function, nullptr);
        const sim::DriverResource* mof = fixture.wmi.MofResource(*function);
        ASSERT_NE(mof, nullptr);
        // The registration spells the name "MofResourceName" while the resource is stored as
        // "MOFRESOURCENAME", so the lookup ignores case.
        EXPECT_EQ(mof->name, u"MOFRESOURCENAME");
        EXPECT_EQ(mof->language, 1033);
        EXPECT_EQ(mof->bytes, kMofBytes);
        // The filter names no resource.
        EXPECT_EQ(fixture.wmi.MofResource(*fixture.wmi.RegistrationOf(fixture.FilterDevice())), nullptr);
    });
}

TEST(Wmi, RemovalDeregistersAndLaterRequestsFindNoProvider)
{
    RunOnMachine([] {
        WmiFixture fixture;
        fixture.Plug();
        // Taken before removal, since InstanceName builds the name from fixture.pdo.
        const std::u16string instance = fixture.InstanceName(0);
        ASSERT_EQ(fixture.pnp.RemoveDevice(fixture.pdo), STATUS_SUCCESS);
        EXPECT_TRUE(fixture.wmi.Registrations().empty());
        // With no registration left the WMI component finds no provider for the GUID.
        EXPECT_EQ(fixture.wmi.QueryDataBlock(kCounterGuid, instance, 64).status, STATUS_WMI_GUID_NOT_FOUND);
    });
}

TEST(Wmi, RegistrationMadeToFailFailsAddDeviceAndRegistersNothing)
{
    RunOnMachine([] {
        WmiFixture fixture;
        fixture.wmi.FailNextRegistration(STATUS_INSUFFICIENT_RESOURCES);
        // Plug still returns the PDO, but its device node ends in the Failed state.
        PDEVICE_OBJECT pdo = fixture.Plug();
        ASSERT_NE(pdo, nullptr);
        EXPECT_EQ(fixture.pnp.Find(pdo)->state, sim::DeviceNodeState::Failed);
        EXPECT_TRUE(fixture.wmi.Registrations().empty());
        // The provider was never asked: the failure came before IRP_MN_REGINFO.
        EXPECT_TRUE(fixture.TakeDispositions().empty());
    });
}

TEST(Wmi, QueryOfOneInstanceReturnsItsBlockThroughTheProvidersAbove)
{
    WithPluggedProviders([](WmiFixture& fixture) {
        // Drops the entries logged while plugging, so the comparison below sees only this query's;
        // entries tagged 'U' come from the filter above and 'F' from the function driver, in the
        // order the IRP reaches them.
        fixture.TakeDispositions();
        const sim::WmiResult second = fixture.wmi.QueryDataBlock(kCounterGuid, fixture.InstanceName(1), 64);
        EXPECT_EQ(second.status, STATUS_SUCCESS);
        EXPECT_EQ(second.data, InstanceBlock(200, 1));
        // The filter above sees a request for another provider and passes it on.
        EXPECT_EQ(fixture.TakeDispositions(),
                  (std::vector<std::string>{Logged('U', IRP_MN_QUERY_SINGLE_INSTANCE, IrpForward),
                                            Logged('F', IRP_MN_QUERY_SINGLE_INSTANCE, IrpProcessed)}));
        // Instance names compare without regard to case.
        std::u16string lower = fixture.InstanceName(0);
        // Shifts each ASCII capital to lower case; other characters stay as they are.
        for (auto& c : lower) {
            c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
        }
        EXPECT_EQ(fixture.wmi.QueryDataBlock(kCounterGuid, lower, 64).data, InstanceBlock(100, 0));
        EXPECT_EQ(fixture.wmi.QueryDataBlock(kCounterGuid, u"NoSuchInstance_0", 64).status,
                  STATUS_WMI_INSTANCE_NOT_FOUND);
    });
}

TEST(Wmi, QueryIntoABufferTooSmallReturnsTheSizeTheProviderNeeds)
{
    struct Case {
        ULONG offered;
        NTSTATUS status;
        ULONG needed;
        std::size_t bytes;
    };
    // Each case plugs a fresh device; an offer one byte short of kInstanceBytes fails just like an
    // offer of 0, both report kInstanceBytes as needed, and a success reports no needed size.
    const Case cases[] = {
        {0, STATUS_BUFFER_TOO_SMALL, kInstanceBytes, 0},
        {kInstanceBytes - 1, STATUS_BUFFER_TOO_SMALL, kInstanceBytes, 0},
        {kInstanceBytes, STATUS_SUCCESS, 0, kInstanceBytes},
    };
    for (const Case& c : cases) {
        WithPluggedProviders([&c](WmiFixture& fixture) {
            const sim::WmiResult result = fixture.wmi.QueryDataBlock(kCounterGuid, fixture.InstanceName(0), c.offered);
            EXPECT_EQ(result.status, c.status) << "offered " << c.offered;
            EXPECT_EQ(result.neededSize, c.needed) << "offered " << c.offered;
            EXPECT_EQ(result.data.size(), c.bytes) << "offered " << c.offered;
        });
    }
}

TEST(Wmi, QueryOfAllInstancesNamesEachAndReportsTheSizeOfAllWhenTooSmall)
{
    WithPluggedProviders([](WmiFixture& fixture) {
        // Exactly room for both instances, which come back in instance order with their names.
        const sim::WmiAllDataResult all = fixture.wmi.QueryAllData(kCounterGuid, 2 * kInstanceBytes);
        ASSERT_EQ(all.status, STATUS_SUCCESS);
        ASSERT_EQ(all.instances.size(), 2u);
        EXPECT_EQ(all.instances[0].instanceName, fixture.InstanceName(0));
        EXPECT_EQ(all.instances[0].data, InstanceBlock(100, 0));
        EXPECT_EQ(all.instances[1].instanceName, fixture.InstanceName(1));
        EXPECT_EQ(all.instances[1].data, InstanceBlock(200, 1));

        // Room for one instance is not enough; no partial result comes back and the size reported
        // covers both.
        const sim::WmiAllDataResult small = fixture.wmi.QueryAllData(kCounterGuid, kInstanceBytes);
        EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(small.neededSize, 2 * kInstanceBytes);
        EXPECT_TRUE(small.instances.empty());
    });
}

TEST(Wmi, SetBlockAndSetItemChangeOnlyTheirInstance)
{
    WithPluggedProviders([](WmiFixture& fixture) {
        const std::u16string first = fixture.InstanceName(0);
        const std::u16string second = fixture.InstanceName(1);
        // The block set on the first instance and the item set on the second each come back only
        // through a query of that instance.
        EXPECT_EQ(fixture.wmi.SetDataBlock(kCounterGuid, first, Bytes(7)).status, STATUS_SUCCESS);
        EXPECT_EQ(fixture.wmi.SetDataItem(kCounterGuid, second, kValueItemId, Bytes(9)).status, STATUS_SUCCESS);
        EXPECT_EQ(fixture.wmi.QueryDataBlock(kCounterGuid, first, 64).data, InstanceBlock(7, 0));
        EXPECT_EQ(fixture.wmi.QueryDataBlock(kCounterGuid, second, 64).data, InstanceBlock(9, 1));
        // The provider's own refusals come back as it gave them.
        EXPECT_EQ(fixture.wmi.SetDataItem(kCounterGuid, first, kValueItemId + 1, Bytes(1)).status,
                  STATUS_WMI_ITEMID_NOT_FOUND);
        // An empty payload is refused by the provider with STATUS_INFO_LENGTH_MISMATCH for both
        // the item and the block.
        EXPECT_EQ(fixture.wmi.SetDataItem(kCounterGuid, first, kValueItemId, {}).status, STATUS_INFO_LENGTH_MISMATCH);
        EXPECT_EQ(fixture.wmi.SetDataBlock(kCounterGuid, first, {}).status, STATUS_INFO_LENGTH_MISMATCH);
    });
}

TEST(Wmi, EachOfTwoDevicesOfOneDriverAnswersForItsOwnInstances)
{
    RunOnMachine([] {
        WmiFixture fixture;
        PDEVICE_OBJECT firstPdo = fixture.Plug();
        ASSERT_NE(firstPdo, nullptr);
        const std::u16string first = fixture.InstanceName(0);
        // A second device of the same driver, plugged with another instance argument, gets its own
        // stack and registrations.
        PDEVICE_OBJECT secondPdo = fixture.bus.Plug(kHardwareId, u"4");
        ASSERT_NE(secondPdo, nullptr);
        // InstanceName follows fixture.pdo, so from here it names the second device's instances;
        // `first` was read before the switch.
        fixture.pdo = secondPdo;
        const std::u16string second = fixture.InstanceName(0);
        ASSERT_NE(first, second);
        // Both registered the same GUID; the instance name picks the device.
        EXPECT_EQ(fixture.wmi.SetDataBlock(kCounterGuid, second, Bytes(9)).status, STATUS_SUCCESS);
        EXPECT_EQ(fixture.wmi.QueryDataBlock(kCounterGuid, second, 64).data, InstanceBlock(9, 0));
        // The first device still holds its initial value 100, so the set reached the second device
        // only.
        EXPECT_EQ(fixture.wmi.QueryDataBlock(kCounterGuid, first, 64).data, InstanceBlock(100, 0));
        EXPECT_EQ(fixture.wmi.QueryDataBlock(kCounterGuid, u"NoSuchInstance_0", 64).status,
                  STATUS_WMI_INSTANCE_NOT_FOUND);
        // Both devices are removed here, since this test does not use WithPluggedProviders.
        fixture.pnp.RemoveDevice(secondPdo);
        fixture.pnp.RemoveDevice(firstPdo);
    });
}

TEST(Wmi, SetsOfAProviderWithoutSetRoutinesAreRefusedAsReadOnlyByTheLibrary)
{
    WithPluggedProviders([](WmiFixture& fixture) {
        fixture.TakeDispositions();
        const std::u16string first = fixture.InstanceName(0);
        // With no set routines the function driver's library answers STATUS_WMI_READ_ONLY itself
        // and logs the request as processed; the filter only forwards.
        EXPECT_EQ(fixture.wmi.SetDataBlock(kCounterGuid, first, Bytes(7)).status, STATUS_WMI_READ_ONLY);
        EXPECT_EQ(fixture.wmi.SetDataItem(kCounterGuid, first, kValueItemId, Bytes(7)).status, STATUS_WMI_READ_ONLY);
        // The refused sets left the first instance at its initial value.
        EXPECT_EQ(fixture.wmi.QueryDataBlock(kCounterGuid, first, 64).data, InstanceBlock(100, 0));
        EXPECT_EQ(fixture.TakeDispositions(),
                  (std::vector<std::string>{Logged('U', IRP_MN_CHANGE_SINGLE_INSTANCE, IrpForward),
                                            Logged('F', IRP_MN_CHANGE_SINGLE_INSTANCE, IrpProcessed),
                                            Logged('U', IRP_MN_CHANGE_SINGLE_ITEM, IrpForward),
                                            Logged('F', IRP_MN_CHANGE_SINGLE_ITEM, IrpProcessed),
                                            Logged('U', IRP_MN_QUERY_SINGLE_INSTANCE, IrpForward),
                                            Logged('F', IRP_MN_QUERY_SINGLE_INSTANCE, IrpProcessed)}));
    }, ProviderOptions{.withoutSetRoutines = true});
}

TEST(Wmi, RequestsTheLibraryCannotServeAreLeftToTheCallerWithTheirStatus)
{
    struct Case {
        const char* what;
        UCHAR minor;
        const GUID* guid;
        ULONG instanceIndex;
        ULONG wnodeFlags;
        NTSTATUS status;
    };
    // Index 2 is one past the two registered instances, and the third case leaves
    // WNODE_FLAG_STATIC_INSTANCE_NAMES out of the flags; each time the function driver's library
    // sets the status but leaves the IRP to its caller, logged as IrpNotCompleted, and SendRaw
    // returns that status.
    const Case cases[] = {
        {"unknown GUID", IRP_MN_QUERY_SINGLE_INSTANCE, &kUnknownGuid, 0, WNODE_FLAG_STATIC_INSTANCE_NAMES,
         STATUS_WMI_GUID_NOT_FOUND},
        {"instance index past the last", IRP_MN_QUERY_SINGLE_INSTANCE, &kCounterGuid, 2,
         WNODE_FLAG_STATIC_INSTANCE_NAMES, STATUS_WMI_INSTANCE_NOT_FOUND},
        {"dynamic instance name", IRP_MN_CHANGE_SINGLE_INSTANCE, &kCounterGuid, 0, 0, STATUS_WMI_INSTANCE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        WithPluggedProviders([&c](WmiFixture& fixture) {
            fixture.TakeDispositions();
            // Zeroed and 8-byte aligned to hold a WNODE_SINGLE_INSTANCE; the data block offset
            // points just past the header, so no data follows it.
            alignas(8) UCHAR buffer[128] = {};
            auto* wnode = reinterpret_cast<PWNODE_SINGLE_INSTANCE>(buffer);
            wnode->WnodeHeader.BufferSize = sizeof(buffer);
            wnode->WnodeHeader.Flags = WNODE_FLAG_SINGLE_INSTANCE | c.wnodeFlags;
            wnode->InstanceIndex = c.instanceIndex;
            wnode->DataBlockOffset = sizeof(WNODE_SINGLE_INSTANCE);
            const RawOutcome outcome = SendRaw(fixture.FunctionDevice(), c.minor, c.guid, buffer, sizeof(buffer));
            EXPECT_EQ(outcome.status, c.status) << c.what;
            EXPECT_EQ(fixture.TakeDispositions(), (std::vector<std::string>{Logged('U', c.minor, IrpForward),
                                                                            Logged('F', c.minor, IrpNotCompleted)}))
                << c.what;
        });
    }
}

TEST(Wmi, SystemControlRequestThatIsNotWmiPassesEveryProviderToTheBusDriver)
{
    WithPluggedProviders([](WmiFixture& fixture) {
        fixture.TakeDispositions();
        // A minor code past IRP_MN_EXECUTE_METHOD, which both providers log as IrpNotWmi and pass
        // down.
        constexpr UCHAR kNotWmiMinor = IRP_MN_EXECUTE_METHOD + 2;
        // Big enough for the header only.
        alignas(8) UCHAR buffer[sizeof(WNODE_SINGLE_INSTANCE)] = {};
        const RawOutcome outcome = SendRaw(fixture.FunctionDevice(), kNotWmiMinor, &kCounterGuid, buffer, sizeof(buffer));
        // The test bus's PDO refuses what nobody above answered.
        EXPECT_EQ(outcome.status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(fixture.TakeDispositions(), (std::vector<std::string>{Logged('U', kNotWmiMinor, IrpNotWmi),
                                                                        Logged('F', kNotWmiMinor, IrpNotWmi)}));
    });
}

TEST(Wmi, DeviceDeletedWhileStillRegisteredStopsTheMachineNamingItsDriver)
{
    sim::Machine machine(sim::MachineOptions::ForTest());
    const sim::RunResult result = machine.Run([] {
        // skipDeregister leaves the providers registered when their devices are removed.
        WmiFixture fixture(ProviderOptions{.skipDeregister = true});
        fixture.Plug();
        // The stop comes during this removal, and the test reads it from the run result outside
        // the machine.
        fixture.pnp.RemoveDevice(fixture.pdo);
    });
    ASSERT_TRUE(result.stopped);
    EXPECT_EQ(result.report.rule, sim::rule::kWmiRegistrationLeak);
    // Each provider passes the removal down before deleting, so the function
    // driver's device goes first.
    EXPECT_NE(result.report.message.find("IoDeleteDevice on a device of \\Driver\\WmiTestFunction"),
              std::string::npos)
        << result.report.message;
}

TEST(Wmi, RegistrationLeftAtShutdownStopsTheMachine)
{
    // Nothing removes the device, so both registrations are still in place when the machine shuts
    // down.
    ExpectStop(sim::rule::kWmiRegistrationLeak, [] {
        WmiFixture fixture;
        fixture.Plug();
        // Shut down with the device still present and registered.
    });
}

TEST(Wmi, BufferTooLargeForAWnodeIsRefusedBeforeReachingTheProvider)
{
    WithPluggedProviders([](WmiFixture& fixture) {
        fixture.TakeDispositions();
        constexpr ULONG kLargest = 0xFFFFFFFFu;
        EXPECT_EQ(fixture.wmi.QueryDataBlock(kCounterGuid, fixture.InstanceName(0), kLargest).status,
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(fixture.wmi.QueryAllData(kCounterGuid, kLargest).status, STATUS_INVALID_PARAMETER);
        // The largest ULONG offer is refused with STATUS_INVALID_PARAMETER for both query kinds,
        // and the empty disposition log shows neither provider saw a request.
        EXPECT_TRUE(fixture.TakeDispositions().empty());
    });
}
