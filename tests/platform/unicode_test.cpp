// UNICODE_STRING routines, the WCHAR string routines and the UTF-8 helpers.
#include "sim_test.h"

#include "sim/pool_control.h"

#include <string>
#include <vector>

using namespace simtest;

namespace {

// A UNICODE_STRING over a buffer of `capacity` characters holding `text`.
struct StringBuffer {
    // The storage holds capacity + 1 characters, all '#' at first; the last is the sentinel,
    // outside MaximumLength, and any '#' still present afterwards marks a character no routine
    // wrote. Callers pass text no longer than capacity.
    explicit StringBuffer(std::u16string_view text, std::size_t capacity) : storage(capacity + 1, u'#')
    {
        text.copy(storage.data(), text.size());
        string.Buffer = storage.data();
        // Lengths are in bytes: text "old" with capacity 4 gives Length 6 and MaximumLength 8; no
        // NUL is written after the text.
        string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
        string.MaximumLength = static_cast<USHORT>(capacity * sizeof(WCHAR));
    }
    // The character just past the buffer's capacity: writes must never reach it.
    WCHAR Sentinel() const { return storage.back(); }

    std::u16string storage;
    UNICODE_STRING string{};
};

}  // namespace

TEST(UnicodeToInteger, ReadsSignsBasesAndPrefixesAndStopsAtTheFirstNonDigit)
{
    struct Case {
        std::u16string text;
        ULONG base;
        NTSTATUS status;
        ULONG value;
    };
    // A minus sign negates in 32-bit unsigned arithmetic, so "-1" gives 0xFFFFFFFF; reading stops
    // at the first character that is not a digit of the base, so "789" in base 8 gives 7 and
    // "0x1A" in base 16 gives 0 after stopping at 'x'; an empty string gives 0 with success.
    const std::vector<Case> cases = {
        {u"123", 10, STATUS_SUCCESS, 123},
        {u" \t\r\n42", 10, STATUS_SUCCESS, 42},
        {u"+7", 0, STATUS_SUCCESS, 7},
        {u"-1", 10, STATUS_SUCCESS, 0xFFFFFFFF},
        {u"0x1A", 0, STATUS_SUCCESS, 26},
        {u"0o17", 0, STATUS_SUCCESS, 15},
        {u"0b101", 0, STATUS_SUCCESS, 5},
        {u"017", 0, STATUS_SUCCESS, 17},  // no prefix: decimal, not octal
        {u"-0x10", 0, STATUS_SUCCESS, 0xFFFFFFF0},
        {u"1A", 16, STATUS_SUCCESS, 26},
        {u"fF", 16, STATUS_SUCCESS, 255},
        {u"0x1A", 16, STATUS_SUCCESS, 0},  // a prefix is read only with base 0
        {u"777", 8, STATUS_SUCCESS, 511},
        {u"789", 8, STATUS_SUCCESS, 7},
        {u"1012", 2, STATUS_SUCCESS, 5},
        {u"12abc", 10, STATUS_SUCCESS, 12},
        {u"81", 16, STATUS_SUCCESS, 0x81},
        {u"", 10, STATUS_SUCCESS, 0},
        {u"x12", 10, STATUS_SUCCESS, 0},
        {u"4294967295", 10, STATUS_SUCCESS, 0xFFFFFFFF},
        {u"4294967296", 10, STATUS_SUCCESS, 0},  // wraps
        {u"10", 7, STATUS_INVALID_PARAMETER, 0xDEAD},
        {u"10", 36, STATUS_INVALID_PARAMETER, 0xDEAD},
    };
    RunOnMachine([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(sim::ToUtf8(c.text) + " in base " + std::to_string(c.base));
            std::u16string text = c.text;
            const UNICODE_STRING string = sim::UnicodeStringOver(text);
            // Preset so the two invalid-base cases show that the output is left untouched when the
            // status is STATUS_INVALID_PARAMETER.
            ULONG value = 0xDEAD;
            EXPECT_EQ(RtlUnicodeStringToInteger(&string, c.base, &value), c.status);
            EXPECT_EQ(value, c.value);
        }
    });
}

