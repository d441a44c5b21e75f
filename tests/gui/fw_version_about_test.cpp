// The firmware version details and the about box, filled from the configuration, the versions
// and the string service.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/about_dlg.h"
#include "app/fw_version_dlg.h"
#include "core/config_info.h"
#include "core/version_info.h"
#include "tests/support/string_table_fake.h"
#include "ui/threads.h"

namespace {

// Builds an array of values.size() entries, each value being {major, minor, revision}. The caller
// owns the result; the tests put it into a unique_ptr. The entry at boundIndex is marked as coming
// from the resources; the default -1 matches no index, so none is marked.
CKrVersionInfoPtrArray* Versions(std::initializer_list<std::array<uint16_t, 3>> values,
                                 int boundIndex = -1) {
    auto* a = new CKrVersionInfoPtrArray(static_cast<uint32_t>(values.size()));
    uint32_t i = 0;
    for (const auto& v : values) {
        // The setters work through the pointer GetAt hands out. Nothing is stored back into the
        // array afterwards, so the change has to land in the array's own entry.
        CKrVersionInfo* version = nullptr;
        (void)a->GetAt(i, &version);
        version->SetMajor(v[0], false);
        version->SetMinor(v[1], false);
        version->SetRevision(v[2], false);
        version->SetFromResource(static_cast<int>(i) == boundIndex ? 1 : 0);
        ++i;
    }
    return a;
}

// The dialog's rows, read once it is initialised.
struct Row {
    std::wstring currentLabel, currentVersion, upgradeLabel, upgradeVersion, image;
};

class VersionDialogTest : public ::testing::Test {
protected:
    // The string service has to be in the configuration before a dialog is built on it, because
    // the caption and the group titles are looked up there.
    void SetUp() override { m_config.SetResource(&m_strings); }

    // Runs the dialog and reads it back.
    std::vector<Row> Run(CKrVersionInfoPtrArray* current, CKrVersionInfoPtrArray* upgrade) {
        CKrFwVersionDlg dlg(current, upgrade, &m_config, nullptr);
        std::vector<Row> rows;
        // DoModal blocks until the dialog ends, so the reading is posted beforehand and runs
        // inside the modal loop, when the controls exist and are filled. The captured references
        // stay valid because DoModal returns before this function does.
        ui::Post([&] {
            m_caption = dlg.GetWindowText();
            m_groups = {dlg.GetDlgItem(kIdcCurrentGroup).GetText(),
                        dlg.GetDlgItem(kIdcUpgradeGroup).GetText(),
                        dlg.GetDlgItem(ui::kIdOk).GetText()};
            for (int k = 0; k < kFwVersionRows; ++k) {
                rows.push_back({dlg.GetDlgItem(kIdcCurrentLabel[k]).GetText(),
                                dlg.GetDlgItem(kIdcCurrentVersion[k]).GetText(),
                                dlg.GetDlgItem(kIdcUpgradeLabel[k]).GetText(),
                                dlg.GetDlgItem(kIdcUpgradeVersion[k]).GetText(),
                                dlg.GetDlgItem(kIdcImage[k]).GetText()});
            }
            // The click ends the modal run and lets DoModal return kIdOk. It comes last so that
            // all texts are read while the dialog is still open.
            dlg.Click(ui::kIdOk);
        });
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a function that returns the rows.
        EXPECT_EQ(dlg.DoModal(), ui::kIdOk);
        return rows;
    }

