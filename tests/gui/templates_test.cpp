// Templates 100, 103 and 105: every control with its id, kind and rectangle mapped from dialog
// units, as the windows built from them show it.
#include <gtest/gtest.h>

#include "app/about_dlg.h"
#include "app/dialog_templates.h"
#include "app/fw_version_dlg.h"
#include "app/message_box.h"

namespace {

// Each test lists the controls it expects and hands the list to ExpectTemplate, which checks it
// first against the template's data in dialog units and then against a hidden window built from
// that template, in pixels. The number of controls is compared too, so a control added to a
// template fails its test until the list names it. Pixel rectangles are worked out from the
// window's own base units, so no pixel size is written down here. Styles and captions are not in
// the list; the tests check those they care about themselves.
struct Expected {
    int id;
    ui::ControlKind kind;
    ui::DluRect rect;
};

void ExpectTemplate(const ui::DialogTemplate& t, int cx, int cy,
                    const std::vector<Expected>& expected) {
    EXPECT_EQ(t.cx, cx);
    EXPECT_EQ(t.cy, cy);
    EXPECT_EQ(t.font.face, L"MS Shell Dlg");
    EXPECT_EQ(t.font.pointSize, 8);
    EXPECT_EQ(t.controls.size(), expected.size());
    ui::Dialog d(t);
    // A failed ASSERT leaves only this function, so the calling test still runs its remaining
    // checks.
    ASSERT_TRUE(d.Create(false));
    const ui::BaseUnits u = d.GetBaseUnits();
    for (const Expected& e : expected) {
        const ui::ControlTemplate* c = t.Find(e.id);
        ASSERT_NE(c, nullptr) << t.id << ": " << e.id;
        EXPECT_EQ(c->kind, e.kind) << e.id;
        EXPECT_EQ(c->rect.x, e.rect.x) << e.id;
        EXPECT_EQ(c->rect.y, e.rect.y) << e.id;
        EXPECT_EQ(c->rect.cx, e.rect.cx) << e.id;
        EXPECT_EQ(c->rect.cy, e.rect.cy) << e.id;
        // The mapping starts from the expected rectangle, not from the template's, so the window
        // is held to the list directly.
        EXPECT_EQ(d.GetDlgItem(e.id).GetRect(), u.Map(e.rect)) << t.id << ": " << e.id;
    }
    d.DestroyWindow();
}

TEST(Templates, AboutBox100) {
    using K = ui::ControlKind;
    ExpectTemplate(KrAboutTemplate(), 321, 102,
                   {{kIdcAboutIcon, K::Icon, {6, 23, 20, 20}},
                    {kIdcAboutProduct, K::Static, {46, 23, 268, 21}},
                    {kIdcAboutVersion, K::Static, {46, 53, 268, 10}},
                    {kIdcAboutNotice, K::Static, {46, 72, 268, 9}},
                    {ui::kIdOk, K::PushButton, {264, 7, 50, 14}}});
    // ExpectTemplate compares no styles. This tests one bit, so other style bits may be set beside
    // it.
    EXPECT_TRUE(KrAboutTemplate().Find(ui::kIdOk)->style & ui::kStyleDefaultButton);
}

TEST(Templates, FirmwareVersionDetails103) {
    using K = ui::ControlKind;
    std::vector<Expected> expected = {{kIdcCurrentGroup, K::GroupBox, {7, 6, 131, 100}},
                                      {kIdcUpgradeGroup, K::GroupBox, {7, 113, 393, 101}},
                                      {ui::kIdOk, K::PushButton, {350, 251, 50, 14}}};
    // The rows are not evenly spaced: these labels step by 14, 13, 15 and 14 units. The positions
    // are therefore listed, not computed from the row number.
    const int labelY[] = {24, 38, 51, 66, 80};
    const int editY[] = {23, 37, 51, 65, 80};
    const int upgradeLabelY[] = {131, 146, 160, 176, 191};
    const int upgradeEditY[] = {131, 146, 161, 176, 191};
    // Each pass adds five controls, so five rows take the list from 3 to 28. The four arrays above
    // hold five entries, which kFwVersionRows must not exceed.
    for (int k = 0; k < kFwVersionRows; ++k) {
        // The fifth label ends at 14 + 65 = 79, just short of the edit at 80; the others end at
        // 77.
        const int labelCx = k == 4 ? 65 : 63;
        expected.push_back({kIdcCurrentLabel[k], K::Static, {14, labelY[k], labelCx, 13}});
        expected.push_back({kIdcCurrentVersion[k], K::Edit, {80, editY[k], 51, 12}});
        expected.push_back({kIdcUpgradeLabel[k], K::Static, {14, upgradeLabelY[k], labelCx, 12}});
        expected.push_back({kIdcUpgradeVersion[k], K::Edit, {80, upgradeEditY[k], 51, 12}});
        expected.push_back({kIdcImage[k], K::Edit, {136, upgradeEditY[k], 254, 12}});
    }
    ExpectTemplate(KrFwVersionTemplate(), 407, 273, expected);
    for (int k = 0; k < kFwVersionRows; ++k) {
        const auto* version = KrFwVersionTemplate().Find(kIdcUpgradeVersion[k]);
        const auto* image = KrFwVersionTemplate().Find(kIdcImage[k]);
        // Equality on the whole style, so a further bit such as hidden or disabled fails as well.
        EXPECT_EQ(version->style, ui::kStyleReadOnly | ui::kStyleCentre) << "versions centred";
        EXPECT_EQ(image->style, ui::kStyleReadOnly) << "image paths left-aligned";
    }
}

TEST(Templates, MessageBox105) {
    using K = ui::ControlKind;
    const ui::DialogTemplate& t = KrMessageBoxTemplate();
    EXPECT_FALSE(t.systemMenu);
    EXPECT_EQ(t.caption, L"Dialog");
    std::vector<Expected> expected = {{kIdcBoxIcon, K::Icon, {7, 7, 20, 20}},
                                      {kIdcBoxMessage, K::Static, {43, 7, 285, 80}},
                                      {kIdcBoxDetails, K::Static, {7, 115, 277, 65}},
                                      {kIdcBoxSeparator, K::Frame, {7, 110, 321, 1}}};
    for (const auto& [id, text] :
         std::vector<std::pair<int, std::wstring>>{{ui::kIdOk, L"&OK"},
                                                   {ui::kIdYes, L"&Yes"},
                                                   {ui::kIdNo, L"&No"},
                                                   {kIdcHideDetails, L"&Details <<"},
                                                   {kIdcShowDetails, L"&Details >>"}}) {
        const ui::ControlTemplate* c = t.Find(id);
        ASSERT_NE(c, nullptr) << id;
        EXPECT_EQ(c->kind, K::PushButton);
        EXPECT_EQ(c->text, text);
        // The rectangle is taken from the template, so for these buttons ExpectTemplate checks
        // that the window maps it correctly. They bring the list to nine controls.
        expected.push_back({id, K::PushButton, c->rect});
    }
    EXPECT_TRUE(t.Find(ui::kIdOk)->style & ui::kStyleDefaultButton);
    ExpectTemplate(t, 335, 199, expected);
}

TEST(Templates, FoundById) {
    // Addresses are compared: the lookup has to return the very object the accessor refers to, not
    // an equal copy.
    EXPECT_EQ(KrFindDialogTemplate(100), &KrAboutTemplate());
    EXPECT_EQ(KrFindDialogTemplate(103), &KrFwVersionTemplate());
    EXPECT_EQ(KrFindDialogTemplate(105), &KrMessageBoxTemplate());
    EXPECT_EQ(KrFindDialogTemplate(104), nullptr);
}

}  // namespace
