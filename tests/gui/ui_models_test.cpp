// Dialog units, the progress bar and the combo box as Windows defines them, without windows.
#include <gtest/gtest.h>

#include "ui/control_models.h"
#include "ui/dialog_template.h"

namespace {

// Checks pure arithmetic and state, with no window or event loop. Font measures become BaseUnits,
// which turn dialog units into pixels with the rounding of MulDiv. The progress and combo tests
// each drive a fresh model through a sequence of calls, checking both what a call returns and the
// state it leaves. Later expectations build on earlier calls, so their order matters.
TEST(DialogUnits, BaseUnitsComeFromTheRoundedMeanLetterWidthAndTheFontHeight) {
    struct Case {
        int alphabetWidth;
        int height;
        int expectX;
    };
    // 52 letters of 6 px give 6; the mean over letter pairs rounds 6.5 up and 6.4 down.
    for (const Case& c : {Case{312, 13, 6}, Case{338, 13, 7}, Case{333, 13, 6}, Case{0, 0, 0}}) {
        // Counted in pairs, 338 / 26 = 13 and (13 + 1) / 2 = 7, while 333 / 26 = 12 in whole
        // numbers and (12 + 1) / 2 = 6.
        const ui::BaseUnits u = ui::BaseUnits::FromFont(c.alphabetWidth, c.height);
        EXPECT_EQ(u.x, c.expectX) << c.alphabetWidth;
        EXPECT_EQ(u.y, c.height);
    }
}

TEST(DialogUnits, MapRoundsEachCoordinateAndSizeOnItsOwn) {
    const ui::BaseUnits u{6, 13};
    // 7 x 6 / 4 = 10.5 -> 11; 7 x 13 / 8 = 11.375 -> 11; 20 x 13 / 8 = 32.5 -> 33.
    EXPECT_EQ(u.Map({7, 7, 20, 20}), (ui::Rect{11, 11, 11 + 30, 11 + 33}));
    // The width is rounded apart from the origin: 64.5 -> 65 and 427.5 -> 428 put the right edge
    // at 493, where mapping 43 + 285 = 328 in one go would give 492.
    EXPECT_EQ(u.Map({43, 7, 285, 80}), (ui::Rect{65, 11, 65 + 428, 11 + 130}));
    EXPECT_EQ(u.MapSize(335, 199), (ui::Size{503, 323}));
    // Halves round away from zero: -42 / 4 = -10.5 -> -11.
    EXPECT_EQ(ui::MulDiv(-7, 6, 4), -11);
    // A zero divisor answers -1 instead of dividing, as the Windows function does.
    EXPECT_EQ(ui::MulDiv(1, 1, 0), -1);
}

TEST(ProgressModel, StartsAtZeroToHundredAndKeepsThePositionInsideTheRange) {
    ui::ProgressModel p;
    EXPECT_EQ(p.Low(), 0);
    EXPECT_EQ(p.High(), 100);
    // SetPos returns the position before the call, not the clamped new one.
    EXPECT_EQ(p.SetPos(150), 0);
    EXPECT_EQ(p.Pos(), 100);
    (void)p.SetRange(0, 16);
    // Narrowing the range pulls the old position 100 down to the new end.
    EXPECT_EQ(p.Pos(), 16);
    (void)p.SetPos(-3);
    EXPECT_EQ(p.Pos(), 0);
}

TEST(ProgressModel, RangeTakesTheLowSixteenBitsOfEachEnd) {
    ui::ProgressModel p;
    (void)p.SetRange(0, 0x10012);
    EXPECT_EQ(p.High(), 0x12);
    (void)p.SetRange(0, 0xFFFF);
    EXPECT_EQ(p.High(), 0xFFFF);
    // The previous range comes back packed, low end in the low word and high end in the high word:
    // 0 and 0xFFFF give 0xFFFF0000.
    EXPECT_EQ(p.SetRange(5, 6), 0xFFFF0000u);
}

TEST(ProgressModel, StepItStartsOverAtTheStartPastTheEnd) {
    // The searching animation: range 0 to 10, step 1, one step every tick.
    ui::ProgressModel p;
    (void)p.SetRange(0, 10);
    (void)p.SetStep(1);
    std::vector<int> seen;
    for (int i = 0; i < 12; ++i) {
        (void)p.StepIt();
        seen.push_back(p.Pos());
    }
    // 10 is still inside the range, so only the eleventh step starts over.
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1}));

    (void)p.SetRange(2, 7);
    (void)p.SetPos(6);
    (void)p.SetStep(3);
    // StepIt returns the position before the step. 6 + 3 = 9 passes 7, and the position becomes 2
    // with the excess dropped.
    EXPECT_EQ(p.StepIt(), 6);
    EXPECT_EQ(p.Pos(), 2);
    (void)p.SetStep(-1);
    EXPECT_EQ(p.StepIt(), 2);
    EXPECT_EQ(p.Pos(), 7);  // a negative step starts over at the end
}

