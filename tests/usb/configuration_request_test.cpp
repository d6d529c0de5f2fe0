// Building the select-configuration request for the interfaces a driver chose.
#include "sim/pool_control.h"
#include "sim_test.h"
#include "usb/usbdi.h"
#include "usb_test_descriptors.h"

#include <optional>
#include <utility>
#include <vector>

using namespace simtest;

namespace {

// One table row: the (interface number, alternate setting) pairs handed to the parser, in list
// order, and the pipe count each chosen setting should have in the same order. The tests index
// both vectors with one index, so pipes must be as long as interfaces.
struct Selection {
    const char* situation;
    std::vector<std::pair<UCHAR, UCHAR>> interfaces;  // number, alternate setting
    std::vector<ULONG> pipes;                         // expected pipes of each
};

// The rows cover two full records (1 + 3 pipes), an endpointless setting that lays out a record
// with no pipes before the next interface's two, a single interface, and an empty list that holds
// only the terminator.
const Selection kSelections[] = {
    {"both interfaces in their first alternate setting", {{0, 0}, {1, 0}}, {1, 3}},
    {"an alternate setting without endpoints before another interface", {{0, 1}, {1, 1}}, {0, 2}},
    {"one interface alone", {{1, 0}}, {3}},
    {"no interface", {}, {}},
};

// Builds the array the create call walks. Each chosen setting gets an entry whose Interface starts
// null, for the call to point into the request it builds. The trailing {nullptr, nullptr} entry
// ends the list, and the tests check it is never written.
std::vector<USBD_INTERFACE_LIST_ENTRY> MakeInterfaceList(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                                         const Selection& selection)
{
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (auto [number, alternate] : selection.interfaces) {
        PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptor(configuration, number, alternate);
        EXPECT_NE(descriptor, nullptr);
        list.push_back({descriptor, nullptr});
    }
    list.push_back({nullptr, nullptr});
    return list;
}

// Sums the expected pipes over all chosen interfaces and asks the macro for the request size. For
// example, the first row gives 2 interfaces and 1 + 3 = 4 pipes, and the empty row gives 0 and 0.
std::size_t ExpectedRequestSize(const Selection& selection)
{
    std::size_t pipes = 0;
    for (ULONG count : selection.pipes) {
        pipes += count;
    }
    return GET_SELECT_CONFIGURATION_REQUEST_SIZE(selection.interfaces.size(), pipes);
}

// Checks one record the library wrote. Its Length must be the macro's size for its pipe count, its
// number, setting and class must be copied from the parsed descriptor, and every pipe must be
// preset to the default transfer size, also pinned to 4096 here, with no flags.
void ExpectInterfaceRecord(const USBD_INTERFACE_LIST_ENTRY& entry, ULONG pipes)
{
    const USBD_INTERFACE_INFORMATION& record = *entry.Interface;
    EXPECT_EQ(record.Length, GET_USBD_INTERFACE_SIZE(pipes));
    EXPECT_EQ(record.InterfaceNumber, entry.InterfaceDescriptor->bInterfaceNumber);
    EXPECT_EQ(record.AlternateSetting, entry.InterfaceDescriptor->bAlternateSetting);
    EXPECT_EQ(record.Class, entry.InterfaceDescriptor->bInterfaceClass);
    EXPECT_EQ(record.NumberOfPipes, pipes);
    for (ULONG index = 0; index < pipes; ++index) {
        EXPECT_EQ(record.Pipes[index].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
        EXPECT_EQ(record.Pipes[index].MaximumTransferSize, 4096u);
        EXPECT_EQ(record.Pipes[index].PipeFlags, 0u);
    }
}

// All selections share one machine and one descriptor block. SCOPED_TRACE tags each failure with
// the row's situation, and each request is freed before the next row builds its own.
TEST(CreateConfigurationRequest, LaysOutOneRecordPerInterfaceWithItsPipesPreset)
{
    RunOnMachine([] {
        std::vector<UCHAR> block = usbtest::TwoInterfaceConfiguration();
        PUSB_CONFIGURATION_DESCRIPTOR configuration = usbsim::AsConfiguration(block);
        for (const Selection& selection : kSelections) {
            SCOPED_TRACE(selection.situation);
            std::vector<USBD_INTERFACE_LIST_ENTRY> list = MakeInterfaceList(configuration, selection);

            PURB urb = USBD_CreateConfigurationRequestEx(configuration, list.data());
            ASSERT_NE(urb, nullptr);
            EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
            EXPECT_EQ(urb->UrbHeader.Length, ExpectedRequestSize(selection));
            EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, configuration);
            EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);

            // Records follow one another from the request's Interface field on
            // and end exactly where the request does.
            auto* next = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
            // Each entry must point exactly at next, and then next moves on by that record's own
            // Length. In the first row the second record begins GET_USBD_INTERFACE_SIZE(1) bytes
            // after the Interface field.
            for (std::size_t index = 0; index < selection.interfaces.size(); ++index) {
                EXPECT_EQ(reinterpret_cast<UCHAR*>(list[index].Interface), next);
                ExpectInterfaceRecord(list[index], selection.pipes[index]);
                next += list[index].Interface->Length;
            }
            // The end check applies only when a record was walked. With no interface, next has not
            // moved from the Interface field.
            if (!selection.interfaces.empty()) {
                EXPECT_EQ(next, reinterpret_cast<UCHAR*>(urb) + urb->UrbHeader.Length);
            }
            EXPECT_EQ(list.back().Interface, nullptr) << "the terminating entry is left alone";
            ExFreePool(urb);
        }
    });
}

