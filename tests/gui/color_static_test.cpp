// The blinking colour static: its state machine on a window of the test's own, then painted in
// a real dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <map>

#include "app/color_static.h"
#include "tests/gui/gui_support.h"
#include "ui/dialog.h"
#include "ui/threads.h"

namespace {

// Both colours are pure reds, 127 apart, so the tolerance of 8 in Shows cannot take one for the
// other.
constexpr ui::Color kDark = ui::Rgb(128, 0, 0);
constexpr ui::Color kBright = ui::Rgb(255, 0, 0);

// Timers by id with their periods; ticks are delivered by hand.
class ManualWindow final : public ui::ControlWindow {
public:
    // Counts each call, failed ones included, and reports failure as 0. Setting an id again
    // overwrites its period, so the size of the map is the number of running timers.
    uintptr_t SetTimer(uintptr_t id, unsigned periodMs) override {
        ++sets;
        if (failSet) {
            return 0;
        }
        timers[id] = periodMs;
        return id;
    }
    bool KillTimer(uintptr_t id) override { return timers.erase(id) > 0; }
    void Invalidate() override { ++invalidations; }

    std::map<uintptr_t, unsigned> timers;
    int sets = 0;
    int invalidations = 0;
    bool failSet = false;
};

class ColorStaticTest : public ::testing::Test {
protected:
    void SetUp() override {
        c.Attach(&window);
        c.SetFlashColors(kDark, kBright);
    }
    // Asks the control for its colours as a paint would, so a call stands for the next repaint.
    // The background must be the button face in every state, flashing or not.
    ui::Color Text() {
        ui::Color text = 0;
        ui::Color back = 0;
        EXPECT_TRUE(c.CtlColor(&text, &back));
        EXPECT_EQ(back, ui::GetSysColor(ui::SysColor::ButtonFace));
        return text;
    }
    // The window is declared before the control because members are destroyed in reverse order:
    // the control goes first, while the window it is attached to still exists.
    ManualWindow window;
    CColorStaticST c;
};

TEST_F(ColorStaticTest, SpeedsGiveTheirPeriodsOnTimerOne) {
    // Speeds 0, 1 and 2 are codes for 2000, 1000 and 500 ms; 750 is taken as the period itself.
    // The control is not stopped between cases, so each call also tests a restart under the same
    // timer id.
    for (const auto& [speed, period] :
         std::vector<std::pair<unsigned, unsigned>>{{2, 500}, {0, 2000}, {1, 1000}, {750, 750}}) {
        c.FlashText(1, speed);
        ASSERT_EQ(window.timers.size(), 1u) << "starting again leaves one timer";
        EXPECT_EQ(window.timers.begin()->first, CColorStaticST::kFlashTimerId);
        EXPECT_EQ(window.timers.begin()->second, period) << speed;
    }
}

TEST_F(ColorStaticTest, TicksAlternateTheFlashColoursAndRepaint) {
    EXPECT_EQ(Text(), ui::GetSysColor(ui::SysColor::ButtonText)) << "not flashing yet";
    c.FlashText(1, 2);
    EXPECT_EQ(Text(), kDark);
    // Each tick of timer 1 flips the colour and asks for one repaint: dark, bright, dark makes
    // two. Timer 7 is refused and changes neither the colour nor the count.
    EXPECT_TRUE(c.OnTimer(1));
    EXPECT_EQ(Text(), kBright);
    EXPECT_EQ(window.invalidations, 1);
    EXPECT_TRUE(c.OnTimer(1));
    EXPECT_EQ(Text(), kDark);
    EXPECT_FALSE(c.OnTimer(7)) << "another timer is left to the default handling";
    EXPECT_EQ(Text(), kDark);
    EXPECT_EQ(window.invalidations, 2);
}

TEST_F(ColorStaticTest, StoppingKillsTheTimerAndTheNextPaintUsesTheTextColour) {
    c.FlashText(1, 2);
    (void)c.OnTimer(1);
    const int repaints = window.invalidations;
    // A first argument of 0 stops the flashing, whatever the speed. The tick before it left the
    // bright colour showing, so the text colour read below proves that the flash state no longer
    // counts.
    c.FlashText(0, 2);
    EXPECT_TRUE(window.timers.empty());
    EXPECT_EQ(c.GetTimerId(), 0u);
    EXPECT_EQ(window.invalidations, repaints) << "stopping asks for no repaint";
    EXPECT_EQ(Text(), ui::GetSysColor(ui::SysColor::ButtonText));
    EXPECT_FALSE(c.OnTimer(1)) << "a tick queued before the stop is not the control's";
}

TEST_F(ColorStaticTest, AnotherOnValueShowsTheFirstColourSteadily) {
    c.FlashText(2, 2);
    EXPECT_TRUE(window.timers.empty());
    EXPECT_EQ(Text(), kDark);
}

TEST_F(ColorStaticTest, ATimerThatCannotStartLeavesNoneAndDestroyKillsARunningOne) {
    window.failSet = true;
    c.FlashText(1, 2);
    // The 0 from the failed SetTimer must not be kept as a running timer, so that the next
    // FlashText can start one.
    EXPECT_EQ(c.GetTimerId(), 0u);
    window.failSet = false;
    c.FlashText(1, 2);
    EXPECT_EQ(window.timers.size(), 1u);
    c.OnDestroy();
    EXPECT_TRUE(window.timers.empty());
    EXPECT_EQ(c.GetTimerId(), 0u);
}

// A dialog with one static, as the main dialog holds its warning.
ui::DialogTemplate WarningTemplate() {
    // Shows looks for the caption "Warning" and the tests for control 1080, so these must change
    // together.
    return krtest::TestTemplateOf(L"Warning", 200, 40,
                                  {{1080,
                                    ui::ControlKind::Static,
                                    {7, 10, 186, 16},
                                    L"Do NOT disconnect device during update.",
                                    3637,
                                    ui::kStyleCentre}});
}

// Whether the control's picture has a text pixel of about that colour.
bool Shows(ui::Dialog& d, int id, ui::Color colour) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->windowTitle() != QStringLiteral("Warning")) {
            continue;
        }
        for (QLabel* label : top->findChildren<QLabel*>()) {
            // The label is recognised by its geometry, which must equal the control's rectangle
            // exactly.
            const ui::Rect r = d.GetDlgItem(id).GetRect();
            if (label->geometry() != QRect(r.left, r.top, r.Width(), r.Height())) {
                continue;
            }
            const QImage image = label->grab().toImage();
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor p = image.pixelColor(x, y);
                    // Only the red part of the colour is compared, and green and blue must be near
                    // zero, so this works for pure reds alone. For kDark it accepts reds from 121
                    // to 135. Blended pixels at the edges of letters may miss, but one full match
                    // is enough.
                    if (std::abs(p.red() - ui::RedOf(colour)) < 8 && p.green() < 8 &&
                        p.blue() < 8) {
                        return true;
                    }
                }
            }
        }
    }
    return false;
}

