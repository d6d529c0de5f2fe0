// Finding interfaces and descriptors in a configuration the device sent,
// including sets a faulty or hostile device sends.
#include "sim_test.h"
#include "usb/usbdi.h"
#include "usb_test_descriptors.h"

#include <memory>
#include <optional>
#include <vector>

using namespace simtest;
using usbsim::ConfigurationBuilder;

namespace {

// Passed for any criterion USBD_ParseConfigurationDescriptorEx should not filter on.
constexpr LONG kAny = -1;

// One search: the number, alternate setting, class, subclass and protocol to match (kAny where
// unused), and the interface and alternate setting expected, or nullopt if no interface should
// match.
struct InterfaceQuery {
    const char* situation;
    LONG number, alternate, interfaceClass, subClass, protocol;
    // The interface and alternate setting found, or none.
    std::optional<std::pair<UCHAR, UCHAR>> found;
};

using Found = std::pair<UCHAR, UCHAR>;

// Rows are checked against the layout of TwoInterfaceConfiguration. For example, class 0x02 with
// protocol 0x00 passes over interface 0 alt 0, whose protocol is 1, and lands on interface 0 alt
// 1. Class 0xFF with subclass 0x01 passes over interface 1 alt 0, whose subclass is 0, and finds
// alt 1.
const InterfaceQuery kQueries[] = {
    {"no criteria finds the first interface", kAny, kAny, kAny, kAny, kAny, Found{0, 0}},
    {"an interface number finds its first alternate setting", 1, kAny, kAny, kAny, kAny, Found{1, 0}},
    {"number and alternate setting", 1, 1, kAny, kAny, kAny, Found{1, 1}},
    {"an alternate setting alone finds the first interface that has it", kAny, 1, kAny, kAny, kAny, Found{0, 1}},
    {"a class finds the first interface of that class", kAny, kAny, 0xFF, kAny, kAny, Found{1, 0}},
    {"class and subclass", kAny, kAny, 0xFF, 0x01, kAny, Found{1, 1}},
    {"class and protocol skip an alternate setting that differs", kAny, kAny, 0x02, kAny, 0x00, Found{0, 1}},
    {"a protocol alone", kAny, kAny, kAny, kAny, 0x02, Found{1, 1}},
    {"every criterion given", 0, 0, 0x02, 0x02, 0x01, Found{0, 0}},
    {"an interface number with a class it does not have", 0, kAny, 0xFF, kAny, kAny, std::nullopt},
    {"an interface number the device does not have", 2, kAny, kAny, kAny, kAny, std::nullopt},
    {"an alternate setting no interface has", kAny, 2, kAny, kAny, kAny, std::nullopt},
    {"a class no interface has", kAny, kAny, 0x0A, kAny, kAny, std::nullopt},
};

// Each query starts at the configuration record itself, so the first matching interface in
// descriptor order is the one expected.
TEST(ParseConfigurationDescriptor, FindsTheFirstInterfaceMatchingEveryGivenCriterion)
{
    RunOnMachine([] {
        std::vector<UCHAR> block = usbtest::TwoInterfaceConfiguration();
        PUSB_CONFIGURATION_DESCRIPTOR configuration = usbsim::AsConfiguration(block);
        for (const InterfaceQuery& query : kQueries) {
            SCOPED_TRACE(query.situation);
            PUSB_INTERFACE_DESCRIPTOR found =
                USBD_ParseConfigurationDescriptorEx(configuration, configuration, query.number, query.alternate,
                                                    query.interfaceClass, query.subClass, query.protocol);
            if (!query.found) {
                EXPECT_EQ(found, nullptr);
                continue;
            }
            ASSERT_NE(found, nullptr);
            // Checking the type catches a result that points at a descriptor other than an
            // interface descriptor.
            EXPECT_EQ(found->bDescriptorType, USB_INTERFACE_DESCRIPTOR_TYPE);
            EXPECT_EQ(found->bInterfaceNumber, query.found->first);
            EXPECT_EQ(found->bAlternateSetting, query.found->second);
        }
    });
}

TEST(ParseConfigurationDescriptor, SearchesFromTheStartPositionOn)
{
    RunOnMachine([] {
        std::vector<UCHAR> block = usbtest::TwoInterfaceConfiguration();
        PUSB_CONFIGURATION_DESCRIPTOR configuration = usbsim::AsConfiguration(block);
        PUSB_INTERFACE_DESCRIPTOR first =
            USBD_ParseConfigurationDescriptorEx(configuration, configuration, 1, kAny, kAny, kAny, kAny);
        ASSERT_NE(first, nullptr);

        // Starting exactly at a matching interface returns that same interface, so the start
        // position is included in the search.
        EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, first, 1, kAny, kAny, kAny, kAny), first)
            << "the descriptor at the start position is a candidate";
        // Advancing by bLength moves past the found interface. The next match for interface 1 is
        // alt 1, and past that no interface 1 remains, so the third search finds nothing.
        PUSB_INTERFACE_DESCRIPTOR next = USBD_ParseConfigurationDescriptorEx(
            configuration, reinterpret_cast<UCHAR*>(first) + first->bLength, 1, kAny, kAny, kAny, kAny);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->bAlternateSetting, 1);
        EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, reinterpret_cast<UCHAR*>(next) + next->bLength,
                                                      1, kAny, kAny, kAny, kAny),
                  nullptr);
    });
}