// Uses the first row, so list[1] is the three-pipe interface. Handles, packet sizes and endpoint
// addresses are left for later and must read zero.
TEST(CreateConfigurationRequest, RecordsAreZeroedBeyondWhatTheLibraryFills)
{
    RunOnMachine([] {
        std::vector<UCHAR> block = usbtest::TwoInterfaceConfiguration();
        PUSB_CONFIGURATION_DESCRIPTOR configuration = usbsim::AsConfiguration(block);
        std::vector<USBD_INTERFACE_LIST_ENTRY> list = MakeInterfaceList(configuration, kSelections[0]);

        PURB urb = USBD_CreateConfigurationRequestEx(configuration, list.data());
        ASSERT_NE(urb, nullptr);
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(urb->UrbHeader.UsbdDeviceHandle, nullptr);
        const USBD_INTERFACE_INFORMATION& second = *list[1].Interface;
        EXPECT_EQ(second.InterfaceHandle, nullptr);
        // The bound comes from the record itself, so this loop relies on NumberOfPipes, which the
        // first test checks, being 3.
        for (ULONG index = 0; index < second.NumberOfPipes; ++index) {
            EXPECT_EQ(second.Pipes[index].PipeHandle, nullptr);
            EXPECT_EQ(second.Pipes[index].MaximumPacketSize, 0);
            EXPECT_EQ(second.Pipes[index].EndpointAddress, 0);
        }
        ExFreePool(urb);
    });
}

// The pool block holding the request must start at the URB itself, lie in nonpaged pool under the
// library's tag, and be exactly UrbHeader.Length bytes long.
TEST(CreateConfigurationRequest, ComesFromNonPagedPoolUnderTheLibrarysTag)
{
    RunOnMachine([] {
        std::vector<UCHAR> block = usbtest::TwoInterfaceConfiguration();
        PUSB_CONFIGURATION_DESCRIPTOR configuration = usbsim::AsConfiguration(block);
        std::vector<USBD_INTERFACE_LIST_ENTRY> list = MakeInterfaceList(configuration, kSelections[0]);

        PURB urb = USBD_CreateConfigurationRequestEx(configuration, list.data());
        ASSERT_NE(urb, nullptr);
        std::optional<sim::PoolBlockInfo> found = sim::PoolBlockContaining(sim::Machine::Current(), urb);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->start, urb);
        EXPECT_EQ(found->type, NonPagedPool);
        EXPECT_EQ(found->tag, USBD_POOL_TAG);
        EXPECT_EQ(found->size, urb->UrbHeader.Length);
        ExFreePool(urb);
        // After the single free nothing under the tag remains, so the call leaves no other
        // allocation behind.
        EXPECT_TRUE(sim::PoolLeaks(sim::Machine::Current(), {USBD_POOL_TAG}).empty());
    });
}

