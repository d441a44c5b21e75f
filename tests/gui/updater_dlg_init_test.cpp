// The main dialog's initialisation (texts, options, bound values, the language and file-system
// boxes), its option handlers and its ends: Close, Escape and the close box, modal and modeless.
#include <gtest/gtest.h>

#include <QWidget>
#include <filesystem>

#include "app/about_dlg.h"
#include "app/recovery_driver.h"
#include "core/fw_component.h"
#include "core/globals.h"
#include "plat/resources.h"
#include "tests/gui/gui_support.h"
#include "tests/gui/updater_dlg_rig.h"
#include "tests/support/test_access.h"

namespace {

// Puts the low byte first, so Le32(1) gives 01 00 00 00. The result is four bytes whatever the
// value; the tests below bind numeric resources in this form.
std::vector<uint8_t> Le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Two bytes per id, low byte first, with neither a count nor an end mark: {0x0409, 0x0407} becomes
// 09 04 07 04. The number of entries has to be bound separately, under kResInfoLanguageCount.
std::vector<uint8_t> Le16List(const std::vector<uint16_t>& ids) {
    std::vector<uint8_t> bytes;
    for (uint16_t id : ids) {
        bytes.push_back(static_cast<uint8_t>(id));
        bytes.push_back(static_cast<uint8_t>(id >> 8));
    }
    return bytes;
}

// KRVXRESINFOTYPE values bound for one test.
class BoundValues {
public:
    // The resources changed here belong to no rig, so a value must be added before the dialog is
    // made, or its initialisation won't find it. The id is noted so that the destructor can take
    // the value out again.
    void Add(uint32_t id, std::vector<uint8_t> bytes) {
        plat::CurrentResources().Add(kResInfoType, id, kLangInvariant, std::move(bytes));
        m_ids.push_back(id);
    }
    // Removing the values keeps them from reaching the next test or block; a case that expects
    // nothing to be bound depends on this. Declare the object before the rig and the dialog:
    // locals are destroyed in reverse order, so the values stay bound for as long as the dialog
    // exists.
    ~BoundValues() {
        for (uint32_t id : m_ids) {
            plat::CurrentResources().Remove(kResInfoType, id, kLangInvariant);
        }
    }

private:
    std::vector<uint32_t> m_ids;
};

TEST(MainDialogInit, TextsCaptionAndTheProgramsDetailsInEveryLayout) {
    for (int layout : {kIddSmall, kIddStandard, kIddAdvanced}) {
        // A new rig for each layout, so that no engine or configuration state passes from one
        // round to the next.
        krtest::DialogRig rig;
        auto dialog = rig.Make(layout);
        ASSERT_TRUE(dialog->Create(false));
        EXPECT_EQ(dialog->GetWindowText(), rig.resource.GetAppTitle());
        EXPECT_EQ(dialog->GetDlgItem(kIdcCurrentFwLabel).GetText(), L"Current Firmware Version");
        EXPECT_EQ(dialog->GetDlgItem(kIdcStart).GetText(), L"&Start");
        EXPECT_FALSE(dialog->GetDlgItem(kIdcStart).IsEnabled());
        EXPECT_EQ(dialog->GetDlgItem(kIdcClose).GetText(), L"&Close");
        // The dump needs these in every layout, whether or not a control shows them.
        EXPECT_EQ(dialog->m_details[0], rig.resource.GetVersionNumber()) << layout;
        // Index 0 holds the version, 1 the SDK, 2 the USB id and 3 the number of bound resources
        // as text, here "0" because this test binds none. The advanced layout shows the same four
        // strings, which is checked further down.
        EXPECT_EQ(dialog->m_details[1], L"SDK4.420");
        EXPECT_EQ(dialog->m_details[2], L"E5A7_8559");
        EXPECT_EQ(dialog->m_details[3], L"0");
        // Checked for null first, because the comparison that follows would also hold if the
        // engine and the dialog both had no event. The engine works with the dialog's own stop
        // event, not with a second one.
        EXPECT_TRUE(KrEngineCancelEvent(&rig.engine) != nullptr);
        EXPECT_EQ(KrEngineCancelEvent(&rig.engine), dialog->m_stopEvent.get());
        EXPECT_TRUE(dialog->m_scanThread != nullptr);
        EXPECT_EQ(rig.engine.GetLanguageId(), 0x0409);
        // The small layout's template has none of these controls, so their texts can be checked
        // only in the other two.
        if (layout != kIddSmall) {
            EXPECT_EQ(dialog->GetDlgItem(kIdcVersionGroup).GetText(), L"Version");
            EXPECT_EQ(dialog->GetDlgItem(kIdcFormatDataArea).GetText(), L"&Format Data Area");
            EXPECT_EQ(dialog->GetDlgItem(kIdcDownloadOptionGroup).GetText(), L"Download Option");
            EXPECT_EQ(dialog->GetDlgItem(kIdcDoNotDisconnect).GetText(),
                      L"Do NOT disconnect device during update.");
            EXPECT_FALSE(dialog->GetDlgItem(kIdcDoNotDisconnect).IsVisible());
            EXPECT_EQ(dialog->m_formatCheck.GetCheck(), ui::kUnchecked);
        }
        if (layout == kIddAdvanced) {
            EXPECT_EQ(dialog->GetDlgItem(kIdcVersionValue).GetText(), dialog->m_details[0]);
            EXPECT_EQ(dialog->GetDlgItem(kIdcBaseSdkValue).GetText(), L"SDK4.420");
            EXPECT_EQ(dialog->GetDlgItem(kIdcUsbIdValue).GetText(), L"E5A7_8559");
            EXPECT_EQ(dialog->GetDlgItem(kIdcUsbIdLabel).GetText(), L"USB Vid_Pid:");
            EXPECT_EQ(dialog->GetDlgItem(kIdcBoundResourcesValue).GetText(), L"0");
            EXPECT_EQ(dialog->GetDlgItem(kIdcChipIdLabel).GetText(), L"Chip ID:");
            EXPECT_EQ(dialog->GetDlgItem(kIdcSectorCountLabel).GetText(), L"Sector Count:");
            EXPECT_EQ(dialog->GetDlgItem(kIdcFileSystemBoxLabel).GetText(), L"File System:");
            for (int id :
                 {kIdcChipSelectsLabel, kIdcManufacturerLabel, kIdcCellTypeLabel, kIdcNandIdLabel,
                  kIdcCapacityLabel, kIdcPageSizeLabel, kIdcDownloadDetails}) {
                EXPECT_FALSE(dialog->GetDlgItem(id).IsVisible()) << id;
            }
            // This build binds no language list: the box and its label are gone.
            EXPECT_FALSE(dialog->m_languageBox.IsVisible());
            EXPECT_FALSE(dialog->m_languageBox.IsEnabled());
            EXPECT_FALSE(dialog->GetDlgItem(kIdcLanguageLabel).IsVisible());
            // Starting from -1 shows that the 16 was really written by GetRange and is not left
            // over from the declaration.
            int low = -1;
            int high = -1;
            dialog->m_overallBar.GetRange(&low, &high);
            EXPECT_EQ(high, 16);
            // Initialisation ends with the options disabled until a scan finds a player.
            EXPECT_FALSE(dialog->m_formatCheck.IsEnabled());
            EXPECT_FALSE(dialog->m_fullEraseCheck.IsEnabled());
            EXPECT_FALSE(dialog->m_fileSystemBox.IsEnabled());
        }
    }
}

TEST(MainDialogInit, TheFileSystemBoxOffersDefaultFatAndFat32WithTheConfigurationsChoice) {
    krtest::DialogRig rig;
    // Set before the dialog is made, because initialisation takes the selection from the
    // configuration. The stored number is also the index in the box: 2 selects "FAT32", and
    // choosing entry 1 below stores 1.
    rig.config.SetFileSystem(2);
    auto dialog = rig.MakeIdle(kIddAdvanced);
    ASSERT_EQ(dialog->m_fileSystemBox.GetCount(), 3);
    EXPECT_EQ(dialog->m_fileSystemBox.GetLBText(0), L"Default");
    EXPECT_EQ(dialog->m_fileSystemBox.GetLBText(1), L"FAT");
    EXPECT_EQ(dialog->m_fileSystemBox.GetLBText(2), L"FAT32");
    EXPECT_EQ(dialog->m_fileSystemBox.GetCurSel(), 2);

    // Initialisation leaves the options disabled, so they are enabled first, as they must be for a
    // user to choose.
    dialog->EnableOptions(true);
    dialog->ChooseEntry(kIdcFileSystemBox, 1);
    EXPECT_EQ(rig.config.GetFileSystem(), 1);
    // A selection the program makes itself is no choice of the user's.
    (void)dialog->m_fileSystemBox.SetCurSel(0);
    // The box now stands on entry 0 while the configuration still holds 1: only the handler for a
    // user's choice writes to it, and SetCurSel doesn't run that handler.
    EXPECT_EQ(rig.config.GetFileSystem(), 1);
}

// Which options check which boxes at start, per layout.
TEST(MainDialogInit, FormatAndEraseMediaOptionsCheckTheBoxes) {
    // The last two members are the check states expected once the dialog exists. The rows cover
    // both option prefixes, "/" and "-", and show that "/erasemedia" also checks the format box,
    // as a full erase includes a format.
    struct Case {
        const wchar_t* commandLine;
        int layout;
        int format, fullErase;
    };
    const Case cases[] = {
        {L"", kIddStandard, ui::kUnchecked, ui::kUnchecked},
        {L"/format", kIddStandard, ui::kChecked, ui::kUnchecked},
        {L"/erasemedia", kIddStandard, ui::kChecked, ui::kUnchecked},
        {L"-format", kIddAdvanced, ui::kChecked, ui::kUnchecked},
        {L"/erasemedia", kIddAdvanced, ui::kChecked, ui::kChecked},
    };
    for (const Case& c : cases) {
        krtest::DialogRig rig(c.commandLine);
        auto dialog = rig.Make(c.layout);
        ASSERT_TRUE(dialog->Create(false));
        EXPECT_EQ(dialog->m_formatCheck.GetCheck(), c.format) << c.commandLine;
        // The standard layout has no full-erase box, so GetCheck reports unchecked there even with
        // "/erasemedia"; the same option checks both boxes in the advanced layout.
        EXPECT_EQ(dialog->m_fullEraseCheck.GetCheck(), c.fullErase) << c.commandLine;
    }
}

TEST(MainDialogInit, BoundValuesReachTheConfiguration) {
    {
        // Each block has its own scope, so its bound values are gone before the next block starts.
        BoundValues bound;
        bound.Add(kResInfoUseExternalDriverFiles, Le32(0));
        bound.Add(kResInfoAlwaysUseRecovery, Le32(1));
        krtest::DialogRig rig;
        // Makes sure the configuration starts at 1; otherwise the 0 expected below could be the
        // default and not the bound value.
        ASSERT_EQ(rig.config.GetUseExternalFiles(), 1);
        auto dialog = rig.MakeIdle(kIddStandard);
        // The bound value arrives in the dialog's member and goes on from there into the
        // configuration, so both are checked.
        EXPECT_EQ(dialog->m_useExternalDriverFiles, 0);
        EXPECT_EQ(rig.config.GetUseExternalFiles(), 0);
        EXPECT_EQ(rig.config.GetAlwaysUseRecovery(), 1);
    }
    {
        // A value too short to read keeps the configuration's own choice.
        BoundValues bound;
        // One byte where four are needed: the resource exists but can't be read as a number. The 1
        // set in the configuration below therefore survives.
        bound.Add(kResInfoAlwaysUseRecovery, {1});
        krtest::DialogRig rig;
        rig.config.SetAlwaysUseRecovery(1);
        auto dialog = rig.MakeIdle(kIddStandard);
        EXPECT_EQ(dialog->m_alwaysUseRecovery, 1);
        // Nothing is bound for the external files here, and the configuration's 1 stays as it was.
        EXPECT_EQ(rig.config.GetUseExternalFiles(), 1);
    }
    {
        krtest::DialogRig rig;
        rig.config.SetAlwaysUseRecovery(1);
        auto dialog = rig.MakeIdle(kIddStandard);
        // A missing value differs from one that is too short: here the 1 set above is overwritten
        // with 0. The two settings also differ from each other, as a missing external-files value
        // leaves 1 in place.
        EXPECT_EQ(rig.config.GetAlwaysUseRecovery(), 0) << "nothing bound: 0";
    }
}

// The members up to userLangId are inputs, the last three the expected results. The name becomes
// part of the test's name, so it must be unique and made of letters and digits, as GoogleTest
// requires.
struct LanguageCase {
    const char* name;
    uint32_t boundCount;         // resource 151
    uint32_t listCount;          // resource 152
    std::vector<uint16_t> list;  // resource 150
    const wchar_t* commandLine;
    uint16_t userLangId;
    int entries;  // entries in the box (0: hidden)
    // -1 stands for no selection, which is expected for an empty box and for a list that ends in
    // 0.
    int selected;
    uint16_t engineLangId;
};

class LanguageBox : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(LanguageBox, ListChoiceAndTheEnginesLanguage) {
    const LanguageCase& c = GetParam();
    BoundValues bound;
    // All three resources are bound before the rig and the dialog exist, since the list is read
    // once, during initialisation.
    bound.Add(kResInfoBoundResourceCount, Le32(c.boundCount));
    bound.Add(kResInfoLanguageCount, Le32(c.listCount));
    bound.Add(kResInfoLanguageList, Le16List(c.list));
    krtest::DialogRig rig(c.commandLine, c.userLangId);
    auto dialog = rig.MakeIdle(kIddAdvanced);
    EXPECT_EQ(dialog->m_languageBox.GetCount(), c.entries);
    EXPECT_EQ(dialog->m_languageBox.IsVisible(), c.entries != 0);
    EXPECT_EQ(dialog->GetDlgItem(kIdcLanguageLabel).IsVisible(), c.entries != 0);
    EXPECT_EQ(dialog->m_languageBox.GetCurSel(), c.selected);
    EXPECT_EQ(rig.engine.GetLanguageId(), c.engineLangId);
    EXPECT_EQ(dialog->GetDlgItem(kIdcBoundResourcesValue).GetText(), std::to_wstring(c.boundCount));
    // Every entry carries its language id as item data, in the order of the bound list. The loop
    // runs to the expected number of entries, not to the bound count, so it stays inside c.list
    // when that count is 9 for two ids.
    for (int i = 0; i < c.entries; ++i) {
        EXPECT_EQ(dialog->m_languageBox.GetItemData(i), c.list[static_cast<size_t>(i)]);
    }
}

// A language id has its primary language in the low ten bits and the sublanguage above them.
// 0x0409 and 0x0809 both have primary 9, so for user language 0x0409 the last match, index 2,
// beats the exact match at index 1. "/lang 7,1" means primary 7 and sublanguage 1: (1 << 10) | 7 =
// 0x0407, index 0. In the case with count 9 the list has four bytes, which makes two entries.
INSTANTIATE_TEST_SUITE_P(
    MainDialogInit, LanguageBox,
    ::testing::Values(
        // The user's primary language: the last entry that has it.
        LanguageCase{"PrimaryLastWins", 3, 3, {0x0407, 0x0409, 0x0809}, L"", 0x0409, 3, 2, 0x0809},
        // The "lang" option names the entry exactly.
        LanguageCase{
            "OptionWins", 3, 3, {0x0407, 0x0409, 0x0809}, L"/lang 7,1", 0x0409, 3, 0, 0x0407},
        // Nothing matches: the first entry shows, the engine keeps the user's language.
        LanguageCase{"NoMatch", 3, 2, {0x0411, 0x0412}, L"", 0x0409, 2, 0, 0x0409},
        // A list that ends in 0 leaves the box without selection.
        LanguageCase{"LastZero", 3, 2, {0x0409, 0x0000}, L"", 0x0409, 2, -1, 0x0409},
        // The count is never taken beyond the list.
        LanguageCase{"CountBeyondList", 3, 9, {0x0407, 0x0409}, L"", 0x0407, 2, 0, 0x0407},
        // Without bound resources neither the count nor the list is read.
        LanguageCase{"NoBoundResources", 0, 2, {0x0407, 0x0409}, L"", 0x0407, 0, -1, 0x0407}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(MainDialogInit, ChoosingALanguageSetsTheEnginesLanguage) {
    BoundValues bound;
    bound.Add(kResInfoBoundResourceCount, Le32(2));
    bound.Add(kResInfoLanguageCount, Le32(2));
    bound.Add(kResInfoLanguageList, Le16List({0x0409, 0x0407}));
    krtest::DialogRig rig;
    auto dialog = rig.MakeIdle(kIddAdvanced);
    // Only numeric ids are bound, so the text shown for 0x0407 is derived from the id.
    EXPECT_EQ(dialog->m_languageBox.GetLBText(1), L"German (Germany)");
    dialog->EnableOptions(true);
    EXPECT_TRUE(dialog->m_languageBox.IsEnabled());
    // Entry 1 carries 0x0407, and the choice hands that id to the engine at once, without a
    // restart of the dialog.
    dialog->ChooseEntry(kIdcLanguageBox, 1);
    EXPECT_EQ(rig.engine.GetLanguageId(), 0x0407);
}

TEST(MainDialogInit, EnableOptionsLeavesAnEmptyLanguageBoxAlone) {
    krtest::DialogRig rig;
    auto dialog = rig.MakeIdle(kIddAdvanced);
    dialog->EnableOptions(true);
    EXPECT_TRUE(dialog->m_formatCheck.IsEnabled());
    EXPECT_TRUE(dialog->m_fullEraseCheck.IsEnabled());
    EXPECT_TRUE(dialog->m_fileSystemBox.IsEnabled());
    EXPECT_TRUE(dialog->GetDlgItem(kIdcFileSystemBoxLabel).IsEnabled());
    // No list is bound, so the box has no entries and stays disabled although the other options
    // have just been enabled.
    EXPECT_FALSE(dialog->m_languageBox.IsEnabled());
    dialog->EnableOptions(false);
    EXPECT_FALSE(dialog->m_formatCheck.IsEnabled());
    EXPECT_FALSE(dialog->m_fileSystemBox.IsEnabled());
}

TEST(MainDialogInit, TheRecoveryAccessIsInstalledOnceWhenMissing) {
    krtest::DialogRig rig;
    // The rule's file name depends on the operating system type, so the path is put together at
    // run time.
    const auto rule =
        KrCurrentDriverTarget().rulesFolder / KrInstalledRuleName(CKrGlobals::GetOsType());
    // A file left in place would make the first half of the test meaningless, hence an assertion
    // that stops it.
    ASSERT_FALSE(std::filesystem::exists(rule));
    {
        auto dialog = rig.MakeIdle(kIddStandard);
        // The member keeps what the check found before the installation. It is therefore still 0
        // although the file exists by now.
        EXPECT_EQ(dialog->m_driversInstalled, 0);
        EXPECT_TRUE(std::filesystem::exists(rule));
        EXPECT_TRUE(
            rig.log.Contains(L"The Player Recovery Device Class drivers are NOT installed."));
    }
    // The same rig, but a new dialog: it finds the file that the first one installed and reports
    // 1.
    auto again = rig.MakeIdle(kIddStandard);
    EXPECT_EQ(again->m_driversInstalled, 1);
}

// --- the option handlers ---

TEST(MainDialogOptions, StandardLayoutAsksBeforeFormattingAndNoUnchecks) {
    for (int answer : {ui::kIdYes, ui::kIdNo}) {
        // The third argument lists the answers that the message boxes will give, so no box waits
        // for a user.
        krtest::DialogRig rig(L"", 0x0409, {answer});
        auto dialog = rig.MakeIdle(kIddStandard);
        dialog->EnableOptions(true);
        dialog->Click(kIdcFormatDataArea);
        const auto asked = rig.boxes.Requests();
        // Stops the test here if no box was shown, because asked[0] is read next.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].message,
                  L"Formatting the data area will erase all files stored on the media.  Continue?");
        // The mask leaves only the button bits, so other flags in the style don't matter to this
        // check.
        EXPECT_EQ(asked[0].style & ui::kMbButtonMask, ui::kMbYesNo);
        EXPECT_EQ(dialog->m_formatCheck.GetCheck(),
                  answer == ui::kIdYes ? ui::kChecked : ui::kUnchecked);
        // Unchecking asks nothing.
        if (answer == ui::kIdYes) {
            dialog->Click(kIdcFormatDataArea);
            EXPECT_EQ(rig.boxes.Requests().size(), 1u);
            EXPECT_EQ(dialog->m_formatCheck.GetCheck(), ui::kUnchecked);
        }
    }
}

TEST(MainDialogOptions, AdvancedLayoutTiesTheBoxesTogetherWithoutAsking) {
    krtest::DialogRig rig;
    auto dialog = rig.MakeIdle(kIddAdvanced);
    dialog->EnableOptions(true);
    // EnableOptions has just enabled this box. Disabling it by hand makes sure that the enabled
    // state seen after the click comes from the handler.
    dialog->m_fileSystemBox.Enable(false);

    // Full media erase needs a format of the data area.
    dialog->Click(kIdcFullMediaErase);
    EXPECT_EQ(dialog->m_fullEraseCheck.GetCheck(), ui::kChecked);
    EXPECT_EQ(dialog->m_formatCheck.GetCheck(), ui::kChecked);
    EXPECT_TRUE(dialog->m_fileSystemBox.IsEnabled());

    // No format, no full erase and no file-system choice.
    dialog->Click(kIdcFormatDataArea);
    EXPECT_EQ(dialog->m_formatCheck.GetCheck(), ui::kUnchecked);
    EXPECT_EQ(dialog->m_fullEraseCheck.GetCheck(), ui::kUnchecked);
    EXPECT_FALSE(dialog->m_fileSystemBox.IsEnabled());

    // Checking the format box again brings back the file-system choice but not the full erase: the
    // link works from erase to format when checking, and from format to erase when unchecking.
    dialog->Click(kIdcFormatDataArea);
    EXPECT_EQ(dialog->m_formatCheck.GetCheck(), ui::kChecked);
    EXPECT_EQ(dialog->m_fullEraseCheck.GetCheck(), ui::kUnchecked);
    EXPECT_TRUE(dialog->m_fileSystemBox.IsEnabled());
    EXPECT_TRUE(rig.boxes.Requests().empty());
}

TEST(MainDialogOptions, TheAboutItemOpensTheAboutBox) {
    krtest::DialogRig rig;
    auto dialog = rig.MakeIdle(kIddStandard);
    std::wstring caption;
    // Has to be registered before the menu item is chosen: the about box is modal and would
    // otherwise stay open with nobody to close it. The callback reads the caption first, while the
    // window still exists.
    krtest::WhenModalOpens([&caption](QWidget* window) {
        caption = window->windowTitle().toStdWString();
        window->close();
    });
    dialog->ChooseSystemMenuItem(kIdmAboutBox);
    (void)ui::PumpMessages();
    // The expected caption is taken from the configuration, so the test doesn't repeat the title's
    // text.
    std::wstring title;
    ASSERT_EQ(rig.config.GetAboutTitle(&title, 0x0409), 0);
    EXPECT_EQ(caption, title);
}

// --- the ends of a run ---

TEST(MainDialogClose, CloseAndEscapeEndAModalRun) {
    // Each row pairs a way of ending the dialog with the result DoModal must return: the Close
    // button gives OK, while Escape and the close box both give Cancel.
    struct Case {
        const char* name;
        std::function<void(CKrUpdaterDlg&)> act;
        int result;
    };
    const Case cases[] = {
        {"Close", [](CKrUpdaterDlg& d) { d.Click(kIdcClose); }, ui::kIdOk},
        {"Escape", [](CKrUpdaterDlg& d) { d.PressEscape(); }, ui::kIdCancel},
        {"CloseBox", [](CKrUpdaterDlg& d) { d.PressCloseBox(); }, ui::kIdCancel},
    };
    for (const Case& c : cases) {
        krtest::DialogRig rig;
        auto dialog = rig.Make(kIddStandard);
        dialog->SetModal(1);
        // Posted before DoModal, which doesn't return until the dialog ends; the action then runs
        // inside the modal message loop. Capturing by reference works because the case and the
        // dialog both outlive that loop.
        ui::Post([&] { c.act(*dialog); });
        EXPECT_EQ(dialog->DoModal(), c.result) << c.name;
        // Everything the dialog started has ended; the engine is told to give up.
        EXPECT_TRUE(dialog->m_scanThread == nullptr) << c.name;
        EXPECT_TRUE(rig.engine.IsCancelRequested()) << c.name;
        EXPECT_TRUE(dialog->RefusesWorkerCalls()) << c.name;
        EXPECT_FALSE(dialog->HasWindow()) << c.name;
    }
}

TEST(MainDialogClose, EscapeIsIgnoredWhileAnUpdateRuns) {
    krtest::DialogRig rig;
    auto dialog = rig.Make(kIddStandard);
    dialog->SetModal(1);
    // Starts as false, so the test also fails if the dialog ends early and the inner callback
    // never runs.
    bool stillOpen = false;
    ui::Post([&] {
        (void)dialog->BeginUpdate();
        dialog->PressEscape();
        dialog->PressCloseBox();
        // The check is posted again so that it runs in a later turn of the loop, after any closing
        // that the two key presses might have queued. EndUpdate must come before the last Escape:
        // while the update runs, Escape is ignored and DoModal would not return.
        ui::Post([&] {
            stillOpen = dialog->HasWindow() && dialog->m_scanThread != nullptr;
            dialog->EndUpdate();
            dialog->PressEscape();
        });
    });
    EXPECT_EQ(dialog->DoModal(), ui::kIdCancel);
    EXPECT_TRUE(stillOpen);
}

TEST(MainDialogClose, AModelessMainWindowPostsTheQuitWhenClosed) {
    krtest::DialogRig rig;
    auto dialog = rig.Make(kIddAdvanced);
    dialog->SetModal(0);
    ASSERT_TRUE(dialog->Create(false));
    // A modeless dialog has no modal loop of its own to end, so the main window posts a quit for
    // the program's message loop when it closes.
    dialog->SetMainWindow();
    // Rules out a quit that was already pending, which would make the later check pass without
    // proving anything.
    EXPECT_FALSE(ui::IsQuitPosted());
    dialog->Click(kIdcClose);
    EXPECT_FALSE(dialog->HasWindow());
    EXPECT_TRUE(ui::IsQuitPosted());
    EXPECT_TRUE(dialog->m_scanThread == nullptr);
}

TEST(MainDialogClose, TheDialogTakesItselfBackFromTheEngine) {
    krtest::DialogRig rig;
    {
        auto dialog = rig.Make(kIddSmall);
        ASSERT_TRUE(dialog->Create(false));
        // The engine reports its progress to the dialog through the CKrProgress base class, so the
        // pointer is compared as that type.
        EXPECT_EQ(krtest::TestAccess::Progress(rig.engine),
                  static_cast<CKrProgress*>(dialog.get()));
    }
    // Once the dialog is destroyed, the engine holds the shared do-nothing receiver, not a null
    // pointer, and no cancel event, since the event belonged to the dialog. The rig outlives the
    // dialog here, so stale pointers in the engine would be left dangling.
    EXPECT_EQ(krtest::TestAccess::Progress(rig.engine), &KrNullProgress());
    EXPECT_TRUE(KrEngineCancelEvent(&rig.engine) == nullptr);
}

}  // namespace