TEST(ParseConfigurationDescriptor, StartPositionOutsideTheConfigurationFindsNothing)
{
    RunOnMachine([] {
        std::vector<UCHAR> block = usbtest::TwoInterfaceConfiguration();
        // The extra 9 bytes make atEnd point into memory the vector owns. A search starting there
        // can read nothing outside the block, and it must stop because of wTotalLength rather than
        // because of the bytes it finds.
        block.resize(block.size() + 9);  // room past wTotalLength
        PUSB_CONFIGURATION_DESCRIPTOR configuration = usbsim::AsConfiguration(block);
        // A separate zeroed stack array lies outside the configuration altogether, so it stands
        // for a start position before the block.
        UCHAR before[9] = {};
        UCHAR* atEnd = block.data() + configuration->wTotalLength;
        EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, before, kAny, kAny, kAny, kAny, kAny), nullptr);
        EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, atEnd, kAny, kAny, kAny, kAny, kAny), nullptr);
    });
}

TEST(ParseConfigurationDescriptor, FindsByNumberAndAlternateSetting)
{
    RunOnMachine([] {
        std::vector<UCHAR> block = usbtest::TwoInterfaceConfiguration();
        PUSB_CONFIGURATION_DESCRIPTOR configuration = usbsim::AsConfiguration(block);
        // The two-argument search takes an interface number and an alternate setting. Interface 1
        // has settings 0 and 1 only, so asking for setting 2 finds nothing.
        PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptor(configuration, 0, 1);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->bInterfaceNumber, 0);
        EXPECT_EQ(found->bAlternateSetting, 1);
        EXPECT_EQ(USBD_ParseConfigurationDescriptor(configuration, 1, 2), nullptr);
    });
}

// A malformed descriptor set and where its first interface descriptor is, if
// the walk may reach it. Each set is copied into a buffer of exactly its size,
// so a read past the end also shows under AddressSanitizer.
struct MalformedCase {
    const char* situation;
    std::vector<UCHAR> block;
    std::optional<std::size_t> interfaceAt;
};

// Overwrites only wTotalLength and leaves the bytes in place, so the block can hold more than it
// claims.
std::vector<UCHAR> WithTotalLength(std::vector<UCHAR> block, USHORT totalLength)
{
    usbsim::AsConfiguration(block)->wTotalLength = totalLength;
    return block;
}

// Truncates the bytes themselves, so the buffer ends where the claimed length ends and nothing
// lies beyond it.
std::vector<UCHAR> CutTo(std::vector<UCHAR> block, std::size_t size)
{
    block.resize(size);
    return block;
}

// The configuration record fills bytes 0 to 8, so the first descriptor after it starts at offset
// 9, as the expected offsets show. With a total of 18, the first 9-byte interface ends exactly at
// the limit. The 5-byte short interface pushes the real one to 9 + 5 = 14. A total of 14 leaves
// only 5 of an interface's 9 bytes.
std::vector<MalformedCase> MalformedCases()
{
    const UCHAR zeroLength[] = {0x00, 0x24, 0x00, 0x00};
    const UCHAR oneByteLength[] = {0x01, 0x24, 0x00, 0x00};
    // A bLength of 0x20 (32) runs from offset 9 to 41, past the end of the set, which holds only
    // the 4-byte raw descriptor and a 9-byte interface after the record.
    const UCHAR runsPastEnd[] = {0x20, 0x24, 0x00, 0x00};
    const UCHAR shortInterface[] = {0x05, USB_INTERFACE_DESCRIPTOR_TYPE, 0x00, 0x00, 0x00};
    const std::vector<UCHAR> oneInterface = ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).Build();
    const std::vector<UCHAR> twoInterfaces =
        ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).Interface(1, 0, 0xFF, 0, 0).Build();
    return {
        {"a zero bLength ends the walk before the interface after it",
         ConfigurationBuilder().Raw(zeroLength).Interface(0, 0, 0xFF, 0, 0).Build(), std::nullopt},
        {"a bLength of 1 ends the walk", ConfigurationBuilder().Raw(oneByteLength).Interface(0, 0, 0xFF, 0, 0).Build(),
         std::nullopt},
        {"a bLength running past wTotalLength ends the walk",
         ConfigurationBuilder().Raw(runsPastEnd).Interface(0, 0, 0xFF, 0, 0).Build(), std::nullopt},
        {"an interface descriptor cut short by wTotalLength is not read",
         CutTo(WithTotalLength(oneInterface, 14), 14), std::nullopt},
        {"an interface lying after wTotalLength is not reached", WithTotalLength(twoInterfaces, 9), std::nullopt},
        {"wTotalLength ends the walk between two interfaces", WithTotalLength(twoInterfaces, 18), std::size_t{9}},
        {"a wTotalLength shorter than the configuration record ends the walk at once",
         WithTotalLength(oneInterface, 4), std::nullopt},
        {"a wTotalLength of zero", WithTotalLength(oneInterface, 0), std::nullopt},
        {"an interface descriptor too short for its fields is skipped",
         ConfigurationBuilder().Raw(shortInterface).Interface(0, 0, 0xFF, 0, 0).Build(), std::size_t{14}},
    };
}

