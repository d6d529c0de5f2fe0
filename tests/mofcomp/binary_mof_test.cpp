// The MOF compiler: its compression, the binary form it writes and reads
// back, and what its parser takes and refuses.
#include "binary_mof.h"
#include "lz_codec.h"
#include "mof_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Bytes with no repeats a match could use beyond chance.
std::vector<std::uint8_t> Noise(std::size_t size)
{
    // A linear congruential generator with a fixed seed, so every run sees the same bytes.
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = 12345;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // The high bits are taken because an LCG's low bits repeat with a short period.
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return bytes;
}

const char kSource[] = R"(// a class
#pragma namespace("root\\test")
/* block
   comment */
[WMI, Provider("P"), Count(-7)]
class Sample
{
    [key, read] string Name;
    [WmiDataId(1)] uint32 Level;
    boolean Flag;
};
class Second { };
)";

}  // namespace

TEST(MofCompression, RoundTripsWhatItCompresses)
{
    std::vector<std::uint8_t> farRepeat = Noise(5000);
    // The first 100 noise bytes repeated 5000 bytes later, too far back for a match, so they must
    // round trip as literals.
    farRepeat.insert(farRepeat.end(), farRepeat.begin(), farRepeat.begin() + 100);  // beyond the window
    // Covers empty input, one byte, short repeats, a long run, noise and the far repeat.
    const std::vector<std::vector<std::uint8_t>> inputs = {
        {},
        {42},
        Bytes("abcabcabcabcabcabcabcabcabc"),
        std::vector<std::uint8_t>(1000, 0x55),
        Noise(3000),
        farRepeat,
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.size());
        const auto stream = mofcomp::Compress(input);
        // Decompress is told the decoded size it must produce.
        const auto decoded = mofcomp::Decompress(stream, input.size());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, input);
    }
    // A run of 1000 equal bytes must actually compress, not merely round trip.
    EXPECT_LT(mofcomp::Compress(std::vector<std::uint8_t>(1000, 0x55)).size(), 200u);
}

TEST(MofCompression, RefusesAMalformedStream)
{
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
        std::size_t size;
    };
    // Hand-made streams, each with an announced decoded size. The last two share one stream,
    // announced as 3 and then as 1.
    const Case cases[] = {
        {"a reference before the start", {0x01, 0x01, 0x00}, 3},
        {"a reference of distance 0", {0x02, 'a', 0x00, 0x00}, 4},
        {"a truncated reference", {0x02, 'a', 0x01}, 4},
        {"fewer bytes than announced", {0x00, 'a', 'b'}, 3},
        {"more bytes than announced", {0x00, 'a', 'b'}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(mofcomp::Decompress(c.stream, c.size).has_value()) << c.what;
    }
}

TEST(MofParser, ReadsNamespaceClassesQualifiersAndTypedProperties)
{
    const mofcomp::Document document = mofcomp::ParseMof(kSource);
    EXPECT_EQ(document.nameSpace, u"root\\test");
    ASSERT_EQ(document.classes.size(), 2u);
    const mofcomp::Class& sample = document.classes[0];
    EXPECT_EQ(sample.name, u"Sample");
    const std::vector<mofcomp::Qualifier> qualifiers = {
        {u"WMI", true}, {u"Provider", std::u16string(u"P")}, {u"Count", std::int64_t{-7}}};
    EXPECT_EQ(sample.qualifiers, qualifiers);
    ASSERT_EQ(sample.properties.size(), 3u);
    EXPECT_EQ(sample.properties[0].type, mofcomp::PropertyType::String);
    EXPECT_EQ(sample.properties[1].type, mofcomp::PropertyType::Uint32);
    EXPECT_EQ(sample.properties[1].qualifiers, (std::vector<mofcomp::Qualifier>{{u"WmiDataId", std::int64_t{1}}}));
    EXPECT_EQ(sample.properties[2].type, mofcomp::PropertyType::Boolean);
    EXPECT_TRUE(sample.properties[2].qualifiers.empty());
    // An empty class body is accepted with no properties.
    EXPECT_TRUE(document.classes[1].properties.empty());
}

TEST(MofParser, RefusesWhatItDoesNotKnowWithTheLine)
{
    struct Case {
        const char* source;
        int line;
        const char* message;
    };
    const Case cases[] = {
        {"", 1, "declares no class"},
        {"class A {\n  real64 X;\n};", 2, "unknown property type 'real64'"},
        {"class A {\n  string X\n};", 3, "expected ';'"},
        {"\n[key(\"a]\nclass A {};", 2, "string is not closed"},
        {"#pragma include(\"x\")\nclass A {};", 1, "only #pragma namespace"},
        {"#define X\nclass A {};", 1, "unknown directive #define"},
        {"instance of A {};", 1, "only class declarations"},
        {"[Count(12x)] class A {};", 1, "'12x' is not a decimal integer"},
        {"class A { string X; }", 1, "expected ';', found the end"},
        {"/* open\nclass A {};", 1, "comment is not closed"},
        {"[D(\"\\n\")] class A {};", 1, "only \\\\ and \\\" are escapes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // Only a ParseError counts. A return is a failure, and any other exception escapes the
        // test.
        try {
            mofcomp::ParseMof(c.source);
            ADD_FAILURE() << "accepted";
        } catch (const mofcomp::ParseError& error) {
            EXPECT_EQ(error.line(), c.line);
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(BinaryMof, ReadsBackTheDocumentItWrote)
{
    const mofcomp::Document document = mofcomp::ParseMof(kSource);
    const std::vector<std::uint8_t> bytes = mofcomp::WriteBinaryMof(document);
    ASSERT_GE(bytes.size(), mofcomp::kContainerHeaderSize);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "ZMOF");
    const mofcomp::ReadResult read = mofcomp::ReadBinaryMof(bytes);
    ASSERT_TRUE(read.document.has_value()) << read.error;
    // The document read back equals the one that was written.
    EXPECT_EQ(*read.document, document);
}

TEST(BinaryMof, RefusesBytesThatAreNotItsForm)
{
    const std::vector<std::uint8_t> good = mofcomp::WriteBinaryMof(mofcomp::ParseMof(kSource));
    struct Case {
        const char* what;
        std::size_t offset;  // the byte changed, or the size cut to with `cut`
        bool cut;
        const char* error;
    };
    // A flipped byte at 0, 4, 8 or 16 changes the signature, version, compression or decoded size.
    // A header cut to 10 bytes gets the signature error. Dropping the last byte leaves fewer
    // stream bytes than the header records.
    const Case cases[] = {
        {"another signature", 0, false, "no ZMOF signature"},
        {"another version", 4, false, "unknown version"},
        {"another compression", 8, false, "unknown version or compression"},
        {"a header cut short", 10, true, "no ZMOF signature"},
        {"a stream cut short", good.size() - 1, true, "compressed size does not match"},
        {"a wrong decoded size", 16, false, "compressed stream is malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> bytes = good;
        if (c.cut) {
            bytes.resize(c.offset);
        } else {
            // XOR with 0x01 always changes the byte.
            bytes[c.offset] ^= 0x01;
        }
        const mofcomp::ReadResult read = mofcomp::ReadBinaryMof(bytes);
        EXPECT_FALSE(read.document.has_value());
        EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
    }
}