TEST(UnicodeToInteger, ReadsOnlyTheCharactersTheLengthCovers)
{
    std::u16string text = u"12345";
    UNICODE_STRING string = sim::UnicodeStringOver(text);
    // Length now covers only "12" of the five characters, and the result 12 shows nothing past it
    // is read.
    string.Length = 2 * sizeof(WCHAR);
    ULONG value = 0;
    EXPECT_EQ(RtlUnicodeStringToInteger(&string, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 12u);
}

TEST(IntegerToUnicode, WritesDigitsInTheBaseAndRefusesABufferWithoutRoomForTheNul)
{
    struct Case {
        ULONG value;
        ULONG base;
        std::size_t capacity;
        NTSTATUS status;
        std::u16string text;
    };
    // The capacity counts characters and must include the NUL: 4294967295 has ten digits, so
    // capacity 11 succeeds and 10 fails with STATUS_BUFFER_OVERFLOW, leaving "old"; base 0 writes
    // decimal and base 3 is refused.
    const std::vector<Case> cases = {
        {0, 10, 4, STATUS_SUCCESS, u"0"},
        {4096, 0, 8, STATUS_SUCCESS, u"4096"},
        {0xBEEF, 16, 8, STATUS_SUCCESS, u"BEEF"},
        {8, 8, 8, STATUS_SUCCESS, u"10"},
        {5, 2, 8, STATUS_SUCCESS, u"101"},
        {0xFFFFFFFF, 10, 11, STATUS_SUCCESS, u"4294967295"},
        {0xFFFFFFFF, 10, 10, STATUS_BUFFER_OVERFLOW, u"old"},
        {12, 3, 8, STATUS_INVALID_PARAMETER, u"old"},
    };
    RunOnMachine([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.value) + " in base " + std::to_string(c.base));
            StringBuffer buffer(u"old", c.capacity);
            EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &buffer.string), c.status);
            EXPECT_EQ(sim::ToU16String(buffer.string), c.text);
            if (NT_SUCCESS(c.status)) {
                // On success the NUL lands right after the digits, inside the capacity.
                EXPECT_EQ(buffer.storage[c.text.size()], u'\0');
            }
            EXPECT_EQ(buffer.Sentinel(), u'#');
        }
    });
}

TEST(UnicodeString, InitCountsBytesWithoutAndWithTheNul)
{
    RunOnMachine([] {
        UNICODE_STRING string;
        // Five characters give Length 10 bytes and MaximumLength 12 with the NUL; the null source
        // below zeroes all three fields.
        RtlInitUnicodeString(&string, u"\\EP81");
        EXPECT_EQ(string.Length, 10);
        EXPECT_EQ(string.MaximumLength, 12);
        RtlInitUnicodeString(&string, nullptr);
        EXPECT_EQ(string.Length, 0);
        EXPECT_EQ(string.MaximumLength, 0);
        EXPECT_EQ(string.Buffer, nullptr);
        DECLARE_CONST_UNICODE_STRING(constant, u"COM5");
        EXPECT_EQ(constant.Length, 8);
        EXPECT_EQ(constant.MaximumLength, 10);
        EXPECT_EQ(sim::ToUtf8(constant), "COM5");
    });
}

TEST(UnicodeString, CopyTruncatesToTheDestinationAndAddsANulOnlyWhenItFits)
{
    struct Case {
        std::size_t capacityBytes;
        std::u16string copied;
        bool terminated;
    };
    // Capacities are in bytes and are set at or below the buffer's 9 characters: 12 bytes take the
    // five characters and a NUL, 10 take the characters alone, and 6 or 7 take three.
    const std::vector<Case> cases = {
        {12, u"hello", true},   // room for the text and its NUL
        {10, u"hello", false},  // room for the text alone
        {6, u"hel", false},
        {7, u"hel", false},  // an odd capacity holds whole characters only
        {0, u"", false},
    };
    RunOnMachine([&] {
        std::u16string sourceText = u"hello";
        const UNICODE_STRING source = sim::UnicodeStringOver(sourceText);
        for (const Case& c : cases) {
            SCOPED_TRACE("capacity " + std::to_string(c.capacityBytes) + " bytes");
            StringBuffer buffer(u"", 8);
            buffer.string.MaximumLength = static_cast<USHORT>(c.capacityBytes);
            RtlCopyUnicodeString(&buffer.string, &source);
            EXPECT_EQ(sim::ToU16String(buffer.string), c.copied);
            // The character after the copy is the NUL only when it fit; otherwise it is still the
            // '#' fill, showing nothing was written there.
            EXPECT_EQ(buffer.storage[c.copied.size()], c.terminated ? u'\0' : u'#');
        }
        StringBuffer emptied(u"abc", 8);
        // A null source empties the destination.
        RtlCopyUnicodeString(&emptied.string, nullptr);
        EXPECT_EQ(emptied.string.Length, 0);
    });
}

