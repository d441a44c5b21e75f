/*
 * Checks the drive table, its layout rules and the built-in settings of CKrConfigInfo against
 * values written out by hand. The built-in table is first read row by row through the accessors;
 * then edited copies from Builtin go to the constructor or to KrCheckDriveTableLayout to reach
 * cases the real table does not have. Texts are fetched through a recording string service instead
 * of real resources. No config object is shared between tests, and many output variables are
 * preset to a marker, so that a refused call which still writes shows up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/config_info.h"
#include "tests/support/test_access.h"

namespace {

// One row of the drive table as every accessor must report it.
struct Expected {
    int type;
    uint8_t tag;
    // -4 belongs to the one row that has neither a file name nor a description. The Janus row has
    // an empty file name too, yet answers 0.
    int nameResult;  // GetDriveFileName and GetDriveDescription
    const char* file;
    const wchar_t* description;
};

// The position in this list is the row number, so the order matters as much as the content: the
// searches below expect the boot manager at 2, the player at 5 and the updater at 11.
const std::vector<Expected> kTable = {
    {0, 0x0A, -4, "", L""},
    {2, 0x0B, 0, "", L"Janus Drive"},
    {1, 0x50, 0, "bootmanager.qfw", L"Boot Manager"},
    {1, 0x01, 0, "hostlink.qfw", L"Host Link"},
    {1, 0x06, 0, "hostlink.rsc", L"Host Resource"},
    {1, 0x00, 0, "player.qfw", L"Player"},
    {1, 0x02, 0, "player.rsc", L"Player Resource"},
    {1, 0x12, 0, "player.rsc", L"Player Resource 2"},
    {1, 0x22, 0, "player.rsc", L"Player Resource 3"},
    {1, 0x16, 0, "hostlink.rsc", L"Host Resource 2"},
    {1, 0x26, 0, "hostlink.rsc", L"Host Resource 3"},
    {1, 0xFF, 0, "updater.qfw", L"Updater"},
};

TEST(CKrConfigInfoTest, EveryRowThroughEveryAccessor) {
    CKrConfigInfo cfg;
    // This has to stop the test on a mismatch, because the loop indexes the raw table by row and
    // must not run past a shorter one.
    ASSERT_EQ(cfg.GetDriveTableSize(), 12u);
    for (uint8_t row = 0; row < kTable.size(); ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        const Expected& e = kTable[row];
        int type = -1;
        ASSERT_EQ(cfg.GetDriveType(row, &type), 0);
        EXPECT_EQ(type, e.type);
        uint8_t tag = 0x77;
        ASSERT_EQ(cfg.GetDriveTag(row, &tag), 0);
        EXPECT_EQ(tag, e.tag);
        uint32_t size = 0x1234;
        ASSERT_EQ(cfg.GetDriveSize(row, &size), 0);
        EXPECT_EQ(size, 0u);
        std::string file = "untouched";
        EXPECT_EQ(cfg.GetDriveFileName(row, &file), e.nameResult);
        // On -4 the marker must survive (row 0), while row 1 succeeds and must overwrite it with
        // an empty name.
        EXPECT_EQ(file, e.nameResult == 0 ? std::string(e.file) : "untouched");
        std::wstring text = L"untouched";
        EXPECT_EQ(cfg.GetDriveDescription(row, &text), e.nameResult);
        EXPECT_EQ(text, e.nameResult == 0 ? std::wstring(e.description) : L"untouched");
        // Every tag of this table is unique, so the tag leads back to its row.
        EXPECT_EQ(cfg.FindDriveByTag(e.tag), row);
        // The updater in row 11 has the system type like rows 2 to 10, but its flag is 0.
        EXPECT_EQ(cfg.GetDriveTable()[row].flag, row >= 2 && row <= 10 ? 1 : 0);
        EXPECT_EQ(cfg.GetDriveTable()[row].sizeKb, 0u);
    }
}

TEST(CKrConfigInfoTest, RowsBeyondTheTableAreRefusedByEveryAccessor) {
    CKrConfigInfo cfg;
    // 12 is the first row past the end and catches an off-by-one. 255 is what FindDriveByTag
    // returns for an unknown tag, so a miss passed on unchecked ends in -9.
    for (int row : {12, 13, 100, 254, 255}) {
        SCOPED_TRACE("row " + std::to_string(row));
        const auto r = static_cast<uint8_t>(row);
        int type = 42;
        uint8_t tag = 42;
        uint32_t size = 42;
        std::string file = "untouched";
        std::wstring text = L"untouched";
        EXPECT_EQ(cfg.GetDriveType(r, &type), -9);
        EXPECT_EQ(cfg.GetDriveTag(r, &tag), -9);
        EXPECT_EQ(cfg.GetDriveSize(r, &size), -9);
        EXPECT_EQ(cfg.GetDriveFileName(r, &file), -9);
        EXPECT_EQ(cfg.GetDriveDescription(r, &text), -9);
        EXPECT_EQ(type, 42);
        EXPECT_EQ(tag, 42);
        EXPECT_EQ(size, 42u);
        EXPECT_EQ(file, "untouched");
        EXPECT_EQ(text, L"untouched");
    }
}

TEST(CKrConfigInfoTest, SearchesAndCounts) {
    CKrConfigInfo cfg;
    uint8_t row = 255;
    // These searches return a status and put the row into the argument, unlike FindDriveByTag,
    // which returns the row itself, or 255 for none.
    ASSERT_EQ(cfg.FindUpdaterDrive(&row), 0);
    EXPECT_EQ(row, 11);
    ASSERT_EQ(cfg.FindPlayerDrive(&row), 0);
    EXPECT_EQ(row, 5);
    ASSERT_EQ(cfg.FindBootManagerDrive(&row), 0);
    EXPECT_EQ(row, 2);
    EXPECT_EQ(cfg.FindDriveByTag(0x26), 10);
    EXPECT_EQ(cfg.FindDriveByTag(0x42), 255);
    EXPECT_EQ(cfg.FindDriveByTag(0xFE), 255);
    EXPECT_EQ(cfg.FindDriveByTag(0x1A), 255);  // no second data volume in this build

    uint8_t count = 0;
    ASSERT_EQ(cfg.GetSystemDriveCount(&count), 0);
    // Rows 2 to 11 are ten rows of the system type; the updater tagged 0xFF is not counted, which
    // leaves 9.
    EXPECT_EQ(count, 9);
    ASSERT_EQ(cfg.GetDataDriveCount(&count), 0);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(cfg.GetHiddenDataDriveCount(&count), 0);
    EXPECT_EQ(count, 1);
}

// Returns a fresh copy, so an edit made for one case cannot reach the next.
std::vector<CKrDriveTableRow> Builtin() {
    return KrBuiltinDriveTable();
}

TEST(CKrConfigInfoTest, SearchesOverOtherTables) {
    // The updater tagged 0xFE: found as the updater and counted as a system drive at once.
    auto fe = Builtin();
    // Only the tag differs from the built-in table, and it alone raises the system drive count
    // from 9 to 10.
    fe[11].tag = kTagUpdaterAlt;
    CKrConfigInfo feCfg(fe);
    uint8_t row = 255;
    ASSERT_EQ(feCfg.FindUpdaterDrive(&row), 0);
    EXPECT_EQ(row, 11);
    uint8_t count = 0;
    ASSERT_EQ(feCfg.GetSystemDriveCount(&count), 0);
    EXPECT_EQ(count, 10);

    // Both tags present: the first row wins.
    auto both = Builtin();
    // Row 11 still carries 0xFF, so two rows qualify and the position decides.
    both[3].tag = kTagUpdaterAlt;
    CKrConfigInfo bothCfg(both);
    ASSERT_EQ(bothCfg.FindUpdaterDrive(&row), 0);
    EXPECT_EQ(row, 3);

    // A table without the special rows: -4 and the caller's preset row stays.
    std::vector<CKrDriveTableRow> bare = {{"", L"", kDriveTypeData, 0x0A, 0, 0},
                                          {"a.qfw", L"A", kDriveTypeSystem, 0x01, 1, 0}};
    CKrConfigInfo bareCfg(bare);
    row = 255;
    EXPECT_EQ(bareCfg.FindUpdaterDrive(&row), -4);
    EXPECT_EQ(bareCfg.FindPlayerDrive(&row), -4);
    EXPECT_EQ(bareCfg.FindBootManagerDrive(&row), -4);
    EXPECT_EQ(row, 255);
    EXPECT_EQ(bareCfg.GetDriveTableSize(), 2u);
    int type = 0;
    // The limit is the size of the table in use: row 2 exists in the built-in table but not in
    // this one.
    EXPECT_EQ(bareCfg.GetDriveType(2, &type), -9);

    // A 4 GiB row does not wrap round to a tiny size.
    auto big = Builtin();
    // 4,194,304 KB times 1,024 is 2^32, one more than 32 bits can hold; cut off it would read 0,
    // so the result stays at the largest value instead.
    big[5].sizeKb = 4u * 1024 * 1024;
    CKrConfigInfo bigCfg(big);
    uint32_t bytes = 0;
    ASSERT_EQ(bigCfg.GetDriveSize(5, &bytes), 0);
    EXPECT_EQ(bytes, 0xFFFFFFFFu);
    big[5].sizeKb = 64;
    CKrConfigInfo smallCfg(big);
    ASSERT_EQ(smallCfg.GetDriveSize(5, &bytes), 0);
    EXPECT_EQ(bytes, 65536u);
}

TEST(CKrConfigInfoTest, TheBuiltinTableKeepsTheLayoutTheCoreReliesOn) {
    EXPECT_EQ(KrCheckDriveTableLayout(KrBuiltinDriveTable()), "");
}

TEST(CKrConfigInfoTest, LayoutCheckNamesEachBrokenRule) {
    struct Case {
        const char* what;
        std::vector<CKrDriveTableRow> table;
        bool holds;
    };
    auto gap = Builtin();  // a data row between two system rows
    // twoVolumes shows that 0x1A is a valid tag for a second data row, so only the position breaks
    // a rule here.
    gap.insert(gap.begin() + 5, {"", L"", kDriveTypeData, 0x1A, 0, 0});
    auto updaterFirst = Builtin();  // the updater before the other system rows
    // The swap also sends the boot manager to the last row; updaterBeforeBoot below moves the
    // updater alone.
    std::swap(updaterFirst[2], updaterFirst[11]);
    auto updaterMiddle = Builtin();
    // Rows 8 to 11 are still system rows, so the run has no gap and just the updater's place is
    // wrong.
    std::swap(updaterMiddle[7], updaterMiddle[11]);
    auto hiddenLate = Builtin();  // the Janus drive moved behind the system rows
    // Rotating by one moves row 1 to the end and keeps the order of the rows behind it.
    std::rotate(hiddenLate.begin() + 1, hiddenLate.begin() + 2, hiddenLate.end());
    auto wrongDataTag = Builtin();
    wrongDataTag[0].tag = 0x1A;
    auto twoVolumes = Builtin();  // a second data volume at the end keeps the layout
    twoVolumes.push_back({"", L"", kDriveTypeData, 0x1A, 0, 0});
    auto secondVolumeWrong = twoVolumes;
    secondVolumeWrong.back().tag = 0x2A;
    auto noBoot = Builtin();
    // No row carries 0x50 any more. A missing boot manager breaks the layout, whereas a missing
    // updater, below, does not.
    noBoot[2].tag = 0x51;
    auto noUpdater = Builtin();
    noUpdater.pop_back();
    auto updaterBeforeBoot = Builtin();  // system rows still contiguous, the updater in front
    // Row 11 becomes row 2 and rows 2 to 10 each move one place back, which makes the boot manager
    // second in the run.
    std::rotate(updaterBeforeBoot.begin() + 2, updaterBeforeBoot.begin() + 11,
                updaterBeforeBoot.end());
    auto bootNotFirst = Builtin();  // a system row in front of the boot manager
    std::swap(bootNotFirst[2], bootNotFirst[3]);

    const std::vector<Case> cases = {
        {"builtin", Builtin(), true},
        {"system gap", gap, false},
        {"updater first", updaterFirst, false},
        {"updater in the middle", updaterMiddle, false},
        {"hidden row late", hiddenLate, false},
        {"wrong data tag", wrongDataTag, false},
        {"two data volumes", twoVolumes, true},
        {"second volume tag", secondVolumeWrong, false},
        {"no boot manager", noBoot, false},
        {"no updater", noUpdater, true},
        {"boot manager not first", bootNotFirst, false},
        {"updater before the boot manager", updaterBeforeBoot, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string problem = KrCheckDriveTableLayout(c.table);
        // Whether there is a problem text decides the case; its wording is only printed on a
        // failure.
        EXPECT_EQ(problem.empty(), c.holds) << problem;
    }
}

// A string service that records what it was asked for.
class Strings : public CKrBaseToResource {
public:
    int result = 0;
    std::vector<int> asked;
    int GetDeviceErrorString(int, std::wstring*, int) override { return 0; }
    // Fills the text before returning the preset result, so even a failing call changes the
    // caller's string.
    int LoadString(int id, std::wstring* text) override {
        asked.push_back(id);
        *text = L"text " + std::to_wstring(id);
        return result;
    }
};

TEST(CKrConfigInfoTest, TextsComeFromTheStringService) {
    using Getter = int (CKrConfigInfo::*)(std::wstring*, uint16_t) const;
    struct Case {
        Getter getter;
        int id;
    };
    const std::vector<Case> cases = {{&CKrConfigInfo::GetLegalNotice, 4002},
                                     {&CKrConfigInfo::GetAppTitle, 4003},
                                     {&CKrConfigInfo::GetAboutTitle, 4004},
                                     {&CKrConfigInfo::GetProductDescription, 4005}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // A new config in each round starts without a string service, which the first -28 depends
        // on.
        CKrConfigInfo cfg;
        std::wstring text = L"untouched";
        EXPECT_EQ((cfg.*c.getter)(&text, 0x0409), -28);
        EXPECT_EQ(text, L"untouched");

        Strings strings;
        cfg.SetResource(&strings);
        EXPECT_EQ((cfg.*c.getter)(&text, 0x0407), 0);
        EXPECT_EQ(text, L"text " + std::to_wstring(c.id));
        EXPECT_EQ(strings.asked, std::vector<int>{c.id});

        strings.result = -28;
        EXPECT_EQ((cfg.*c.getter)(&text, 0x0409), -28);
        // -28 is also the answer without a service, so a second error value is needed to show that
        // the service's own result is passed through.
        strings.result = -7;
        EXPECT_EQ((cfg.*c.getter)(&text, 0x0409), -7);
    }
}

TEST(CKrConfigInfoTest, ConstantsAndTheirResults) {
    CKrConfigInfo cfg;
    EXPECT_EQ(cfg.GetName(), "CKrConfigInfo");
    EXPECT_EQ(cfg.GetAppFileName(), L"krvx-updater");
    EXPECT_EQ(cfg.GetScsiVendorId(), "Morvane");
    EXPECT_EQ(cfg.GetScsiProductId(), "Orvix");
    EXPECT_EQ(cfg.GetMtpManufacturer(), L"Morvane");
    EXPECT_EQ(cfg.GetUsbVendorId(), 0xE5A7);
    EXPECT_EQ(cfg.GetUsbProductId(), 0x8559);
    std::string label;
    EXPECT_EQ(cfg.GetVolumeLabel(&label), 0);
    EXPECT_EQ(label, "MORVANE");
    EXPECT_EQ(cfg.GetRecoverFolderName(), L"recover");
    std::wstring sdk;
    // The result is 1 although the text is filled in, so it cannot be read as the zero for success
    // that GetVolumeLabel returns.
    EXPECT_EQ(cfg.GetBaseSdkVersion(&sdk), 1);
    EXPECT_EQ(sdk, L"SDK4.420");
    EXPECT_EQ(cfg.IsSdk3(), 0);
    EXPECT_EQ(cfg.GetDialogStyle(), 2);
    EXPECT_EQ(cfg.GetFormatDataAreaDefault(), 0);
    EXPECT_EQ(cfg.GetShowDatabaseNotice(), 1);
    EXPECT_EQ(cfg.UseCustomVersionText(), 0);
    EXPECT_EQ(cfg.EndUpdateAfterFirmware(), 0);
    EXPECT_EQ(cfg.ReadLimitedPlayerVersions(), 0);
    EXPECT_EQ(cfg.CompareProductIdToFirstBlank(), 0);
    EXPECT_EQ(cfg.AcceptFailedMediaInfoTest(), 0);
}

TEST(CKrConfigInfoTest, MtpManufacturerCopyIsAlwaysTerminated) {
    CKrConfigInfo cfg;
    struct Case {
        int size;
        std::wstring text;
    };
    // The size counts the terminator: 8 just holds the seven letters, 7 cuts off the last one, and
    // 1 has room for the terminator alone.
    for (const Case& c : std::vector<Case>{
             {128, L"Morvane"}, {8, L"Morvane"}, {7, L"Morvan"}, {4, L"Mor"}, {1, L""}}) {
        SCOPED_TRACE(c.size);
        // One element more than the size passed in, as a guard that must keep its '#'.
        std::vector<wchar_t> buf(static_cast<size_t>(c.size) + 1, L'#');
        EXPECT_EQ(cfg.GetMtpManufacturer(buf.data(), c.size), 0);
        EXPECT_EQ(std::wstring(buf.data()), c.text);
        EXPECT_EQ(buf[static_cast<size_t>(c.size)], L'#');  // nothing beyond the given size
    }
    wchar_t none = L'#';
    // With no room even for a terminator nothing is written, and the call still returns 0.
    EXPECT_EQ(cfg.GetMtpManufacturer(&none, 0), 0);
    EXPECT_EQ(none, L'#');
}

TEST(CKrConfigInfoTest, OptionsStartAsBuiltAndAlwaysUseRecoveryForcesTheMtpOption) {
    CKrConfigInfo cfg;
    EXPECT_EQ(krtest::TestAccess::Recover2ndDataDrive(cfg), 0);
    EXPECT_EQ(cfg.GetUseRecoverImage(), 0);
    EXPECT_EQ(krtest::TestAccess::Resource(cfg), nullptr);
    EXPECT_EQ(cfg.GetFileSystem(), kFileSystemFat32);
    EXPECT_EQ(cfg.GetUseExternalFiles(), 1);
    EXPECT_EQ(cfg.GetRecoverMtpAndLimited(), 1);
    EXPECT_EQ(cfg.GetAlwaysUseRecovery(), 0);
    std::wstring file = L"x";
    cfg.GetRecoverImageFile(&file);
    EXPECT_EQ(file, L"");

    for (int value : {0, 1, 2}) {
        // The option starts at 1, so it has to be cleared first; otherwise the check below would
        // pass even if the setter left it alone.
        krtest::TestAccess::SetRecoverMtpAndLimited(cfg, 0);
        // Even 0 forces the MTP option to 1, and the value itself is stored as given, 2 included.
        cfg.SetAlwaysUseRecovery(value);
        EXPECT_EQ(cfg.GetAlwaysUseRecovery(), value);
        EXPECT_EQ(cfg.GetRecoverMtpAndLimited(), 1);
    }

    const std::wstring image = L"/tmp/second volume.img";
    cfg.SetRecoverImageFile(&image);
    cfg.GetRecoverImageFile(&file);
    EXPECT_EQ(file, image);
    cfg.SetFileSystem(kFileSystemFat16);
    EXPECT_EQ(cfg.GetFileSystem(), kFileSystemFat16);
    cfg.SetUseExternalFiles(0);
    EXPECT_EQ(cfg.GetUseExternalFiles(), 0);
    cfg.SetRecover2ndDataDrive(1);
    EXPECT_EQ(krtest::TestAccess::Recover2ndDataDrive(cfg), 1);
}

}  // namespace
