// The binary MOF the zevvcom image carries: WMI finds it by the name the
// port's registration gives, and it decodes to the ZorviDeviceInformation
// class with its qualifiers and four properties.
#include "vcom_test_bench.h"

#include "binary_mof.h"

using namespace simtest;
using namespace vcomtest;

namespace {

using mofcomp::Qualifier;

// Builds a qualifier with a true value; Text and Number build string and 64-bit integer ones.
Qualifier Flag(const char16_t* name)
{
    return {name, true};
}
Qualifier Text(const char16_t* name, const char16_t* value)
{
    return {name, std::u16string(value)};
}
Qualifier Number(const char16_t* name, std::int64_t value)
{
    return {name, value};
}

// The class the binary MOF must decode to; qualifiers are compared as a whole list and properties
// one by one by index, so their order here must match the decoded order.
const mofcomp::Class kExpectedClass{
    u"ZorviDeviceInformation",
    {Flag(u"WMI"), Flag(u"Dynamic"), Text(u"Provider", u"WMIProv"), Text(u"Description", u"virtual com port driver"),
     Text(u"guid", u"{2F8A6504-3E7A-4698-A8FA-B3073FDC194D}"), Text(u"locale", u"MS\\0x409")},
    {
        {u"InstanceName", mofcomp::PropertyType::String, {Flag(u"key"), Flag(u"read")}},
        {u"Active", mofcomp::PropertyType::Boolean, {Flag(u"read")}},
        {u"DebugLevel",
         mofcomp::PropertyType::Uint32,
         {Number(u"WmiDataId", 1), Flag(u"read"), Flag(u"write"),
          Text(u"Description",
               u"The DebugLevel property indicates the debug output level of the generic client driver.")}},
        {u"ModelName",
         mofcomp::PropertyType::String,
         {Number(u"WmiDataId", 2), Flag(u"read"), Text(u"Description", u"ModelName")}},
    }};

}  // namespace

TEST(WmiMof, ImageResourceDecodesToTheDeviceInformationClassInRootDefault)
{
    const mofcomp::ReadResult read =
        mofcomp::ReadBinaryMof(std::span<const std::uint8_t>(VcomBinaryMof, VcomBinaryMofSize));
    // On a failed decode the reader's error text is shown with the failure.
    ASSERT_TRUE(read.document.has_value()) << read.error;
    EXPECT_EQ(read.document->nameSpace, u"root\\default");
    ASSERT_EQ(read.document->classes.size(), 1u);
    const mofcomp::Class& decoded = read.document->classes[0];
    EXPECT_EQ(decoded.name, kExpectedClass.name);
    EXPECT_EQ(decoded.qualifiers, kExpectedClass.qualifiers);
    // The count is checked first so the loop below never indexes past the decoded properties.
    ASSERT_EQ(decoded.properties.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(decoded.properties[i], kExpectedClass.properties[i]) << "property " << i;
    }
}

TEST(WmiMof, ImageResourceIsCompressed)
{
    // The container gives the decoded size; the stream must be smaller.
    ASSERT_GT(VcomBinaryMofSize, mofcomp::kContainerHeaderSize);
    // Bytes 16 to 19 are joined as a little-endian 32-bit value; the top byte is widened to
    // unsigned first so shifting it by 24 cannot land in the sign bit of a promoted int.
    const std::uint32_t decoded = VcomBinaryMof[16] | (VcomBinaryMof[17] << 8) | (VcomBinaryMof[18] << 16) |
                                  (static_cast<std::uint32_t>(VcomBinaryMof[19]) << 24);
    // The bytes after the container header must be fewer than the decoded size they claim.
    EXPECT_LT(VcomBinaryMofSize - mofcomp::kContainerHeaderSize, decoded);
}

TEST(WmiMof, WmiFindsTheResourceByTheNameTheRegistrationGives)
{
    RunOnMachine([] {
        VcomBench bench;
        PDEVICE_OBJECT port = bench.Plug({sim::InstallValue::String(u"PortName", u"COM5")});
        ASSERT_NE(port, nullptr);
        sim::Wmi& wmi = sim::Wmi::Of(bench.machine);
        const sim::WmiRegistration* registration = wmi.RegistrationOf(port);
        ASSERT_NE(registration, nullptr);
        // The registration's spelling differs from the resource's in case.
        EXPECT_EQ(registration->mofResourceName, u"MofResourceName");
        // WMI still finds the resource although the registration spells its name in a different
        // case, here with language 1033.
        const sim::DriverResource* resource = wmi.MofResource(*registration);
        ASSERT_NE(resource, nullptr);
        EXPECT_EQ(resource->name, u"MOFRESOURCENAME");
        EXPECT_EQ(resource->language, 1033);
        const mofcomp::ReadResult read = mofcomp::ReadBinaryMof(resource->bytes);
        ASSERT_TRUE(read.document.has_value()) << read.error;
        // The resource WMI finds decodes to the same class as the image's own bytes; at(0) throws
        // rather than reading past an empty class list.
        EXPECT_EQ(read.document->classes.at(0), kExpectedClass);
        bench.Unplug();
    });
}