TEST(ParseConfigurationDescriptor, MalformedSetsAreWalkedOnlyWithinWhatTheyHold)
{
    RunOnMachine([] {
        for (const MalformedCase& test : MalformedCases()) {
            SCOPED_TRACE(test.situation);
            // The heap buffer is exactly as large as the case's bytes, so any read past them
            // leaves the allocation.
            auto buffer = std::make_unique<UCHAR[]>(test.block.size());
            std::copy(test.block.begin(), test.block.end(), buffer.get());
            auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer.get());
            // The total is read from the copied bytes before any search, and that same bound is
            // then passed to USBD_ParseDescriptors.
            const ULONG total = configuration->wTotalLength;

            PUSB_INTERFACE_DESCRIPTOR found =
                USBD_ParseConfigurationDescriptorEx(configuration, configuration, kAny, kAny, kAny, kAny, kAny);
            if (test.interfaceAt) {
                // The expected offset is measured from the start of the copy, so the found pointer
                // must lie at that exact byte.
                EXPECT_EQ(reinterpret_cast<UCHAR*>(found), buffer.get() + *test.interfaceAt);
            } else {
                EXPECT_EQ(found, nullptr);
            }

            // The plain search hands out only descriptors wholly inside.
            PUSB_COMMON_DESCRIPTOR common =
                USBD_ParseDescriptors(configuration, total, configuration, USB_INTERFACE_DESCRIPTOR_TYPE);
            if (common != nullptr) {
                // A descriptor that is returned must end at or before base plus wTotalLength,
                // counted by its own bLength.
                EXPECT_LE(reinterpret_cast<UCHAR*>(common) + common->bLength, buffer.get() + total);
            }
        }
    });
}

TEST(ParseDescriptors, FindsTheNextDescriptorOfATypeWithinTheGivenLength)
{
    RunOnMachine([] {
        std::vector<UCHAR> block = usbtest::TwoInterfaceConfiguration();
        UCHAR* base = block.data();
        const auto total = static_cast<ULONG>(block.size());

        PUSB_COMMON_DESCRIPTOR endpoint = USBD_ParseDescriptors(base, total, base, USB_ENDPOINT_DESCRIPTOR_TYPE);
        ASSERT_NE(endpoint, nullptr);
        // The first endpoint in descriptor order is interface 0 alt 0's interrupt IN endpoint,
        // 0x83.
        EXPECT_EQ(reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(endpoint)->bEndpointAddress, 0x83);

        PUSB_COMMON_DESCRIPTOR classSpecific = USBD_ParseDescriptors(base, total, base, 0x24);
        ASSERT_NE(classSpecific, nullptr);
        // The class-specific 0x24 descriptor sits between interface 0 alt 0 and its endpoint, so
        // it is found before the endpoint.
        EXPECT_LT(reinterpret_cast<UCHAR*>(classSpecific), reinterpret_cast<UCHAR*>(endpoint));

        // An endpoint descriptor is 7 bytes long, so endpoint + 7 starts the next descriptor.
        // Interface 0 alt 1 has no endpoints, so the next endpoint is interface 1 alt 0's bulk OUT
        // endpoint, 0x01.
        PUSB_COMMON_DESCRIPTOR next = USBD_ParseDescriptors(base, total, reinterpret_cast<UCHAR*>(endpoint) + 7,
                                                            USB_ENDPOINT_DESCRIPTOR_TYPE);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(next)->bEndpointAddress, 0x01);

        // The length up to the first endpoint's last byte, inclusive. Starting at that end finds
        // nothing, and one byte less cuts the endpoint short, so it is not returned.
        const auto upToFirstEndpoint = static_cast<ULONG>(reinterpret_cast<UCHAR*>(endpoint) + 7 - base);
        EXPECT_EQ(USBD_ParseDescriptors(base, upToFirstEndpoint, reinterpret_cast<UCHAR*>(endpoint) + 7,
                                        USB_ENDPOINT_DESCRIPTOR_TYPE),
                  nullptr)
            << "a start position at the end of the given length finds nothing";
        EXPECT_EQ(USBD_ParseDescriptors(base, upToFirstEndpoint - 1, base, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr)
            << "a descriptor not wholly inside the given length is not found";
        // The configuration holds no string descriptors.
        EXPECT_EQ(USBD_ParseDescriptors(base, total, base, USB_STRING_DESCRIPTOR_TYPE), nullptr);
    });
}

}  // namespace
