// DriverEntry and unload: the saved registry path and the dispatch table;
// and the port's removal, which undoes AddDevice once the remove lock has
// drained.
#include "vcom_test_bench.h"

using namespace simtest;
using namespace vcomtest;

TEST(DriverEntry, KeepsANulTerminatedPagedCopyOfTheRegistryPathUntilUnload)
{
    RunOnMachine([] {
        VcomBench bench;
        ASSERT_NE(bench.Plug(), nullptr);
        EXPECT_EQ(sim::ToU16String(VcomRegistryPath),
                  u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zevvcom");
        // The copy has room for one extra WCHAR beyond the path. For a path of N characters,
        // Length is 2N, MaximumLength is 2N+2, and Buffer[N] holds the NUL.
        EXPECT_EQ(VcomRegistryPath.MaximumLength, VcomRegistryPath.Length + sizeof(WCHAR));
        EXPECT_EQ(VcomRegistryPath.Buffer[VcomRegistryPath.Length / sizeof(WCHAR)], 0);
        // The copy must live in paged pool under VCOM_TAG_DRIVER.
        const auto block = sim::PoolBlockContaining(bench.machine, VcomRegistryPath.Buffer);
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(block->tag, VCOM_TAG_DRIVER);
        EXPECT_EQ(block->type, PagedPool);
        // Unplugging the only device unloads the driver, which frees the copy and clears both
        // Buffer and Length.
        bench.Unplug();
        EXPECT_EQ(VcomRegistryPath.Buffer, nullptr) << "unloaded with its last device";
        EXPECT_EQ(VcomRegistryPath.Length, 0u);
    });
}

// A hand-built, zeroed driver object with its first VCOM_TAG_DRIVER allocation failed. DriverEntry
// must fail and leave PnP dispatch, AddDevice, DriverUnload and the saved path all null.
TEST(DriverEntry, NoPoolForTheRegistryPathFailsTheLoadWithoutTouchingTheDriverObject)
{
    RunOnMachine([] {
        DRIVER_EXTENSION extension{};
        DRIVER_OBJECT driver{};
        driver.DriverExtension = &extension;
        std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zevvcom";
        UNICODE_STRING registryPath = sim::UnicodeStringOver(path);
        sim::PoolFaultPlan plan;
        plan.failTag = VCOM_TAG_DRIVER;
        plan.failTagAllocationNumber = 1;
        sim::SetPoolFaults(sim::Machine::Current(), plan);
        EXPECT_EQ(VcomDriverEntry(&driver, &registryPath), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(driver.MajorFunction[IRP_MJ_PNP], nullptr);
        EXPECT_EQ(extension.AddDevice, nullptr);
        EXPECT_EQ(driver.DriverUnload, nullptr);
        EXPECT_EQ(VcomRegistryPath.Buffer, nullptr);
    });
}

// What the port does not handle goes to the device below: every slot is the
// pass-through except those of the routines the port has.
TEST(DriverEntry, FillsEverySlotOfTheDispatchTable)
{
    RunOnMachine([] {
        VcomBench bench;
        PDEVICE_OBJECT port = bench.Plug();
        ASSERT_NE(port, nullptr);
        const DRIVER_OBJECT& driver = *port->DriverObject;
        // IRP_MJ_MAXIMUM_FUNCTION is included, so every slot of the table is checked.
        for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
            PDRIVER_DISPATCH expected = VcomPassThrough;
            if (major == IRP_MJ_PNP) {
                expected = VcomPnp;
            } else if (major == IRP_MJ_POWER) {
                expected = VcomPower;
            } else if (major == IRP_MJ_SYSTEM_CONTROL) {
                expected = VcomSystemControl;
            } else if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
                expected = VcomReadWrite;
            } else if (major == IRP_MJ_DEVICE_CONTROL) {
                expected = VcomDeviceControl;
            } else if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE) {
                expected = VcomCreateClose;
            } else if (major == IRP_MJ_CLEANUP) {
                expected = VcomCleanup;
            } else if (major == IRP_MJ_FLUSH_BUFFERS) {
                expected = VcomFlushBuffers;
            }
            EXPECT_EQ(driver.MajorFunction[major], expected) << "major " << major;
        }
        EXPECT_EQ(driver.DriverExtension->AddDevice, VcomAddDevice);
        EXPECT_EQ(driver.DriverUnload, VcomUnload);
        bench.Unplug();
    });
}