TEST(ProgressModel, AnEmptyRangeHoldsItsOnlyValue) {
    ui::ProgressModel p;
    (void)p.SetRange(0, 0);
    (void)p.SetStep(1);
    (void)p.StepIt();
    // The step to 1 passes the end and starts over at 0, the same value.
    EXPECT_EQ(p.Pos(), 0);
    (void)p.SetPos(9);
    EXPECT_EQ(p.Pos(), 0);
}

TEST(ComboModel, NoSelectionAndOutOfRangeIndicesAnswerCbErr) {
    ui::ComboModel c;
    EXPECT_EQ(c.GetCurSel(), ui::kCbErr);
    EXPECT_EQ(c.AddString(L"Default"), 0);
    EXPECT_EQ(c.AddString(L"FAT"), 1);
    EXPECT_EQ(c.AddString(L"FAT32"), 2);
    EXPECT_EQ(c.GetCurSel(), ui::kCbErr) << "adding selects nothing";
    EXPECT_EQ(c.SetItemData(1, 0x0409), 0);
    EXPECT_EQ(c.GetItemData(1), 0x0409);
    EXPECT_EQ(c.GetItemData(-1), ui::kCbErr);
    // Three entries make 2 the last index, so 3 is the first one outside.
    EXPECT_EQ(c.GetItemData(3), ui::kCbErr);
    EXPECT_EQ(c.SetItemData(3, 1), ui::kCbErr);

    EXPECT_EQ(c.SetCurSel(2), 2);
    EXPECT_EQ(c.SetCurSel(3), ui::kCbErr);
    EXPECT_EQ(c.GetCurSel(), ui::kCbErr) << "an index out of range clears the selection";
    EXPECT_EQ(c.DeleteString(7), ui::kCbErr);
    EXPECT_EQ(c.GetCount(), 3);
    // Filled beforehand to show that a failed GetText empties the string.
    std::wstring text = L"x";
    EXPECT_FALSE(c.GetText(5, &text));
    EXPECT_TRUE(text.empty());
}

TEST(ComboModel, DeletingAnEntryMovesOrClearsTheSelection) {
    ui::ComboModel c;
    for (const wchar_t* s : {L"a", L"b", L"c"}) {
        (void)c.AddString(s);
    }
    (void)c.SetItemData(2, 42);
    (void)c.SetCurSel(2);
    // DeleteString returns the number of entries left.
    EXPECT_EQ(c.DeleteString(0), 2);
    // The selection stays with entry "c", which moves from index 2 to 1 along with its data.
    EXPECT_EQ(c.GetCurSel(), 1);
    EXPECT_EQ(c.GetItemData(1), 42);
    EXPECT_EQ(c.DeleteString(1), 1);
    // Deleting the selected entry clears the selection, though "a" is gone and "b" remains.
    EXPECT_EQ(c.GetCurSel(), ui::kCbErr);
    c.ResetContent();
    EXPECT_EQ(c.GetCount(), 0);
}

}  // namespace
