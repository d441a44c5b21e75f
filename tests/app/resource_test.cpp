/*
 * Checks how CKrResource turns error codes, device codes, status numbers and string ids into
 * display text, and how its helpers parse string tables and compare formats. The fixture's Make
 * builds a service wired to a shared error record, a list of captured failure boxes and a fake
 * system-text source, and UseTable puts a test table in front of the program's own. Tests then ask
 * for texts and compare them with literals or with the English table read directly. Added
 * resources live outside the fixture, so they are cleared after every fixture test. The last two
 * tests call the parsing functions directly, without the fixture.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/resource.h"
#include "core/config_info.h"
#include "core/error.h"
#include "plat/resources.h"
#include "plat/text.h"
#include "tests/support/test_access.h"

namespace {

constexpr uint16_t kEnglish = 0x0409;
constexpr uint16_t kGerman = 0x0407;
constexpr uint16_t kKorean = 0x0412;

// The English text of an id, straight from the table the program carries.
std::wstring English(uint32_t id) {
    // A failed lookup becomes a visible marker instead of a crash. With id 3108 absent, the
    // comparison in the calling test would show "<missing 3108>" next to the text it got.
    auto bytes = plat::CurrentResources().Find(kKrStringTableType, kKrStringTableId, kEnglish);
    if (!bytes) {
        return L"<no English table>";
    }
    // The parser gets a view of the resource bytes with an explicit length, so no terminating zero
    // is needed, but bytes has to stay alive until the parse returns.
    const auto table = KrParseStringTable(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    auto it = table.find(id);
    // Returned by value because the parsed table is a local that dies with this call.
    return it == table.end() ? L"<missing " + std::to_wstring(id) + L">" : it->second;
}

// A resource service over the built-in configuration, with the engine's error record, a
// recorded failure box and a system-text source that says which language it was asked for.
class ResourceTest : public ::testing::Test {
protected:
    // Tables and icons added by one test would otherwise still be found by the next, for example a
    // German table with a single entry.
    void TearDown() override { plat::CurrentResources().ClearAdded(); }

    // Replaces the table of one language for this test (added resources come first).
    static void UseTable(uint16_t lang, const std::string& text) {
        // The text is stored as raw UTF-8 bytes, without a terminator. Call this before the Make
        // whose service is to use the table, as the tests here do.
        plat::CurrentResources().Add(kKrStringTableType, kKrStringTableId, lang,
                                     std::vector<uint8_t>(text.begin(), text.end()));
    }

    // Builds a service for a user language over the given configuration, or over m_config when
    // none is given. The service and its failure box refer to fixture members, so the result must
    // not outlive the fixture. A configuration passed in must be declared before the result, so
    // that it is destroyed after it.
    std::unique_ptr<CKrResource> Make(uint16_t lang, CKrConfigInfo* config = nullptr) {
        auto res = std::make_unique<CKrResource>(config ? config : &m_config, lang, &m_record);
        // Caption and text are joined with a bar, so a box without a caption is recorded as
        // "|text".
        res->SetFailureBox([this](const std::wstring& caption, const std::wstring& text) {
            m_boxes.push_back(caption + L"|" + text);
        });
        // Replaces the real system messages with a language mark and the number, so that error 5
        // reads "EN5" or "USER5" whatever the locale of the machine.
        res->SetSystemErrorText([](int error, bool english) {
            return (english ? L"EN" : L"USER") + std::to_wstring(error);
        });
        (config ? config : &m_config)->SetResource(res.get());
        return res;
    }

    CKrConfigInfo m_config;
    // Shared by all services that Make builds in a test. Tests fill it to simulate a failure
    // already being reported, and read it to see what a failed lookup recorded.
    CKrError m_record;
    std::vector<std::wstring> m_boxes;
};

TEST_F(ResourceTest, ProgramErrorCodesMapToTheirTexts) {
    auto res = Make(kEnglish);
    // 0 to -29 run in step with 3108-3137; the rest are listed, -38 and -39 crossing.
    std::vector<std::pair<int, uint32_t>> expected;
    // Gives 30 pairs in which the id rises as the code falls: code -11 gives 3108 + 11 = 3119, and
    // code -29 gives 3137.
    for (int code = 0; code >= -29; --code) {
        expected.emplace_back(code, 3108u + static_cast<uint32_t>(-code));
    }
    const std::vector<std::pair<int, uint32_t>> listed = {
        {-30, 3170}, {-31, 3150}, {-32, 3149}, {-33, 3174}, {-34, 3175}, {-35, 3176}, {-36, 3178},
        {-37, 3179}, {-38, 3177}, {-39, 3180}, {-40, 3195}, {-41, 3100}, {-42, 3197}, {-43, 3210},
        {-44, 3211}, {-45, 3212}, {-46, 3213}, {-47, 3214}, {-48, 3215}, {-49, 3216}, {-50, 3217},
        {-51, 3219}, {-52, 3220}, {-53, 3221}, {-54, 3222}, {-55, 3622}, {-56, 3623}, {-57, 3624},
        {-58, 3629}, {-59, 3634}, {-60, 3647}};
    expected.insert(expected.end(), listed.begin(), listed.end());
    // 30 computed pairs plus the 31 listed ones, for codes 0 to -60 without a gap.
    ASSERT_EQ(expected.size(), 61u);
    for (const auto& [code, id] : expected) {
        SCOPED_TRACE(code);
        EXPECT_EQ(res->ErrorStringIdOf(code), id);
        std::wstring text;
        EXPECT_EQ(res->GetErrorString(code, &text, 0), 0);
        EXPECT_EQ(text, English(id));
    }
    // Literal texts anchor the check: the loop compares with the same table the service reads, so
    // by itself it would not notice a wrong text in that table.
    std::wstring text;
    ASSERT_EQ(res->GetErrorString(0, &text, 0), 0);
    EXPECT_EQ(text, L"Operation successful");
    ASSERT_EQ(res->GetErrorString(-38, &text, 0), 0);
    EXPECT_EQ(text, L"Unknown error in application.");
    ASSERT_EQ(res->GetErrorString(-39, &text, 0), 0);
    EXPECT_EQ(text, L"Invalid file system format.");
    // Codes outside 0 to -60 give -62 and an emptied text. INT32_MIN matters because it cannot be
    // negated in an int, so a lookup that indexes by -code has to check the range first.
    for (int code : {1, -61, -62, -70, 0x101, INT32_MIN}) {
        SCOPED_TRACE(code);
        text = L"stale";
        EXPECT_EQ(res->GetErrorString(code, &text, 0), -62);
        EXPECT_EQ(text, L"");
    }
}

// Device codes are matched on their low 16 bits. 0x10101 therefore reads as 0x0101 and gives 3223,
// and the negative -0x10000 + 0x885 reads as 0x0885 and gives 3421.
TEST_F(ResourceTest, DeviceErrorCodesTakeTheIdsInCodeOrderWithCodeZeroInTheGap) {
    auto res = Make(kEnglish);
    struct Case {
        int code;
        uint32_t id;
    };
    // First and last code of every range, and both sides of the gap that code 0 fills.
    const std::vector<Case> cases = {
        {0x101, 3223}, {0x10F, 3237}, {0x200, 3238},   {0x20D, 3251},           {0x210, 3252},
        {0x301, 3253}, {0x303, 3255}, {0x401, 3256},   {0x428, 3295},           {0x500, 3296},
        {0x515, 3317}, {0x000, 3318}, {0x516, 3319},   {0x51A, 3323},           {0x600, 3324},
        {0x60D, 3337}, {0x700, 3338}, {0x704, 3342},   {0x800, 3343},           {0x805, 3348},
        {0x810, 3349}, {0x813, 3352}, {0x820, 3353},   {0x824, 3357},           {0x830, 3358},
        {0x849, 3383}, {0x850, 3384}, {0x855, 3389},   {0x860, 3390},           {0x879, 3415},
        {0x880, 3416}, {0x885, 3421}, {0x10101, 3223}, {-0x10000 + 0x885, 3421}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(res->DeviceErrorStringIdOf(c.code), c.id);
        std::wstring text;
        EXPECT_EQ(res->GetDeviceErrorString(c.code, &text, 0), 0);
        EXPECT_EQ(text, English(c.id));
    }
    // Every id from 3223 to 3421 belongs to exactly one 16-bit code.
    std::multiset<uint32_t> ids;
    // Walks the whole 16-bit range, where id 0 means that a code has no text. A multiset is used
    // so that two codes sharing an id show up as a count of 2.
    for (int code = 0; code <= 0xFFFF; ++code) {
        if (uint32_t id = res->DeviceErrorStringIdOf(code)) {
            ids.insert(id);
        }
    }
    // 3421 - 3223 + 1 = 199. Together with the count of one for each id below, this also rules out
    // ids outside that range.
    EXPECT_EQ(ids.size(), 199u);
    for (uint32_t id = 3223; id <= 3421; ++id) {
        EXPECT_EQ(ids.count(id), 1u) << id;
    }

    std::wstring text;
    EXPECT_EQ(res->GetDeviceErrorString(0, &text, 0), 0);
    EXPECT_EQ(text, L"Device reported - nandhal compute ECC successful");
    EXPECT_EQ(res->GetDeviceErrorString(0x519, &text, 0), 0);
    EXPECT_EQ(text, L"Device reported - nandhal ECC error fixed");
    EXPECT_EQ(res->GetDeviceErrorString(0x849, &text, 0), 0);
    EXPECT_EQ(text, L"Device reported - mmc hal error, failed cmd59");
    // Undefined codes return -65 but still give a readable text, unlike GetErrorString, which
    // empties it. 0x20E falls between two ranges, and 0x10886 is reduced to the undefined 0x0886.
    for (int code : {0x0886, 0xFFFF, 0x100, 0x20E, 0x10886}) {
        SCOPED_TRACE(code);
        text.clear();
        EXPECT_EQ(res->GetDeviceErrorString(code, &text, 0), -65);
        EXPECT_EQ(text, L"Device reported an undefined sense code");
    }
}

TEST_F(ResourceTest, StatusCodesGiveTheirStageTextsWithDriveNames) {
    auto res = Make(kEnglish);
    // The built-in drive table: row 1 Janus Drive, 2 Boot Manager (the boot-manager row), 5
    // Player, 10 Host Resource 3.
    const std::vector<std::pair<int, std::wstring>> cases = {
        {2, L"Initializing..."},
        {3, L"Locking drives"},
        {4, L"Erasing"},
        {5, L"Allocating Table"},
        {6, L"Verifying..."},
        {8, L"Erasing: Janus Drive"},
        {17, L"Erasing: Host Resource 3"},
        {19, L"Writing: Janus Drive"},
        {24, L"Writing: Player Resource"},
        {30, L"Erasing: Boot Manager"},
        {33, L"Erasing: Player"},
        {41, L"Writing: Boot Manager"},
        {44, L"Writing: Player"},
        {51, L"Erasing data drive"},
        {52, L"Formatting..."},
        {53, L"Writing MBR"},
        {54, L"Writing Hidden Sectors"},
        {55, L"Writing PBS"},
        {57, L"Writing FAT Area 1"},
        {66, L"Writing FAT Area 10"},
        {67, L"Writing Directory Structure"},
        {68, L"Unlocking drives"},
        {69, L"Closing"},
        {70, L"Refreshing removable drive"},
        {71, L"Error"},
        {72, L"Complete"},
        {73, L"Loading content"},
        {74, L"Initializing..."},
        {75, L"Saving license data"},
        {76, L"Restoring license data"},
        {77, L"Initializing..."},
        {78, L"Ready"},
        {79, L"Please connect device"},
        {80, L"Searching"},
        // 1 and the bases of the indexed stages have no text, nor has anything outside 2-80.
        {0, L""},
        {1, L""},
        {7, L""},
        {18, L""},
        {29, L""},
        {40, L""},
        {56, L""},
        {81, L""},
        {-1, L""},
    };
    for (const auto& [status, want] : cases) {
        SCOPED_TRACE(status);
        // Starting from a stale text shows that a status without a text empties the string instead
        // of leaving the previous stage on display.
        std::wstring text = L"stale";
        res->GetStatusString(status, &text, 0);
        EXPECT_EQ(text, want);
    }
}

TEST_F(ResourceTest, DriveStagesWithoutABootManagerCountFromRowZero) {
    // No row carries the boot-manager tag: the stages from 30 and 41 count from row 0.
    std::vector<CKrDriveTableRow> table = {
        {"", L"", kDriveTypeData, kTagFirstDataDrive, 0, 0},
        {"", L"Janus Drive", kDriveTypeHiddenData, kTagJanus, 0, 0},
        {"hostlink.qfw", L"Host Link", kDriveTypeSystem, kTagHostlink, 1, 0},
        {"player.qfw", L"Player", kDriveTypeSystem, kTagPlayer, 1, 0},
        {"updater.qfw", L"Updater", kDriveTypeSystem, kTagUpdater, 0, 0},
    };
    // Declared before the service that points to it, so it is destroyed last.
    CKrConfigInfo config(table);
    auto res = Make(kEnglish, &config);
    std::wstring text;
    // 33 - 30 = 3, and row 3 of this table is the Player. In the same way 43 - 41 = 2 selects Host
    // Link.
    res->GetStatusString(33, &text, 0);
    EXPECT_EQ(text, L"Erasing: Player");
    res->GetStatusString(43, &text, 0);
    EXPECT_EQ(text, L"Writing: Host Link");
    // Row 0 is the data drive, which has no description: the text stays as it was.
    text = L"before";
    res->GetStatusString(30, &text, 0);
    EXPECT_EQ(text, L"before");
    // 3171 is the "Erasing: %s" text. A row without a description and a row beyond the five
    // present both give a nonzero result.
    EXPECT_NE(res->GetDriveStatusString(3171, &text, 0, 0), 0);
    EXPECT_NE(res->GetDriveStatusString(3171, &text, 7, 0), 0);  // past the table's end
}

// The last argument of GetString chooses the language of the appended system text: 1 follows the
// error language, 0 the user's language. The translated prefix stays German in both cases.
TEST_F(ResourceTest, SystemErrorTextFollowsTheErrorLanguageOnlyWhenAskedFor) {
    UseTable(kGerman, "3209\tVom Betriebssystem gemeldeter Fehler: \n");
    auto res = Make(kGerman);
    // The second value is the system error number, which 3209 turns into text. The service reads
    // the record at the time of the call, so setting it after Make works.
    m_record.SetError(-25, EIO);
    const std::wstring prefix = L"Vom Betriebssystem gemeldeter Fehler: ";
    const std::wstring user = L"USER" + std::to_wstring(EIO);
    const std::wstring english = L"EN" + std::to_wstring(EIO);
    std::wstring text;

    ASSERT_EQ(res->GetString(3209, &text, 1), 0);
    EXPECT_EQ(text, prefix + user);  // the error language starts as the user's
    // 9 is the primary language part of 0x0409, so it stands for English without a region.
    res->SetErrorLanguage(9);
    ASSERT_EQ(res->GetString(3209, &text, 1), 0);
    EXPECT_EQ(text, prefix + english);
    ASSERT_EQ(res->GetString(3209, &text, 0), 0);
    EXPECT_EQ(text, prefix + user);  // the screen keeps the user's language
    // Other ids ignore the error language.
    ASSERT_EQ(res->GetString(3208, &text, 1), 0);
    EXPECT_EQ(text, L"Scsi sense code: ");

    // An English user gets English system texts either way.
    auto en = Make(kEnglish);
    ASSERT_EQ(en->GetString(3209, &text, 0), 0);
    EXPECT_EQ(text, L"Operating system reported error: " + english);
}

TEST_F(ResourceTest, RealSystemErrorTextsComeFromTheCLocaleForEnglish) {
    EXPECT_EQ(KrSystemErrorText(ENOENT, true), L"No such file or directory");
    EXPECT_EQ(KrSystemErrorText(EACCES, true), L"Permission denied");
    // The wording in the user's language depends on the machine's locale, so the check goes no
    // further than the text not being empty.
    EXPECT_FALSE(KrSystemErrorText(ENOENT, false).empty());
    EXPECT_FALSE(KrSystemErrorText(123456, true).empty());  // an unknown number still reads
}

// Ids 3106 and 3107 are combined with the title, id 4003, and three dots. Korean gives "title
// text...", while German and English give "text title...".
TEST_F(ResourceTest, InitializingCaptionPutsTheTitleFirstOnlyInKorean) {
    UseTable(kKorean, "3106\tKO-INIT\n3107\tKO-INIT2\n4003\tKO-TITLE\n");
    auto ko = Make(kKorean);
    std::wstring text;
    ASSERT_EQ(ko->GetString(3106, &text, 0), 0);
    EXPECT_EQ(text, L"KO-TITLE KO-INIT...");
    ASSERT_EQ(ko->GetString(3107, &text, 0), 0);
    EXPECT_EQ(text, L"KO-TITLE KO-INIT2...");

    UseTable(kGerman, "3106\tDE-INIT\n4003\tDE-TITLE\n");
    auto de = Make(kGerman);
    ASSERT_EQ(de->GetString(3106, &text, 0), 0);
    EXPECT_EQ(text, L"DE-INIT DE-TITLE...");

    auto en = Make(kEnglish);
    ASSERT_EQ(en->GetString(3106, &text, 0), 0);
    EXPECT_EQ(text, L"Initializing Firmware Download...");
    EXPECT_EQ(en->GetAppTitle(), L"Firmware Download");
}

// With an empty record, a missing text returns -28, empties the output and records the failure
// under the service's class name. Id 4000 also raises the failure box, while 9999 does not.
TEST_F(ResourceTest, AMissingTextIsRecordedAndOnlyConfigurationTextsShowTheBox) {
    auto res = Make(kEnglish);
    std::wstring text = L"stale";
    EXPECT_EQ(res->GetString(9999, &text, 0), -28);
    EXPECT_EQ(text, L"");
    EXPECT_EQ(res->GetLastError(), -28);
    EXPECT_EQ(m_record.GetClassName(), "CKrResource");
    EXPECT_EQ(m_record.GetErrorCode(), -28);
    EXPECT_TRUE(m_boxes.empty());

    // Cleared so that the -28 checked below must come from the second lookup and not from the
    // first.
    m_record.Clear();
    EXPECT_EQ(res->GetString(4000, &text, 0), -28);
    EXPECT_EQ(m_boxes, std::vector<std::wstring>{L"|failed to load string"});
    EXPECT_EQ(m_record.GetErrorCode(), -28);

    // The core's loader leaves the caller's text alone on failure.
    text = L"kept";
    EXPECT_EQ(res->LoadString(9999, &text), -28);
    EXPECT_EQ(text, L"kept");
    EXPECT_EQ(res->LoadString(4003, &text), 0);
    EXPECT_EQ(text, L"Firmware Download");

    // 3209 still carries the system text when its own text is missing.
    UseTable(kGerman, "3208\tSense: \n");
    m_record.SetError(-25, EIO);
    auto de = Make(kGerman);
    ASSERT_EQ(de->GetString(3209, &text, 0), 0);  // English fallback
    EXPECT_EQ(text, L"Operating system reported error: USER" + std::to_wstring(EIO));
}

// A record that already holds an error is left alone when a text lookup fails; otherwise the
// missing text would hide the failure the user needs to see. The -28 is then found in the
// service's own last error.
TEST_F(ResourceTest, AFailedTextKeepsTheFailureBeingReported) {
    auto res = Make(kEnglish);
    m_record.SetError(-23, 0);
    m_record.SetClassName("CKrScsi_Nt");
    krtest::TestAccess::SetMessage(m_record, L"sense");
    std::wstring text;
    EXPECT_EQ(res->GetString(9999, &text, 0), -28);
    EXPECT_EQ(res->GetLastError(), -28);
    EXPECT_EQ(m_record.GetErrorCode(), -23);
    EXPECT_EQ(m_record.GetClassName(), "CKrScsi_Nt");
    EXPECT_EQ(m_record.GetMessage(), L"sense");
}

TEST_F(ResourceTest, TablesAreChosenByLanguageAndMissingIdsFallBackToEnglish) {
    struct Case {
        uint16_t lang;
        uint16_t table;
    };
    // The primary language, the low ten bits, is not enough for Chinese: 0x0404, 0x0C04 and 0x1404
    // share one table, while 0x0804, 0x1004 and the bare 0x0004 share another, though all six have
    // the primary part 0x04. Languages without a table map to 0x0409.
    const std::vector<Case> cases = {
        {0x0409, 0x0409}, {0x0809, 0x0409}, {0x0407, 0x0407}, {0x0807, 0x0407}, {0x0C07, 0x0407},
        {0x040C, 0x040C}, {0x0C0C, 0x040C}, {0x0410, 0x0410}, {0x0C0A, 0x0C0A}, {0x040A, 0x0C0A},
        {0x080A, 0x0C0A}, {0x0411, 0x0411}, {0x0412, 0x0412}, {0x0404, 0x0404}, {0x0C04, 0x0404},
        {0x1404, 0x0404}, {0x0804, 0x0804}, {0x1004, 0x0804}, {0x0004, 0x0804}, {0x0419, 0x0409},
        {0x0413, 0x0409}, {0x0000, 0x0409}, {0xFFFF, 0x0409}};
    for (const Case& c : cases) {
        EXPECT_EQ(KrStringTableLanguageFor(c.lang), c.table) << std::hex << c.lang;
    }

    // A Swiss German user reads the German table; what it lacks or breaks comes in English.
    UseTable(kGerman,
             "3146\t&Starten\n3147\tSchlie\xC3\x9F"
             "en\n3155\t\n");
    // 0x0807 is served by the table stored under 0x0407. The literal above is cut after \x9F
    // because a hex escape takes in every hex digit that follows, so the "e" of "en" would become
    // part of it.
    auto res = Make(0x0807);
    EXPECT_EQ(res->GetTableLangId(), kGerman);
    std::wstring text;
    ASSERT_EQ(res->GetString(3146, &text, 0), 0);
    EXPECT_EQ(text, L"&Starten");
    ASSERT_EQ(res->GetString(3147, &text, 0), 0);
    EXPECT_EQ(text, L"Schlie\u00DFen");
    ASSERT_EQ(res->GetString(3155, &text, 0), 0);  // an empty text counts as missing
    EXPECT_EQ(text, L"OK");
    ASSERT_EQ(res->GetString(3164, &text, 0), 0);
    EXPECT_EQ(text, L"Locking drives");
    // Device texts take the same fallback, as the small German table has no id 3223.
    EXPECT_EQ(res->GetDeviceErrorString(0x101, &text, 0), 0);
    EXPECT_EQ(text, L"Device reported - drive error, invalid drive number");

    // A language without a table of its own reads English.
    auto ru = Make(0x0419);
    EXPECT_EQ(ru->GetTableLangId(), kEnglish);
    ASSERT_EQ(ru->GetString(3146, &text, 0), 0);
    EXPECT_EQ(text, L"&Start");
}

// A translation is used when its conversions suit the arguments. Here 3119 has one %s too many and
// 3171 has %d where a string is passed, so both come in English, while 3196 fits and stays German.
TEST_F(ResourceTest, ATranslatedFormatThatDoesNotFitItsArgumentsFallsBackToEnglish) {
    UseTable(kGerman,
             "3119\tDatei %s %s fehlt.\n"
             "3171\tL\xC3\xB6schen: %d\n"
             "3196\tSchreiben: %s\n");
    auto res = Make(kGerman);
    std::wstring text;
    // Row 5 of the built-in table is the player image.
    ASSERT_EQ(res->GetFileErrorString(-11, &text, 5, 0), 0);
    EXPECT_EQ(text, L"Unable to open player.qfw firmware file.");
    res->GetStatusString(8, &text, 0);
    EXPECT_EQ(text, L"Erasing: Janus Drive");
    res->GetStatusString(19, &text, 0);
    EXPECT_EQ(text, L"Schreiben: Janus Drive");

    // The given text needs two strings and gets one, so the English text of 3171 replaces it.
    EXPECT_EQ(res->FormatText(3171, L"%s %s", L"Player"), L"Erasing: Player");
    // No text takes a number for its %s: the format stands as it is, nothing is read amiss.
    EXPECT_EQ(res->FormatText(3171, L"%s", 5), L"%s");
    // A text of an id without an English one is used when it fits, else kept as it stands.
    EXPECT_EQ(res->FormatText(99999, L"x %s", L"y"), L"x y");
    EXPECT_EQ(res->FormatText(99999, L"x %s %s", L"y"), L"x %s %s");
}

TEST_F(ResourceTest, FileErrorTextsNameTheRowsImage) {
    auto res = Make(kEnglish);
    std::wstring text;
    ASSERT_EQ(res->GetFileErrorString(-11, &text, 3, 0), 0);
    EXPECT_EQ(text, L"Unable to open hostlink.qfw firmware file.");
    // A row without an image and a row beyond the table both insert an empty name, which leaves
    // two blanks in the sentence. Neither counts as a failure.
    ASSERT_EQ(res->GetFileErrorString(-11, &text, 0, 0), 0);  // the data drive has no image
    EXPECT_EQ(text, L"Unable to open  firmware file.");
    ASSERT_EQ(res->GetFileErrorString(-11, &text, 200, 0), 0);
    EXPECT_EQ(text, L"Unable to open  firmware file.");
    text = L"stale";
    // An unknown code fails before any name is inserted: the result is -62 with an empty text, as
    // with GetErrorString.
    EXPECT_EQ(res->GetFileErrorString(-61, &text, 3, 0), -62);
    EXPECT_EQ(text, L"");
}

TEST_F(ResourceTest, VersionTextsShowFourNumbers) {
    auto res = Make(kEnglish);
    const std::wstring number = res->GetVersionNumber();
    // The whole text has to match: four numbers separated by dots, the last with exactly three
    // digits.
    EXPECT_TRUE(std::regex_match(plat::ToUtf8(number), std::regex(R"(\d+\.\d+\.\d+\.\d{3})")))
        << plat::ToUtf8(number);
    std::wstring commas = number;
    for (size_t at; (at = commas.find(L'.')) != std::wstring::npos;) {
        commas.replace(at, 1, L", ");
    }
    EXPECT_EQ(res->GetVersionString(), L"Version: " + commas);
}

// The sizes 32 and 16 go with the ids 104 and 102, since the few bytes added here describe no
// image. A missing icon gives -41, kept both as the last error and in the record.
TEST_F(ResourceTest, IconsLoadAtTheirSizesAndAMissingOneIsRecorded) {
    plat::CurrentResources().Add("ICON", 104, 0, {1, 2, 3});
    plat::CurrentResources().Add("ICON", 102, 0, {4, 5});
    auto res = Make(kEnglish);
    KrIcon icon;
    ASSERT_EQ(res->GetIcon(104, &icon), 0);
    EXPECT_EQ(icon.size, 32);
    EXPECT_EQ(icon.image.size(), 3u);
    ASSERT_EQ(res->GetIcon(102, &icon), 0);
    EXPECT_EQ(icon.size, 16);
    EXPECT_EQ(icon.image[0], 4);
    EXPECT_EQ(res->GetIcon(999, &icon), -41);
    EXPECT_EQ(res->GetLastError(), -41);
    EXPECT_EQ(m_record.GetErrorCode(), -41);
    EXPECT_EQ(m_record.GetClassName(), "CKrResource");
}

TEST(StringTableParseTest, ReadsTheFormatAndReportsEveryFault) {
    std::vector<KrStringTableProblem> problems;
    // Comment lines, empty lines and lines of blanks are skipped without a fault. Doubled
    // backslashes in these literals put a real backslash into the table text, which the parser
    // then turns into a line feed, return, tab or backslash.
    const auto table = KrParseStringTable(
        "# comment\n"
        "\n"
        "   \n"
        "10\ta\\nb\\rc\\td\\\\e\n"
        "11\t  keeps blanks \n"
        "12\tquote \" and 100%\n",
        &problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(table,
              (KrStringTable{
                  {10, L"a\nb\rc\td\\e"}, {11, L"  keeps blanks "}, {12, L"quote \" and 100%"}}));

    struct Case {
        std::string text;
        KrStringTable want;
        int line;  // of the one fault found
    };
    // Every input has one fault, but the entry often survives it. A carriage return or byte order
    // mark is dropped, unknown escapes and extra tabs are kept, and broken UTF-8 becomes U+FFFD.
    // Lines with a bad id, no tab or an empty text are left out. Ids have to rise, so in "5, 4"
    // the 4 is dropped, and of two equal ids the first stays.
    const std::vector<Case> cases = {
        {"5\tx\r\n", {{5, L"x"}}, 1},
        {"\xEF\xBB\xBF"
         "5\tx\n",
         {{5, L"x"}},
         1},
        {"5\tx\n4\ty\n", {{5, L"x"}}, 2},
        {"5\tx\n5\ty\n", {{5, L"x"}}, 2},
        {"5 x\n", {}, 1},
        {"5\n", {}, 1},
        {"x5\ty\n", {}, 1},
        {"-5\ty\n", {}, 1},
        {"99999999999\ty\n", {}, 1},
        {"\n5\t\n", {}, 2},
        {"5\ta\\qb\n", {{5, L"a\\qb"}}, 1},
        {"5\tend\\\n", {{5, L"end\\"}}, 1},
        {"5\ta\tb\n", {{5, L"a\tb"}}, 1},
        {"5\t\xC3(\n", {{5, L"\uFFFD("}}, 1},
        {"5\t\xC0\xAF\n", {{5, L"\uFFFD\uFFFD"}}, 1},  // an overlong "/"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The list is shared by all cases, so it is emptied to make the count below cover this
        // input alone.
        problems.clear();
        EXPECT_EQ(KrParseStringTable(c.text, &problems), c.want);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].line, c.line);
    }
    // A last line without a line feed still counts.
    EXPECT_EQ(KrParseStringTable("7\tlast"), (KrStringTable{{7, L"last"}}));
    EXPECT_EQ(KrParseStringTable("7\t\xE2\x82\xAC \xEF\xBF\xBD"),
              (KrStringTable{{7, L"\u20AC \uFFFD"}}));  // a real U+FFFD is no fault
}

TEST(StringTableParseTest, ConversionsAreFoundInOrder) {
    using V = std::vector<std::wstring>;
    EXPECT_EQ(KrFormatConversions(L"no conversions"), V{});
    // Flags, width, precision and length stay part of each conversion, so %d and %03d are
    // different entries.
    EXPECT_EQ(KrFormatConversions(L"%s and %03d, %x, %-5.2f, %ls"),
              (V{L"%s", L"%03d", L"%x", L"%-5.2f", L"%ls"}));
    // A doubled percent sign prints a plain one and takes no argument, so it is not listed.
    EXPECT_EQ(KrFormatConversions(L"100%% sure %s"), V{L"%s"});
    // An incomplete or unknown conversion is listed as a bare "%", which equals no valid
    // conversion and so makes the format differ from any proper one.
    EXPECT_EQ(KrFormatConversions(L"bad %"), V{L"%"});
    EXPECT_EQ(KrFormatConversions(L"%y"), V{L"%"});
    // Order counts, because arguments are taken by position: swapping %s and %d would read a
    // number as a string.
    EXPECT_NE(KrFormatConversions(L"%s %d"), KrFormatConversions(L"%d %s"));
}

}  // namespace
