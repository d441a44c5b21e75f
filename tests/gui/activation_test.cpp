/*
 * Opens real dialogs and raises them by caption, then reads the result from the Qt widget or the
 * dialog. A minimized window must be restored, while a hidden one counts as found but is not
 * shown. Both tests use the same caption.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <string>
#include <vector>

#include "tests/gui/gui_support.h"
#include "ui/activation.h"
#include "ui/dialog.h"

namespace {

ui::DialogTemplate Window(const wchar_t* caption) {
    ui::DialogTemplate t;
    t.id = 901;
    t.caption = caption;
    t.cx = 120;
    t.cy = 60;
    t.font = {L"MS Shell Dlg", 8};
    t.controls = {
        {ui::kIdOk, ui::ControlKind::PushButton, {60, 40, 50, 14}, L"OK", 0, 0},
    };
    return t;
}

// Gives the first match or nullptr; the caller does not own the widget.
QWidget* TopLevelTitled(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isWindow() && w->windowTitle() == title) {
            return w;
        }
    }
    return nullptr;
}

TEST(ActivationTest, TheFirstMatchingCaptionIsRaisedAndRestored) {
    ui::Dialog main(Window(L"Firmware Download"));
    ASSERT_TRUE(main.Create(true));
    QWidget* window = TopLevelTitled("Firmware Download");
    ASSERT_NE(window, nullptr);
    window->showMinimized();
    // Minimizing may need the event loop; without this wait the later restore check could pass on
    // a window never minimized.
    ASSERT_TRUE(krtest::PumpUntil([&] { return window->isMinimized(); }));

    EXPECT_TRUE(ui::RaiseWindowTitled({L"Something Else", L"Firmware Download"}));
    EXPECT_TRUE(krtest::PumpUntil([&] { return !window->isMinimized(); }));
    EXPECT_TRUE(window->isVisible());

    // Neither caption may match: one differs by a hyphen, the other only in case.
    EXPECT_FALSE(ui::RaiseWindowTitled({L"Firmware-Update", L"firmware download"}));
    main.DestroyWindow();
    EXPECT_FALSE(ui::RaiseWindowTitled({L"Firmware Download"}));
}

TEST(ActivationTest, AHiddenWindowCountsAsFoundAndStaysHidden) {
    ui::Dialog main(Window(L"Firmware Download"));
    ASSERT_TRUE(main.Create(false));
    EXPECT_TRUE(ui::RaiseWindowTitled({L"Firmware Download"}));
    EXPECT_FALSE(main.IsWindowVisible());
    main.DestroyWindow();
}

}  // namespace
