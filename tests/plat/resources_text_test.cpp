/*
 * Checks three groups of helpers: resource lookup, strict parsing and formatting of text, and
 * conversion between bytes and wide strings. Lookups go by type, id and exact language, first
 * among resources added at run time and then in the table built into the program. The parser and
 * the formatter must refuse bad input, with an empty optional or an exception, while the UTF-8
 * converters must accept it and put U+FFFD in its place. Most tests are tables of cases run in a
 * loop; the resource cases need the test resources linked into this program.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "plat/embedded_resource.h"
#include "plat/resources.h"
#include "plat/text.h"

namespace {

std::string AsText(std::span<const uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(ResourcesTest, EmbeddedResourcesAreFoundByTypeIdAndLanguage) {
    auto& res = plat::CurrentResources();
    struct Case {
        const char* type;
        uint32_t id;
        uint16_t lang;
        std::optional<std::string> text;
    };
    // The near misses matter as much as the hits: 0x0007 shares its low byte with 0x0407 but must
    // not match it, and "KRVXTES" is only a prefix of a real type. An empty resource is found with
    // no bytes, which differs from one that is not found.
    const std::vector<Case> cases = {
        {"KRVXTEST", 1, 0x0000, "neutral"},
        {"KRVXTEST", 1, 0x0407, "Deutsch"},
        {"KRVXTEST", 1, 0x0409, "English"},
        {"KRVXTEST", 1, 0x040C, std::nullopt},  // exact language only; fallbacks are the caller's
        {"KRVXTEST", 1, 0x0007, std::nullopt},
        {"KRVXTEST", 10, 0x0000, "ten"},  // named 010: not read as an octal number
        {"KRVXTEST", 8, 0x0000, std::nullopt},
        {"KRVXTEST", 3, 0x0000, ""},  // an empty file is an empty resource
        {"KRVXTEST", 4, 0x0000, std::nullopt},
        {"KRVXOTHER", 1, 0x0000, std::nullopt},
        {"KRVXTES", 1, 0x0000, std::nullopt},
        {"", 1, 0x0000, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + "/" + std::to_string(c.id) + "." +
                     std::to_string(c.lang));
        const auto found = res.Find(c.type, c.id, c.lang);
        // ASSERT rather than EXPECT: if only the lookup had a value, the code below would
        // dereference an empty optional.
        ASSERT_EQ(found.has_value(), c.text.has_value());
        if (found) {
            EXPECT_EQ(AsText(*found), *c.text);
        }
    }
}

TEST(ResourcesTest, EveryByteValueSurvivesEmbedding) {
    const auto found = plat::CurrentResources().Find("KRVXTEST", 2, 0);
    ASSERT_TRUE(found.has_value());
    // The loop indexes up to 255, so a shorter resource has to stop the test here.
    ASSERT_EQ(found->size(), 256u);
    for (size_t i = 0; i < 256; ++i) {
        EXPECT_EQ((*found)[i], i) << "byte " << i;
    }
}

// The test resources are bound into the test programs only; the program's own table holds none.
TEST(ResourcesTest, TheProgramsTableHoldsNoTestResources) {
    // The table has no count; an entry with a null type ends it.
    for (const plat::EmbeddedResource* r = krvx_embedded_resources; r->type; ++r) {
        EXPECT_STRNE(r->type, "KRVXTEST") << "resource " << r->id;
    }
}

TEST(ResourcesTest, AddedResourcesComeFirstAndGoAgain) {
    // An object of its own, so nothing added here reaches the shared CurrentResources() used by
    // the other tests.
    plat::Resources res;
    // Same type, id and language as the embedded "Deutsch", which it must hide until it is
    // removed.
    res.Add("KRVXTEST", 1, 0x0407, {'n', 'e', 'u'});
    res.Add("KRVXFWRESTYPE", 5, 0x0409, {1, 2, 3});
    EXPECT_EQ(AsText(*res.Find("KRVXTEST", 1, 0x0407)), "neu");
    EXPECT_EQ(res.Find("KRVXFWRESTYPE", 5, 0x0409)->size(), 3u);
    EXPECT_FALSE(res.Find("KRVXFWRESTYPE", 5, 0x0407).has_value());
    res.Add("KRVXFWRESTYPE", 5, 0x0409, {9});  // replaces
    EXPECT_EQ(res.Find("KRVXFWRESTYPE", 5, 0x0409)->size(), 1u);
    res.Remove("KRVXTEST", 1, 0x0407);
    EXPECT_EQ(AsText(*res.Find("KRVXTEST", 1, 0x0407)), "Deutsch");  // the embedded one again
    res.ClearAdded();
    EXPECT_FALSE(res.Find("KRVXFWRESTYPE", 5, 0x0409).has_value());
    EXPECT_EQ(AsText(*res.Find("KRVXTEST", 1, 0x0409)), "English");
}

TEST(ParseHexTest, DigitsAndNothingElse) {
    struct Row {
        const char* text;
        // Limits the length of the text, leading zeros included, not its value: "12345" fails at
        // 4, while "0000E5A7" passes at 8. "100000000" is within its 9 digits but is 2^32, one
        // more than the result can hold.
        size_t maxDigits;
        std::optional<uint32_t> value;
    };
    const Row rows[] = {
        {"e5a7", 4, 0xE5A7},
        {"E5A7", 4, 0xE5A7},
        {"0", 1, 0},
        {"0000E5A7", 8, 0xE5A7},
        {"FFFFFFFF", 8, 0xFFFFFFFF},
        {"12345", 4, std::nullopt},
        {"", 4, std::nullopt},
        {"0x12", 4, std::nullopt},
        {"-1", 4, std::nullopt},
        {"+1", 4, std::nullopt},
        {" 1", 4, std::nullopt},
        {"1 ", 4, std::nullopt},
        {"g1", 4, std::nullopt},
        {"100000000", 9, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(plat::ParseHex(row.text, row.maxDigits), row.value)
            << row.text << " " << row.maxDigits;
    }
}

TEST(WFormatTest, PrintfFormatsOfTheProgram) {
    struct Case {
        // Formatted while the table is being built, so a format that throws ends the test before
        // any row is compared.
        std::wstring got;
        std::wstring expected;
    };
    // A width is a minimum: %03d pads 7 to 007 but prints 1234 whole.
    const std::vector<Case> cases = {
        {plat::WFormat(L"%03d.%03d.%03d", uint16_t{1}, uint16_t{2}, uint16_t{30}), L"001.002.030"},
        {plat::WFormat(L"%03d.%03d.%03d", 1234, 0, 7), L"1234.000.007"},
        {plat::WFormat(L"%04X_%04X", 0xE5A7, 0x8559), L"E5A7_8559"},
        {plat::WFormat(L"0x%x, ", 0x1A), L"0x1a, "},
        {plat::WFormat(L"Unable to open %s firmware file.", std::wstring(L"player.qfw")),
         L"Unable to open player.qfw firmware file."},
        {plat::WFormat(L"%s", L"wide literal"), L"wide literal"},
        {plat::WFormat(L"MLC<%d>", 4), L"MLC<4>"},
        {plat::WFormat(L"100%%"), L"100%"},
        {plat::WFormat(L"%c%c", L'D', L':'), L"D:"},
        {plat::WFormat(L"%d", -70), L"-70"},
        {plat::WFormat(L"%u", 4294967295u), L"4294967295"},
        {plat::WFormat(L"< %s >", std::wstring(L"\u00dcber")), L"< \u00dcber >"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
    EXPECT_EQ(plat::Format("%s_%02d", std::string("Orvix"), 3), "Orvix_03");
}

TEST(WFormatTest, AnArgumentThatDoesNotMatchItsFormatIsRefused) {
    // A translated text whose "%s" became "%d", or lost an argument, must not read the wrong
    // argument: the formatter refuses it.
    EXPECT_THROW((void)plat::WFormat(L"%d", std::wstring(L"text")), fmt::format_error);
    // The mismatch is refused in this direction too; a number is not turned into text to suit %s.
    EXPECT_THROW((void)plat::WFormat(L"%s", 42), fmt::format_error);
    EXPECT_THROW((void)plat::WFormat(L"%s %s", std::wstring(L"one")), fmt::format_error);
    EXPECT_THROW((void)plat::WFormat(L"%n", 1), fmt::format_error);
    EXPECT_THROW((void)plat::Format("%d %d", 1), fmt::format_error);
}

TEST(Utf8Test, RoundTrips) {
    // Holds the edges of the encoding: U+07FF is the last two-byte character, U+0800 the first
    // three-byte one, U+10FFFF the last of all. U+FFFD must survive as a character in its own
    // right. The last text passes its length, 4 + 1 + 3 = 8, since a plain literal would end at
    // the nul.
    const std::vector<std::wstring> texts = {
        L"",
        L"KrUpdaterApp.exe",
        L"Gr\u00fc\u00dfe aus M\u00fcnchen",
        L"\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8",
        L"\U0001F600 \U0010FFFF \u07FF \u0800 \uFFFD",
        std::wstring(L"with\0nul", 8),
    };
    for (const auto& t : texts) {
        EXPECT_EQ(plat::FromUtf8(plat::ToUtf8(t)), t);
    }
    // Fixed bytes of two, three and four per character: a round trip alone would miss an error
    // that both directions share.
    EXPECT_EQ(plat::ToUtf8(L"\u00e9\u20ac\U0001F600"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Utf8Test, InvalidBytesBecomeReplacementCharacters) {
    const std::wstring R = L"\uFFFD";
    struct Case {
        std::string bytes;
        std::wstring text;
    };
    // Each byte that cannot be used gives one replacement, so the cut-off E6 97 gives two, and
    // decoding resumes at the next good byte. Some literals are split because a hex escape would
    // otherwise swallow the following "A" or "B" as another digit.
    const std::vector<Case> cases = {
        {"A\xFF"
         "B",
         L"A" + R + L"B"},
        {"\x80", R},  // a lone continuation byte
        {"\xC3", R},  // cut off at the end
        {"\xE6\x97", R + R},
        {"\xE6"
         "A",
         R + L"A"},           // cut off by an ASCII byte
        {"\xC0\xAF", R + R},  // an overlong "/" is no "/"
        {"\xC1\xBF", R + R},
        {"\xE0\x80\xAE", R + R + R},  // an overlong "."
        {"\xF0\x80\x80\xAF", R + R + R + R},
        {"\xED\xA0\x80", R + R + R},                  // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},          // past U+10FFFF
        {"\xF8\x88\x80\x80\x80", R + R + R + R + R},  // five-byte forms do not exist
        {"ok\xC3\xA9\xC3", L"ok\u00e9" + R},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        const std::wstring got = plat::FromUtf8(c.bytes);
        EXPECT_EQ(got, c.text);
        // No row contains a plain slash or dot, so finding one would mean that an overlong form
        // had been decoded.
        EXPECT_EQ(got.find(L'/'), std::wstring::npos);
        EXPECT_EQ(got.find(L'.'), std::wstring::npos);
    }
}

// Surrogates, values past U+10FFFF and negative ones have no UTF-8 form. The cases rely on the
// 32-bit wchar_t of Linux, since 0x110000 does not fit in 16 bits.
TEST(Utf8Test, WideValuesThatAreNoCharacterBecomeReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    EXPECT_EQ(plat::ToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), R);
    EXPECT_EQ(plat::ToUtf8(std::wstring(1, static_cast<wchar_t>(0xDFFF))), R);
    EXPECT_EQ(plat::ToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), R);
    EXPECT_EQ(plat::ToUtf8(std::wstring(1, static_cast<wchar_t>(-1))), R);
}

// Unlike FromUtf8, this does no decoding. Bytes from 0x80 up must not be sign-extended: as a
// signed char, E9 is -23 and would widen to a value far outside the range.
TEST(WidenTest, EachByteIsOneCharacter) {
    EXPECT_EQ(plat::Widen("Morvane"), L"Morvane");
    EXPECT_EQ(plat::Widen("\xE9\xFF"), L"\u00e9\u00ff");
    EXPECT_EQ(plat::Widen(""), L"");
}

}  // namespace