// A handle's acquisition of the remove lock holds the removal back; the
// removal goes on once it is released.
TEST(Removal, WaitsForTheRemoveLockThenUndoesAddDevice)
{
    RunOnMachine([] {
        VcomBench bench;
        PDEVICE_OBJECT port = bench.Plug();
        ASSERT_NE(port, nullptr);
        PVCOM_DEVICE_EXTENSION extension = VcomExtension(port);
        // Holds the remove lock as an open handle would, tagged with the port.
        ASSERT_EQ(IoAcquireRemoveLock(&extension->RemoveLock, port), STATUS_SUCCESS);
        bool removed = false;
        // The removal waits on the lock, so it runs on its own thread while this one checks how
        // far it got.
        bench.machine.CreateThread("remove", [&] {
            EXPECT_EQ(bench.pnp.RemoveDevice(bench.pdo), STATUS_SUCCESS);
            removed = true;
        });
        // While the lock is held, the removal has not finished. Removed is already set, the remove
        // IRP has not gone down, and the WMI registration is still in place.
        EXPECT_FALSE(WaitUntil([&] { return removed; }, 50));
        EXPECT_TRUE(extension->Removed);
        EXPECT_EQ(bench.log.Last(IRP_MN_REMOVE_DEVICE), STATUS_NOT_FOUND) << "not passed down yet";
        EXPECT_NE(sim::Wmi::Of(bench.machine).RegistrationOf(port), nullptr);
        // Releasing the lock lets the removal finish. It passes the IRP down, deregisters WMI, and
        // leaves no live ring or names blocks.
        IoReleaseRemoveLock(&extension->RemoveLock, port);
        ASSERT_TRUE(WaitUntil([&] { return removed; }));
        EXPECT_EQ(bench.log.Last(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(sim::Wmi::Of(bench.machine).RegistrationOf(port), nullptr);
        EXPECT_EQ(sim::PoolUsageOf(bench.machine, VCOM_TAG_RING).liveBlocks, 0u);
        EXPECT_EQ(sim::PoolUsageOf(bench.machine, VCOM_TAG_NAMES).liveBlocks, 0u);
        bench.Unplug();
    });
}

// WMI requests are refused once the device is departing.
TEST(Removal, WmiRequestsAreRefusedOnADepartingDevice)
{
    RunOnMachine([] {
        VcomBench bench;
        PDEVICE_OBJECT port = bench.Plug();
        ASSERT_NE(port, nullptr);
        VcomExtension(port)->SurpriseRemoved = TRUE;
        // A WMI query addressed to this port's provider id. It must be completed here with
        // STATUS_DELETE_PENDING and never reach the device below.
        const RequestOutcome outcome = SendIrp(port, IRP_MJ_SYSTEM_CONTROL, nullptr, [port](PIO_STACK_LOCATION next) {
            next->MinorFunction = IRP_MN_QUERY_SINGLE_INSTANCE;
            next->Parameters.WMI.ProviderId = IoWMIDeviceObjectToProviderId(port);
        });
        EXPECT_EQ(outcome.status, STATUS_DELETE_PENDING);
        EXPECT_EQ(outcome.information, 0u);
        EXPECT_TRUE(bench.Sent(RequestSelector::Major(IRP_MJ_SYSTEM_CONTROL)).empty());
        // The flag is reset so Unplug removes a live port.
        VcomExtension(port)->SurpriseRemoved = FALSE;
        bench.Unplug();
    });
}
