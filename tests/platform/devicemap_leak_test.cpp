// Device-map values (a SERIALCOMM entry, say) are charged to the driver that
// wrote them: one left at the driver's unload or at shutdown stops the
// machine; one the driver deleted, or one written from outside any driver,
// does not.
#include "sim_test.h"

#include "kernel/registry.h"
#include "sim/iomanager.h"
#include "sim/registry.h"

#include <string>

using namespace simtest;

namespace {

constexpr char16_t kValueName[] = u"\\??\\SIM#VID_1234&PID_0001#1#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

// What the writer driver does with its SERIALCOMM value.
struct WriterPlan {
    bool throughHandle = false;  // ZwCreateKey and ZwSetValueKey rather than RtlWriteRegistryValue
    bool deleteAtUnload = true;
};
WriterPlan* plan = nullptr;

NTSTATUS WriteThroughHandle()
{
    UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_VOLATILE, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kValueName);
    status = ZwSetValueKey(key, &name, 0, REG_SZ, const_cast<char16_t*>(u"COM5"), 10);
    ZwClose(key);
    return status;
}

void WriterUnload(PDRIVER_OBJECT)
{
    if (plan->deleteAtUnload) {
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", kValueName);
    }
}

NTSTATUS WriterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverUnload = WriterUnload;
    if (plan->throughHandle) {
        return WriteThroughHandle();
    }
    return RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", kValueName, REG_SZ,
                                 const_cast<char16_t*>(u"COM5"), 10);
}

NTSTATUS BystanderEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
    return STATUS_SUCCESS;
}

sim::IoManager& Io()
{
    return sim::IoManager::Of(sim::Machine::Current());
}

}  // namespace

TEST(DeviceMapLeak, ValueTheDriverDeletesBeforeUnloadIsNoLeak)
{
    for (const bool throughHandle : {false, true}) {
        RunOnMachine([throughHandle] {
            WriterPlan writer{throughHandle, true};
            plan = &writer;
            PDRIVER_OBJECT driver = Io().LoadDriver(u"\\Driver\\Writer", WriterEntry);
            ASSERT_NE(driver, nullptr);
            EXPECT_EQ(sim::Registry::Of(sim::Machine::Current()).DeviceMapValuesLeftBy(driver),
                      std::vector<std::u16string>{u"SERIALCOMM\\" + std::u16string(kValueName)});
            Io().UnloadDriver(driver);
        });
    }
}

TEST(DeviceMapLeak, ValueLeftAtUnloadStopsTheMachineNamingTheValueAndItsWriter)
{
    for (const bool throughHandle : {false, true}) {
        sim::Machine machine(sim::MachineOptions::ForTest());
        const sim::RunResult result = machine.Run([throughHandle] {
            WriterPlan writer{throughHandle, false};
            plan = &writer;
            PDRIVER_OBJECT bystander = Io().LoadDriver(u"\\Driver\\Bystander", BystanderEntry);
            PDRIVER_OBJECT driver = Io().LoadDriver(u"\\Driver\\Writer", WriterEntry);
            // Another driver's unload is not charged with the writer's value.
            Io().UnloadDriver(bystander);
            Io().UnloadDriver(driver);
        });
        ASSERT_TRUE(result.stopped) << "through a handle: " << throughHandle;
        EXPECT_EQ(result.report.rule, sim::rule::kDeviceMapValueLeak);
        EXPECT_NE(result.report.message.find("at unload of \\Driver\\Writer"), std::string::npos)
            << result.report.message;
        EXPECT_NE(result.report.message.find("SERIALCOMM\\\\??\\SIM#VID_1234"), std::string::npos)
            << result.report.message;
    }
}

TEST(DeviceMapLeak, ValueOfADriverStillLoadedAtShutdownStopsTheMachine)
{
    ExpectStop(sim::rule::kDeviceMapValueLeak, [] {
        static WriterPlan writer{false, true};
        plan = &writer;
        Io().LoadDriver(u"\\Driver\\Writer", WriterEntry);
    });
}

TEST(DeviceMapLeak, ValueWrittenOrDeletedFromOutsideAnyDriverIsNotCharged)
{
    RunOnMachine([] {
        WriterPlan writer{false, false};
        plan = &writer;
        PDRIVER_OBJECT driver = Io().LoadDriver(u"\\Driver\\Writer", WriterEntry);
        // The test takes the value over: the driver no longer owes its deletion.
        ASSERT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", kValueName), STATUS_SUCCESS);
        Io().UnloadDriver(driver);
        // A value a test writes itself is the test's business.
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"Probe", REG_SZ,
                                        const_cast<char16_t*>(u"COM9"), 10),
                  STATUS_SUCCESS);
        EXPECT_TRUE(sim::Registry::Of(sim::Machine::Current()).DeviceMapValuesLeftBy(nullptr).empty());
    });
}