    krtest::StringTableFake m_strings{{{3148, L"Current Version"},
                                       {3151, L"Upgrade Version"},
                                       {3154, L"Firmware Version Details"},
                                       {3155, L"OK"}}};
    // As built by default, the configuration already lists the drives whose descriptions and files
    // the tests expect below.
    CKrConfigInfo m_config;
    std::wstring m_caption;
    std::vector<std::wstring> m_groups;
};

// Runs parallel to kFiles: kDescriptions[k] and kFiles[k] belong to the same dialog row, so a
// change of order has to be made in both.
const std::vector<std::wstring> kDescriptions = {L"Boot Manager", L"Host Link", L"Host Resource",
                                                 L"Player", L"Player Resource"};
const std::vector<std::wstring> kFiles = {L"bootmanager.qfw", L"hostlink.qfw", L"hostlink.rsc",
                                          L"player.qfw", L"player.rsc"};

TEST_F(VersionDialogTest, WithNothingKnownEveryVersionShowsZeros) {
    const auto rows = Run(nullptr, nullptr);
    EXPECT_EQ(m_caption, L"Firmware Version Details");
    EXPECT_EQ(m_groups, (std::vector<std::wstring>{L"Current Version", L"Upgrade Version", L"OK"}));
    const std::wstring cwd = std::filesystem::current_path().wstring();
    // Fatal, because the loop below uses the row number as an index into the two five-entry
    // tables.
    ASSERT_EQ(rows.size(), 5u);
    for (size_t k = 0; k < rows.size(); ++k) {
        EXPECT_EQ(rows[k].currentLabel, kDescriptions[k]);
        EXPECT_EQ(rows[k].upgradeLabel, kDescriptions[k]);
        // The text for an unknown version is not padded, unlike a known one, which shows three
        // digits for each part.
        EXPECT_EQ(rows[k].currentVersion, L"0.0.0");
        EXPECT_EQ(rows[k].upgradeVersion, L"0.0.0");
        // An image that is not bound is shown as a full path in the current folder, here also when
        // there is no version array at all.
        EXPECT_EQ(rows[k].image, cwd + L"/" + kFiles[k]);
    }
}

TEST_F(VersionDialogTest, VersionsByRowFromTheBootManagerOnAndBoundImagesByName) {
    // Nine system drives from the boot-manager row; the dialog lists the first five.
    std::unique_ptr<CKrVersionInfoPtrArray> current(Versions({{1, 2, 3},
                                                              {4, 5, 6},
                                                              {7, 8, 9},
                                                              {10, 11, 12},
                                                              {13, 14, 15},
                                                              {16, 17, 18},
                                                              {0, 0, 0},
                                                              {0, 0, 0},
                                                              {0, 0, 0}}));
    // Index 3 is marked as bound, which is the player.qfw row. The sixth entry has no row to go
    // to.
    std::unique_ptr<CKrVersionInfoPtrArray> upgrade(
        Versions({{2, 0, 1}, {2, 0, 2}, {2, 0, 3}, {2, 0, 4}, {2, 0, 5}, {2, 0, 6}}, 3));
    const auto rows = Run(current.get(), upgrade.get());
    // Each part is padded to three digits: {1, 2, 3} becomes 001.002.003.
    EXPECT_EQ(rows[0].currentVersion, L"001.002.003");
    // The fifth entry fills the last row; {16, 17, 18} after it is not listed.
    EXPECT_EQ(rows[4].currentVersion, L"013.014.015");
    EXPECT_EQ(rows[0].upgradeVersion, L"002.000.001");
    EXPECT_EQ(rows[3].upgradeVersion, L"002.000.004");
    // A bound image shows its bare file name between angle brackets instead of a path. The next
    // two checks hold the unbound row 2 against it: a path, and no bracket.
    EXPECT_EQ(rows[3].image, L"< player.qfw >");
    EXPECT_NE(rows[2].image.find(L"/hostlink.rsc"), std::wstring::npos);
    EXPECT_EQ(rows[2].image.find(L"<"), std::wstring::npos);
}

TEST_F(VersionDialogTest, AShortArrayLeavesTheRestAtZeros) {
    // One entry for five rows: row 0 takes it, and the rows past the end of the array look the
    // same as with a null array.
    std::unique_ptr<CKrVersionInfoPtrArray> upgrade(Versions({{3, 1, 4}}));
    const auto rows = Run(nullptr, upgrade.get());
    EXPECT_EQ(rows[0].upgradeVersion, L"003.001.004");
    EXPECT_EQ(rows[0].currentVersion, L"0.0.0");
    EXPECT_EQ(rows[1].upgradeVersion, L"0.0.0");
}

TEST_F(VersionDialogTest, WithoutABootManagerRowTheRowsStartAtTheTop) {
    // No entry carries the boot manager's tag, so the list begins with the first entry. The
    // updater has the same drive type as the other two but gets no row.
    CKrConfigInfo config({{"a.qfw", L"First", kDriveTypeSystem, kTagHostlink, 1, 0},
                          {"b.qfw", L"Second", kDriveTypeSystem, kTagPlayer, 1, 0},
                          {"updater.qfw", L"Updater", kDriveTypeSystem, kTagUpdater, 0, 0}});
    config.SetResource(&m_strings);
    // Built here and not through Run, which always uses the fixture's own configuration.
    CKrFwVersionDlg dlg(nullptr, nullptr, &config, nullptr);
    std::vector<std::wstring> labels;
    ui::Post([&] {
        for (int k = 0; k < kFwVersionRows; ++k) {
            labels.push_back(dlg.GetDlgItem(kIdcCurrentLabel[k]).GetText());
        }
        dlg.EndDialog(ui::kIdOk);
    });
    (void)dlg.DoModal();
    // Rows without a drive keep an empty label: two drives fill rows 0 and 1, and rows 2 to 4 stay
    // blank.
    EXPECT_EQ(labels, (std::vector<std::wstring>{L"First", L"Second", L"", L"", L""}))
        << "the updater row is no system drive to list";
}

TEST(AboutBox, CaptionTextsVersionAndIcon) {
    // Text 4016 is in the table as "&OK" on purpose: the dialog's button is expected to read "OK",
    // which shows that the table's text is not used for it.
    krtest::StringTableFake strings{{{4002, L"Copyright notice"},
                                     {4004, L"About Firmware Download"},
                                     {4005, L"Orvix Firmware Updater"},
                                     {4016, L"&OK"}}};
    CKrConfigInfo config;
    config.SetResource(&strings);
    // A 1 x 1 PNG stands for the program's icon.
    const std::vector<uint8_t> png = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
        0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
        0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
        0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
        0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    CAboutDlg dlg(&config, L"Version: 1, 0, 0, 001", png);
    std::vector<std::wstring> texts;
    int iconWidth = 0;
    ui::Post([&] {
        texts = {dlg.GetWindowText(), dlg.GetDlgItem(kIdcAboutProduct).GetText(),
                 dlg.GetDlgItem(kIdcAboutVersion).GetText(),
                 dlg.GetDlgItem(kIdcAboutNotice).GetText(), dlg.GetDlgItem(ui::kIdOk).GetText()};
        iconWidth = dlg.GetDlgItem(kIdcAboutIcon).GetRect().Width();
        // Escape ends the box with kIdCancel, whereas a click on OK gives kIdOk as in the next
        // test.
        dlg.PressEscape();
    });
    EXPECT_EQ(dlg.DoModal(), ui::kIdCancel);
    EXPECT_EQ(texts,
              (std::vector<std::wstring>{L"About Firmware Download", L"Orvix Firmware Updater",
                                         L"Version: 1, 0, 0, 001", L"Copyright notice", L"OK"}))
        << "the button keeps its template's text, whatever the message boxes' OK says";
    // The icon control is 32 wide although the picture has a single pixel, so its width does not
    // follow the picture's.
    EXPECT_EQ(iconWidth, 32);
}

TEST(AboutBox, MissingTextsLeaveLinesEmpty) {
    krtest::StringTableFake none;
    CKrConfigInfo config;
    config.SetResource(&none);
    CAboutDlg dlg(&config, L"");
    // Starts with a text the box never shows, so that an empty product line is told apart from a
    // closure that did not run.
    std::wstring product = L"unset";
    std::wstring caption;
    ui::Post([&] {
        product = dlg.GetDlgItem(kIdcAboutProduct).GetText();
        caption = dlg.GetWindowText();
        dlg.Click(ui::kIdOk);
    });
    EXPECT_EQ(dlg.DoModal(), ui::kIdOk);
    EXPECT_EQ(product, L"");
    EXPECT_EQ(caption, L"About") << "the template's caption stays";
}

}  // namespace