TEST(UnicodeString, AppendThatDoesNotFitFailsAndLeavesTheDestinationUnchanged)
{
    RunOnMachine([] {
        StringBuffer buffer(u"ab", 5);
        // "ab" plus "cde" fills all five characters exactly, so there is no room for a NUL and the
        // sentinel stays '#'.
        EXPECT_EQ(RtlAppendUnicodeToString(&buffer.string, u"cde"), STATUS_SUCCESS);
        EXPECT_EQ(sim::ToU16String(buffer.string), u"abcde");
        const std::u16string before = buffer.storage;

        // One more character would need six; both append routines refuse, and the comparison with
        // before shows neither wrote any part of its source.
        EXPECT_EQ(RtlAppendUnicodeToString(&buffer.string, u"f"), STATUS_BUFFER_TOO_SMALL);
        std::u16string more = u"fg";
        const UNICODE_STRING moreString = sim::UnicodeStringOver(more);
        EXPECT_EQ(RtlAppendUnicodeStringToString(&buffer.string, &moreString), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(buffer.string.Length, 10);
        EXPECT_EQ(buffer.storage, before);
        EXPECT_EQ(buffer.Sentinel(), u'#');
    });
}

TEST(UnicodeString, AppendAddsANulWhenThereIsRoom)
{
    RunOnMachine([] {
        StringBuffer buffer(u"\\DosDevices\\", 20);
        std::u16string name = u"COM5";
        const UNICODE_STRING nameString = sim::UnicodeStringOver(name);
        EXPECT_EQ(RtlAppendUnicodeStringToString(&buffer.string, &nameString), STATUS_SUCCESS);
        EXPECT_EQ(sim::ToU16String(buffer.string), u"\\DosDevices\\COM5");
        // Twelve characters plus four is 16, within the capacity of 20, so the NUL goes at index
        // 16.
        EXPECT_EQ(buffer.storage[16], u'\0');
    });
}

TEST(UnicodeString, ComparesWithOrWithoutCase)
{
    struct Case {
        std::u16string a;
        std::u16string b;
        bool caseInsensitive;
        int sign;
    };
    // Case-sensitively 'C' sorts below 'c', giving -1; case-insensitively "a" sorts below "B"; a
    // string that extends another sorts after it.
    const std::vector<Case> cases = {
        {u"COM5", u"com5", true, 0},
        {u"COM5", u"com5", false, -1},
        {u"abc", u"abd", true, -1},
        {u"abc", u"ab", false, 1},
        {u"", u"", false, 0},
        {u"Straße Ÿ", u"STRAßE ÿ", true, 0},
        {u"ÄÖÜ", u"äöü", true, 0},
        {u"Порт", u"ПОРТ", true, 0},
        {u"ΣΑΣ", u"σας", true, 0},
        {u"a", u"B", true, -1},
    };
    RunOnMachine([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(sim::ToUtf8(c.a) + " vs " + sim::ToUtf8(c.b));
            std::u16string a = c.a;
            std::u16string b = c.b;
            const UNICODE_STRING first = sim::UnicodeStringOver(a);
            const UNICODE_STRING second = sim::UnicodeStringOver(b);
            const LONG compared = RtlCompareUnicodeString(&first, &second, c.caseInsensitive);
            // The test checks only the sign, so the result is reduced to -1, 0 or 1 before
            // comparing.
            EXPECT_EQ((compared > 0) - (compared < 0), c.sign);
            // RtlEqualUnicodeString must agree with the comparison: TRUE exactly when it gives 0.
            EXPECT_EQ(RtlEqualUnicodeString(&first, &second, c.caseInsensitive), c.sign == 0 ? TRUE : FALSE);
        }
    });
}

