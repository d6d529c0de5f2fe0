// A driver image's resource table: lookups by type, name and language, the
// names compared without regard to case.
#include "kernel/unicode.h"
#include "sim/pnp_manager.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Two entries share type and name and differ only in language (1033, 1031). A lookup with no
// language must therefore pick one of them by table order.
const sim::DriverImage kImage{u"\\Driver\\WithResources", nullptr,
                              {sim::DriverResource{u"MOFDATA", u"MOFRESOURCENAME", 1033, {1, 2, 3}},
                               sim::DriverResource{u"MOFDATA", u"MOFRESOURCENAME", 1031, {4, 5}},
                               sim::DriverResource{u"RCDATA", u"Settings", 1033, {6}}}};

}  // namespace

TEST(DriverImage, ResourcesAreFoundByTypeNameAndLanguageWithoutRegardToCase)
{
    struct Case {
        std::u16string type;
        std::u16string name;
        std::optional<USHORT> language;
        std::vector<UCHAR> expected;  // empty: not found
    };
    // The cases cover mixed-case type and name that still match, and no language, which gives the
    // 1033 entry because it comes first. They also cover three misses, each expected to return
    // nullptr: a language absent from the table (1036), a name under the wrong type, and a name
    // one character short.
    const Case cases[] = {
        {u"MOFDATA", u"MOFRESOURCENAME", 1033, {1, 2, 3}},
        {u"MofData", u"MofResourceName", 1033, {1, 2, 3}},
        {u"MOFDATA", u"MofResourceName", 1031, {4, 5}},
        {u"MOFDATA", u"MofResourceName", std::nullopt, {1, 2, 3}},  // the first in the table
        {u"MOFDATA", u"MofResourceName", 1036, {}},
        {u"RCDATA", u"MofResourceName", std::nullopt, {}},
        {u"MOFDATA", u"MofResourceNam", std::nullopt, {}},
        {u"rcdata", u"SETTINGS", 1033, {6}},
    };
    for (const Case& c : cases) {
        // Each failure is labelled with type/name and the language, or "any" when none is given.
        SCOPED_TRACE(sim::ToUtf8(c.type + u"/" + c.name) + " language " +
                     (c.language ? std::to_string(*c.language) : std::string("any")));
        const sim::DriverResource* found = kImage.FindResource(c.type, c.name, c.language);
        if (c.expected.empty()) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->bytes, c.expected);
        }
    }
    // An image with no resources finds nothing, with no language given.
    EXPECT_EQ(sim::DriverImage{}.FindResource(u"MOFDATA", u"MOFRESOURCENAME"), nullptr);
}
