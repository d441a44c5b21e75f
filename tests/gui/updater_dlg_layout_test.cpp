// The main dialog's three layouts: which controls each has, where, of which kind and style, and
// that calls on a control a layout lacks do nothing.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/gui/updater_dlg_rig.h"

namespace {

using K = ui::ControlKind;

// One control as a layout must have it. The rectangle is x, y, width and height in dialog units,
// not left, top, right and bottom: {7, 7, 249, 90} ends at x = 256, inside the standard layout's
// width of 263.
struct Expected {
    int id;
    K kind;
    ui::DluRect rect;
};

// The controls of the standard layout, as the standard template places them.
const std::vector<Expected> kStandard = {
    {kIdcVersionGroup, K::GroupBox, {7, 7, 249, 90}},
    {kIdcCurrentFwLabel, K::Static, {43, 20, 172, 10}},
    {kIdcCurrentFwVersion, K::Edit, {43, 30, 182, 12}},
    {kIdcUpgradeFwLabel, K::Static, {43, 50, 173, 10}},
    {kIdcUpgradeFwVersion, K::Edit, {43, 60, 182, 12}},
    {kIdcShowVersionDetails, K::PushButton, {87, 80, 91, 12}},
    {kIdcDownloadOptionGroup, K::GroupBox, {7, 105, 249, 31}},
    {kIdcFormatDataArea, K::CheckBox, {17, 118, 116, 12}},
    {kIdcStepBar, K::Progress, {7, 147, 68, 9}},
    {kIdcStatus, K::Edit, {81, 145, 175, 12}},
    {kIdcOverallBar, K::Progress, {7, 165, 249, 9}},
    {kIdcDoNotDisconnect, K::Static, {7, 186, 249, 16}},
    {kIdcStart, K::PushButton, {147, 212, 50, 14}},
    {kIdcClose, K::PushButton, {206, 212, 50, 14}},
};

// Only the two versions with their labels, the step bar, the status and the two buttons. The order
// of the rows is free, because the test compares the ids as sets and looks up each control by its
// id.
const std::vector<Expected> kSmall = {
    {kIdcCurrentFwLabel, K::Static, {7, 16, 98, 8}},
    {kIdcCurrentFwVersion, K::Edit, {108, 14, 55, 14}},
    {kIdcUpgradeFwLabel, K::Static, {7, 33, 98, 8}},
    {kIdcUpgradeFwVersion, K::Edit, {108, 31, 56, 14}},
    {kIdcStepBar, K::Progress, {7, 53, 68, 9}},
    {kIdcStatus, K::Edit, {90, 51, 140, 12}},
    {kIdcStart, K::PushButton, {179, 13, 50, 14}},
    {kIdcClose, K::PushButton, {180, 31, 50, 14}},
};

// The first fourteen rows are the controls of the standard layout at other places; the rest exist
// in this layout alone. The two drop-down lists are 50 units high here because that height covers
// the opened list as well.
const std::vector<Expected> kAdvanced = {
    {kIdcVersionGroup, K::GroupBox, {15, 69, 131, 84}},
    {kIdcCurrentFwLabel, K::Static, {19, 79, 123, 10}},
    {kIdcCurrentFwVersion, K::Edit, {17, 89, 123, 12}},
    {kIdcUpgradeFwLabel, K::Static, {18, 108, 123, 10}},
    {kIdcUpgradeFwVersion, K::Edit, {18, 119, 123, 12}},
    {kIdcShowVersionDetails, K::PushButton, {34, 136, 91, 12}},
    {kIdcDownloadOptionGroup, K::GroupBox, {14, 239, 294, 55}},
    {kIdcFormatDataArea, K::CheckBox, {19, 249, 116, 12}},
    {kIdcStepBar, K::Progress, {14, 300, 92, 9}},
    {kIdcStatus, K::Edit, {116, 298, 192, 12}},
    {kIdcOverallBar, K::Progress, {14, 316, 293, 9}},
    {kIdcDoNotDisconnect, K::Static, {13, 333, 293, 13}},
    {kIdcStart, K::PushButton, {183, 355, 50, 14}},
    {kIdcClose, K::PushButton, {259, 355, 50, 14}},
    {kIdcUpdaterInfoGroup, K::GroupBox, {15, 5, 131, 60}},
    {kIdcVersionLabel, K::Static, {19, 16, 60, 8}},
    {kIdcVersionValue, K::Static, {94, 17, 47, 8}},
    {kIdcBaseSdkLabel, K::Static, {19, 28, 60, 8}},
    {kIdcBaseSdkValue, K::Static, {97, 28, 44, 8}},
    {kIdcUsbIdLabel, K::Static, {20, 41, 56, 8}},
    {kIdcUsbIdValue, K::Static, {88, 41, 53, 8}},
    {kIdcBoundResourcesLabel, K::Static, {19, 53, 95, 8}},
    {kIdcBoundResourcesValue, K::Static, {120, 53, 21, 8}},
    {kIdcDeviceGroup, K::GroupBox, {152, 5, 157, 112}},
    {kIdcChipIdLabel, K::Static, {156, 16, 75, 8}},
    {kIdcRomRevLabel, K::Static, {156, 28, 75, 8}},
    {kIdcExternalRamLabel, K::Static, {156, 41, 100, 8}},
    {kIdcVirtualRamLabel, K::Static, {156, 53, 100, 8}},
    {kIdcSerialLabel, K::Static, {157, 68, 50, 8}},
    {kIdcModeLabel, K::Static, {156, 93, 53, 8}},
    {kIdcModeValue, K::Static, {262, 95, 42, 8}},
    {kIdcChipIdValue, K::Static, {262, 16, 42, 8}},
    {kIdcRomRevValue, K::Static, {264, 28, 40, 8}},
    {kIdcExternalRamValue, K::Static, {275, 41, 31, 8}},
    {kIdcVirtualRamValue, K::Static, {275, 53, 31, 8}},
    {kIdcSerialValue, K::Static, {157, 79, 148, 11}},
    {kIdcMediaGroup, K::GroupBox, {151, 123, 157, 114}},
    {kIdcMediaTypeLabel, K::Static, {156, 137, 58, 8}},
    {kIdcMediaTypeValue, K::Static, {257, 137, 47, 8}},
    {kIdcChipSelectsLabel, K::Static, {156, 152, 108, 8}},
    {kIdcManufacturerLabel, K::Static, {156, 167, 78, 8}},
    {kIdcCellTypeLabel, K::Static, {156, 181, 75, 8}},
    {kIdcNandIdLabel, K::Static, {156, 194, 33, 8}},
    {kIdcCapacityLabel, K::Static, {155, 207, 59, 8}},
    {kIdcPageSizeLabel, K::Static, {156, 220, 75, 8}},
    {kIdcChipSelectsValue, K::Static, {275, 152, 30, 8}},
    {kIdcManufacturerValue, K::Static, {257, 167, 48, 8}},
    {kIdcCellTypeValue, K::Static, {263, 181, 41, 8}},
    {kIdcNandIdValue, K::Static, {237, 194, 67, 8}},
    {kIdcCapacityValue, K::Static, {253, 207, 51, 8}},
    {kIdcPageSizeValue, K::Static, {267, 220, 37, 8}},
    {kIdcDataAreaGroup, K::GroupBox, {15, 155, 132, 82}},
    {kIdcDataDriveName, K::Static, {21, 167, 23, 8}},
    {kIdcDataDriveSize, K::Static, {87, 167, 56, 8}},
    {kIdcFreeSpaceLabel, K::Static, {21, 181, 71, 8}},
    {kIdcFileSystemLabel, K::Static, {21, 194, 66, 8}},
    {kIdcSectorSizeLabel, K::Static, {21, 207, 66, 8}},
    {kIdcSectorCountLabel, K::Static, {21, 220, 68, 8}},
    {kIdcFreeSpaceValue, K::Static, {95, 181, 47, 8}},
    {kIdcFileSystemValue, K::Static, {120, 194, 22, 8}},
    {kIdcSectorSizeValue, K::Static, {115, 207, 28, 8}},
    {kIdcSectorCountValue, K::Static, {98, 220, 45, 8}},
    {kIdcFileSystemBoxLabel, K::Static, {169, 249, 76, 8}},
    {kIdcFileSystemBox, K::DropDownList, {248, 247, 55, 50}},
    {kIdcLanguageLabel, K::Static, {169, 263, 100, 8}},
    {kIdcLanguageBox, K::DropDownList, {169, 275, 134, 50}},
    {kIdcFullMediaErase, K::CheckBox, {19, 273, 142, 10}},
    {kIdcDownloadDetails, K::PushButton, {14, 355, 90, 14}},
};

// The size is that of the client area in dialog units. The list is held by pointer, which works
// because the three lists live as long as the program.
struct Layout {
    int templateId;
    int cx, cy;
    const std::vector<Expected>* controls;
};

class MainLayouts : public ::testing::TestWithParam<Layout> {};

// Works in two stages: first the template's own data, then the window built from it. An error in
// the template thus shows up separately from one in the mapping to pixels.
TEST_P(MainLayouts, EveryControlWithItsKindAndRectangleAndNoOther) {
    const Layout& layout = GetParam();
    const ui::DialogTemplate* t = KrFindDialogTemplate(layout.templateId);
    // An assertion, since every line below reads through this pointer.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->cx, layout.cx);
    EXPECT_EQ(t->cy, layout.cy);
    EXPECT_EQ(t->font.face, L"MS Shell Dlg");
    EXPECT_EQ(t->font.pointSize, 8);
    EXPECT_TRUE(t->systemMenu);

    std::set<int> ids;
    for (const auto& c : t->controls) {
        // A set would silently swallow a repeated id, and the comparison of the two sets below
        // would not notice it. The failed insert is what reveals it.
        EXPECT_TRUE(ids.insert(c.id).second) << "id " << c.id << " twice";
    }
    std::set<int> expectedIds;
    for (const Expected& e : *layout.controls) {
        expectedIds.insert(e.id);
    }
    // Comparing whole sets finds both a control that is missing and one that the list doesn't
    // know.
    EXPECT_EQ(ids, expectedIds);

    krtest::DialogRig rig;
    auto dialog = rig.MakeIdle(layout.templateId);
    ASSERT_TRUE(dialog->HasWindow());
    // The expected pixels are computed with the dialog's own units, so the test doesn't depend on
    // the size of the font on the machine that runs it.
    const ui::BaseUnits units = dialog->GetBaseUnits();
    // The template's size applies to the client area, without caption and frame.
    EXPECT_EQ(dialog->GetClientRect().Width(), units.ToPixelsX(layout.cx));
    EXPECT_EQ(dialog->GetClientRect().Height(), units.ToPixelsY(layout.cy));
    for (const Expected& e : *layout.controls) {
        const ui::ControlTemplate* c = t->Find(e.id);
        // Needed even after the comparison of the sets: that check lets the test go on, so a
        // missing id can still get this far.
        ASSERT_NE(c, nullptr) << e.id;
        EXPECT_EQ(c->kind, e.kind) << e.id;
        EXPECT_EQ(c->rect.x, e.rect.x) << e.id;
        EXPECT_EQ(c->rect.y, e.rect.y) << e.id;
        EXPECT_EQ(c->rect.cx, e.rect.cx) << e.id;
        EXPECT_EQ(c->rect.cy, e.rect.cy) << e.id;
        ui::Rect mapped = units.Map(e.rect);
        if (e.kind == K::DropDownList) {
            // The closed list is one line high; the template's height includes the dropped list.
            EXPECT_LT(dialog->GetDlgItem(e.id).GetRect().Height(), mapped.Height()) << e.id;
            // Takes over the real height of the closed list, so that the comparison below still
            // checks its left, top and right edges.
            mapped.bottom = mapped.top + dialog->GetDlgItem(e.id).GetRect().Height();
        }
        EXPECT_EQ(dialog->GetDlgItem(e.id).GetRect(), mapped) << e.id;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MainLayouts,
                         ::testing::Values(Layout{kIddStandard, 263, 233, &kStandard},
                                           Layout{kIddSmall, 244, 79, &kSmall},
                                           Layout{kIddAdvanced, 323, 382, &kAdvanced}),
                         [](const auto& param) {
                             // GoogleTest wants a unique name for each case. A further layout
                             // needs its own branch here, or it would share the default name with
                             // the advanced one.
                             switch (param.param.templateId) {
                                 case kIddStandard:
                                     return std::string("Standard107");
                                 case kIddSmall:
                                     return std::string("Small106");
                                 default:
                                     return std::string("Advanced101");
                             }
                         });

// Styles are compared as whole values, so an additional flag fails the test just as a missing one
// does.
TEST(MainLayoutStyles, DefaultButtonsValuesAndInitialStates) {
    for (int id : {kIddStandard, kIddAdvanced}) {
        const ui::DialogTemplate& t = *KrFindDialogTemplate(id);
        // In the two larger layouts Close is the default button and Start is merely disabled. The
        // small layout, checked below, does it the other way round: Start is the default and Close
        // has no flag at all.
        EXPECT_EQ(t.Find(kIdcClose)->style, ui::kStyleDefaultButton) << id;
        EXPECT_EQ(t.Find(kIdcStart)->style, ui::kStyleDisabled) << id;
        EXPECT_EQ(t.Find(kIdcDoNotDisconnect)->style, ui::kStyleCentre | ui::kStyleHidden) << id;
    }
    const ui::DialogTemplate& small = KrSmallTemplate();
    EXPECT_EQ(small.Find(kIdcStart)->style, ui::kStyleDefaultButton | ui::kStyleDisabled);
    EXPECT_EQ(small.Find(kIdcClose)->style, 0u);
    for (const ui::DialogTemplate* t :
         {&KrStandardTemplate(), &KrSmallTemplate(), &KrAdvancedTemplate()}) {
        // The two version fields and the status are edit controls that only show text, hence
        // read-only and centred in all three layouts.
        for (int id : {kIdcCurrentFwVersion, kIdcUpgradeFwVersion, kIdcStatus}) {
            EXPECT_EQ(t->Find(id)->style, ui::kStyleReadOnly | ui::kStyleCentre) << t->id;
        }
    }
    const ui::DialogTemplate& adv = KrAdvancedTemplate();
    for (int id : {kIdcVersionValue, kIdcBaseSdkValue, kIdcUsbIdValue, kIdcBoundResourcesValue,
                   kIdcModeValue}) {
        EXPECT_EQ(adv.Find(id)->style, ui::kStyleRight) << id;
    }
    EXPECT_EQ(adv.Find(kIdcDownloadDetails)->style, ui::kStyleDisabled);
    EXPECT_EQ(adv.Find(kIdcUsbIdLabel)->text, L"USB Vid_Pid:");
    // Compares addresses: the lookup returns the one shared template of each layout, not a copy.
    EXPECT_EQ(KrFindDialogTemplate(kIddAdvanced), &KrAdvancedTemplate());
    EXPECT_EQ(KrFindDialogTemplate(kIddSmall), &KrSmallTemplate());
    EXPECT_EQ(KrFindDialogTemplate(kIddStandard), &KrStandardTemplate());
}

TEST(MainLayoutStyles, AnUnknownTemplateIdGivesTheStandardLayout) {
    krtest::DialogRig rig;
    // No template has this id. Make still delivers a dialog, and the template can be asked for
    // before a window is created.
    auto dialog = rig.Make(4711);
    EXPECT_EQ(dialog->Template().id, kIddStandard);
    EXPECT_EQ(dialog->IsAdvanced(), 0);
    EXPECT_EQ(dialog->IsSmall(), 0);
}

// The small layout has no check box, overall bar, details button or warning: what would work
// on them changes nothing there, and nothing breaks.
TEST(MainLayoutStyles, TheSmallLayoutIgnoresWhatItLacks) {
    // Both options would check boxes that this layout lacks, so initialisation already has to cope
    // with the missing controls, before any of the calls below.
    krtest::DialogRig rig(L"/format /erasemedia");
    auto dialog = rig.MakeIdle(kIddSmall);
    ASSERT_TRUE(dialog->HasWindow());
    for (int id : {kIdcFormatDataArea, kIdcOverallBar, kIdcShowVersionDetails, kIdcDoNotDisconnect,
                   kIdcFullMediaErase, kIdcLanguageBox, kIdcFileSystemBox}) {
        // GetDlgItem returns an object for an absent id too; Exists tells whether there is a
        // control behind it.
        EXPECT_FALSE(dialog->GetDlgItem(id).Exists()) << id;
    }
    // The handlers are called directly because there is no control to click. SetStage and
    // StepTotal would move the overall bar, which is also absent.
    dialog->EnableOptions(true);
    dialog->OnFormatDataArea();
    dialog->OnFullMediaErase();
    dialog->SetStage(kStageComplete, 1);
    dialog->StepTotal();
    // With "/format" the standard layout has this box checked at start; without a control the
    // state reads as unchecked.
    EXPECT_EQ(dialog->m_formatCheck.GetCheck(), ui::kUnchecked);
    EXPECT_FALSE(dialog->m_formatCheck.IsEnabled());
    // The -1 values must be replaced: for an absent bar GetRange writes 0 to both ends, so the
    // caller never reads an unset number.
    int low = -1;
    int high = -1;
    dialog->m_overallBar.GetRange(&low, &high);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 0);
    // OnFormatDataArea asks for confirmation in the standard layout when the box gets checked.
    // Here nothing is checked, so no question may appear.
    EXPECT_TRUE(rig.boxes.Requests().empty());
}

}  // namespace