TEST(WideStrings, CompareCopyAndMeasureWchar)
{
    EXPECT_EQ(wcslen(u"\\PIPE00"), 7u);
    // Only the first three characters are compared, ignoring case; \EA81 and \EP already differ at
    // the third.
    EXPECT_EQ(_wcsnicmp(u"\\EP81", u"\\ep", 3), 0);
    EXPECT_NE(_wcsnicmp(u"\\EA81", u"\\EP", 3), 0);
    EXPECT_LT(_wcsnicmp(u"\\E", u"\\EP", 3), 0);  // the shorter string ends first
    EXPECT_EQ(_wcsicmp(u"Pipe", u"PIPE"), 0);
    EXPECT_GT(wcscmp(u"b", u"a"), 0);
    EXPECT_EQ(wcsncmp(u"abcX", u"abcY", 3), 0);

    WCHAR buffer[6];
    // wcsncpy pads with NULs up to the count, so the four characters after "ab" become NULs.
    wcsncpy(buffer, u"ab", 6);
    EXPECT_EQ(std::u16string(buffer, 6), std::u16string(u"ab\0\0\0\0", 6));
    // Five characters and the NUL fill the six-character buffer exactly.
    wcscpy(buffer, u"01234");
    EXPECT_EQ(std::u16string(buffer), u"01234");
}

TEST(UnicodeString, APoolCopyIsFreedByRtlFreeUnicodeString)
{
    constexpr ULONG kTag = PoolTag("TstU");
    // The test drives the Machine itself so the body can read its pool usage by tag.
    sim::Machine machine(sim::MachineOptions::ForTest());
    const auto result = machine.Run([&] {
        UNICODE_STRING copy;
        ASSERT_EQ(sim::AllocateUnicodeString(&copy, u"\\??\\USB#Vid_0000", NonPagedPool, kTag), STATUS_SUCCESS);
        EXPECT_EQ(sim::ToUtf8(copy), "\\??\\USB#Vid_0000");
        // The copy holds the text plus a NUL: MaximumLength is two bytes more than Length, the
        // character at index Length / 2 is the NUL, and the live bytes under the tag equal
        // MaximumLength.
        EXPECT_EQ(copy.MaximumLength, copy.Length + 2);
        EXPECT_EQ(copy.Buffer[copy.Length / 2], u'\0');
        EXPECT_EQ(sim::PoolUsageOf(machine, kTag).liveBytes, copy.MaximumLength);
        RtlFreeUnicodeString(&copy);
        // Freeing zeroes all three fields and leaves no live block under the tag.
        EXPECT_EQ(copy.Buffer, nullptr);
        EXPECT_EQ(copy.Length, 0);
        EXPECT_EQ(copy.MaximumLength, 0);
        EXPECT_EQ(sim::PoolUsageOf(machine, kTag).liveBlocks, 0u);
    });
    EXPECT_FALSE(result.stopped) << result.report.message;
}

TEST(UnicodeString, APoolCopyThatCannotBeAllocatedReportsInsufficientResources)
{
    sim::Machine machine(sim::MachineOptions::ForTest());
    sim::PoolFaultPlan plan;
    // With failAllocationNumber at 1, the pool allocation AllocateUnicodeString makes fails, so it
    // reports insufficient resources and leaves Buffer null.
    plan.failAllocationNumber = 1;
    sim::SetPoolFaults(machine, plan);
    const auto result = machine.Run([] {
        UNICODE_STRING copy{};
        EXPECT_EQ(sim::AllocateUnicodeString(&copy, u"name", PagedPool, PoolTag("TstU")),
                  STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(copy.Buffer, nullptr);
    });
    EXPECT_FALSE(result.stopped) << result.report.message;
}

TEST(Utf8, RoundTripsEveryPlaneAndReplacesWhatIsMalformed)
{
    const std::u16string text = u"COM5 é € \U0001F600";
    // The three non-ASCII characters take two, three and four UTF-8 bytes; the last is a surrogate
    // pair in UTF-16 and must come back as the same pair.
    EXPECT_EQ(sim::ToUtf8(text), "COM5 \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    EXPECT_EQ(sim::FromUtf8(sim::ToUtf8(text)), text);

    // A lone high surrogate becomes U+FFFD, encoded as three bytes, and the character after it is
    // kept.
    EXPECT_EQ(sim::ToUtf8(std::u16string(1, char16_t{0xD800}) + u"a"), "\xEF\xBF\xBD" "a");
    EXPECT_EQ(sim::FromUtf8("a\xFF" "b"), u"a\uFFFDb");
    // Each byte of an invalid or incomplete sequence yields its own U+FFFD, so both two-byte
    // inputs give two replacements.
    EXPECT_EQ(sim::FromUtf8("\xC0\x80"), u"\uFFFD\uFFFD");  // overlong
    EXPECT_EQ(sim::FromUtf8("\xE2\x82"), u"\uFFFD\uFFFD");  // cut short
}