// The plan fails the first allocation under USBD_POOL_TAG on this fresh machine. The failure
// counter of 1 ties the null result to that injected failure, and the entries must stay null.
TEST(CreateConfigurationRequest, ReturnsNullWhenThePoolHasNoMemory)
{
    RunOnMachine([] {
        sim::PoolFaultPlan plan;
        plan.failTag = USBD_POOL_TAG;
        plan.failTagAllocationNumber = 1;
        sim::SetPoolFaults(sim::Machine::Current(), plan);
        std::vector<UCHAR> block = usbtest::TwoInterfaceConfiguration();
        PUSB_CONFIGURATION_DESCRIPTOR configuration = usbsim::AsConfiguration(block);
        std::vector<USBD_INTERFACE_LIST_ENTRY> list = MakeInterfaceList(configuration, kSelections[0]);

        EXPECT_EQ(USBD_CreateConfigurationRequestEx(configuration, list.data()), nullptr);
        EXPECT_EQ(list[0].Interface, nullptr) << "no entry points into a request that does not exist";
        EXPECT_EQ(list[1].Interface, nullptr);
        EXPECT_EQ(sim::PoolUsageOf(sim::Machine::Current(), USBD_POOL_TAG).failures, 1u);
    });
}

// The list is built by hand because no Selection row exists for it. The ASSERT_GT confirms the
// premise, so a refusal cannot pass for another reason.
TEST(CreateConfigurationRequest, RequestTooLargeForItsLengthFieldIsNotBuilt)
{
    RunOnMachine([] {
        // Thirteen interfaces that each claim 255 endpoints need more than the
        // 65535 bytes Hdr.Length can state.
        usbsim::ConfigurationBuilder builder;
        for (UCHAR number = 0; number < 13; ++number) {
            const UCHAR greedyInterface[] = {9, USB_INTERFACE_DESCRIPTOR_TYPE, number, 0, 255, 0xFF, 0, 0, 0};
            builder.Raw(greedyInterface);
        }
        std::vector<UCHAR> block = builder.Build();
        PUSB_CONFIGURATION_DESCRIPTOR configuration = usbsim::AsConfiguration(block);
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        for (UCHAR number = 0; number < 13; ++number) {
            list.push_back({USBD_ParseConfigurationDescriptor(configuration, number, 0), nullptr});
            ASSERT_NE(list.back().InterfaceDescriptor, nullptr);
        }
        list.push_back({nullptr, nullptr});
        ASSERT_GT(GET_SELECT_CONFIGURATION_REQUEST_SIZE(13, 13 * 255), 0xFFFFu);

        EXPECT_EQ(USBD_CreateConfigurationRequestEx(configuration, list.data()), nullptr);
        EXPECT_EQ(list.front().Interface, nullptr);

        // The same descriptor block is reused. Only interface 0 leaves the list, and the rebuilt
        // request's Length must be the macro's size for 12 × 255 pipes.
        list.erase(list.begin(), list.begin() + 1);  // twelve fit
        PURB urb = USBD_CreateConfigurationRequestEx(configuration, list.data());
        ASSERT_NE(urb, nullptr);
        EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(12, 12 * 255));
        ExFreePool(urb);
    });
}

// The list holds only the terminator, so the call needs no interfaces. The IRQL is raised to
// DISPATCH_LEVEL just before the call, so the verifier's IRQL rule stops the machine at that call.
TEST(CreateConfigurationRequest, IsRefusedAboveThePassiveLevel)
{
    ExpectStop(sim::rule::kIrqlTooHigh, [] {
        std::vector<UCHAR> block = usbtest::TwoInterfaceConfiguration();
        PUSB_CONFIGURATION_DESCRIPTOR configuration = usbsim::AsConfiguration(block);
        USBD_INTERFACE_LIST_ENTRY list[] = {{nullptr, nullptr}};
        KIRQL previous;
        KeRaiseIrql(DISPATCH_LEVEL, &previous);
        USBD_CreateConfigurationRequestEx(configuration, list);
    });
}

// The struct is zero-initialized, so a field the call did not fill would fail its comparison.
TEST(UsbdVersion, ReportsTheInterfaceAndUsbVersions)
{
    RunOnMachine([] {
        USBD_VERSION_INFORMATION version{};
        USBD_GetUSBDIVersion(&version);
        EXPECT_EQ(version.USBDI_Version, 0x300u);
        EXPECT_EQ(version.Supported_USB_Version, 0x200u);
    });
}

}  // namespace