TEST(ColorStatic, InADialogItsTimerFlipsThePaintedColour) {
    ui::Dialog d(WarningTemplate());
    ASSERT_TRUE(d.Create(true));
    CColorStaticST warning;
    ASSERT_TRUE(warning.SubclassDlgItem(1080, &d));
    // The template has no control 999, so there is nothing to attach to.
    EXPECT_FALSE(CColorStaticST().SubclassDlgItem(999, &d));
    warning.SetFlashColors(kDark, kBright);
    warning.FlashText(1, 5);  // 5 ms, so that the test sees ticks soon
    // No events are pumped between FlashText and these two checks, so the timer's tick cannot have
    // been handled and the first colour must still be painted.
    EXPECT_TRUE(Shows(d, 1080, kDark));
    EXPECT_FALSE(Shows(d, 1080, kBright));
    ASSERT_TRUE(krtest::PumpUntil([&] { return warning.GetFlashState() == 1; }));
    EXPECT_TRUE(Shows(d, 1080, kBright));
    d.GetDlgItem(1080).Show(false);
    // The state may be either value here, so the wait is for a change from it and not for a fixed
    // one.
    const int before = warning.GetFlashState();
    ASSERT_TRUE(krtest::PumpUntil([&] { return warning.GetFlashState() != before; }))
        << "a hidden warning keeps its timer";
    d.DestroyWindow();
    EXPECT_EQ(warning.GetTimerId(), 0u) << "the window's end kills the timer";
}

TEST(ColorStatic, GoingBeforeItsDialogGivesTheControlBack) {
    ui::Dialog d(WarningTemplate());
    ASSERT_TRUE(d.Create(false));
    {
        // The inner scope destroys the control object while its timer is running and the dialog
        // still has its window.
        CColorStaticST warning;
        ASSERT_TRUE(warning.SubclassDlgItem(1080, &d));
        warning.FlashText(1, 1);
    }
    // Repaints and the window's end must not reach the object that is gone.
    (void)ui::PumpMessages();
    d.GetDlgItem(1080).Invalidate();
    (void)ui::PumpMessages();
    d.DestroyWindow();
}

}  // namespace
