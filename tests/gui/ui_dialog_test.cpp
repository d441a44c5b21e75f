// Dialogs built from templates: controls by id with their Windows meaning, handlers, modal and
// modeless runs, timers and the system menu.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QProgressBar>
#include <QWidget>
#include <filesystem>

#include "tests/gui/gui_support.h"
#include "tests/support/fat_check.h"
#include "ui/dialog.h"
#include "ui/threads.h"

namespace {

using ui::ControlKind;

// Most tests build a TestDialog from one shared template, act on it through the dialog layer's own
// calls, and then read the counters, lists and flags its handlers filled. Where the layer's answer
// is not enough, WidgetAt finds the Qt widget behind a control and the test examines that. Actions
// for a modal run are posted from onInit, because DoModal returns only when the run has ended. The
// DialogWindow tests at the end use plain dialogs with small templates of their own for focus,
// fixed size and icon.
enum : int {
    kCheck = 10,
    kHiddenStatic = 11,
    kEdit = 12,
    kCombo = 13,
    kBar = 14,
    kGroup = 15,
    kIcon = 16,
    kLine = 17,
    kDisabledButton = 18,
    kButton = 19,
};

// The mix is deliberate: hidden, disabled and read-only controls stand beside ordinary ones, so
// initial states can be compared within one window. The rectangles all differ, which WidgetAt
// relies on. Passing false gives the same dialog without a system menu.
ui::DialogTemplate TestTemplate(bool systemMenu = true) {
    return krtest::TestTemplateOf(
        L"Test", 200, 120,
        {
            {ui::kIdOk,
             ControlKind::PushButton,
             {140, 100, 50, 14},
             L"&OK",
             0,
             ui::kStyleDefaultButton},
            {kCheck, ControlKind::CheckBox, {7, 7, 100, 12}, L"&Check", 0, 0},
            {kHiddenStatic, ControlKind::Static, {7, 22, 100, 8}, L"hidden", 0, ui::kStyleHidden},
            {kEdit,
             ControlKind::Edit,
             {7, 34, 100, 12},
             L"",
             0,
             ui::kStyleReadOnly | ui::kStyleCentre},
            {kCombo, ControlKind::DropDownList, {7, 50, 60, 50}, L"", 0, 0},
            {kBar, ControlKind::Progress, {7, 68, 100, 9}, L"", 0, 0},
            {kGroup, ControlKind::GroupBox, {110, 5, 85, 60}, L"Group", 0, 0},
            {kIcon, ControlKind::Icon, {120, 20, 20, 20}, L"", 0, 0},
            {kLine, ControlKind::Frame, {0, 90, 200, 1}, L"", 0, 0},
            {kDisabledButton,
             ControlKind::PushButton,
             {80, 100, 50, 14},
             L"Off",
             0,
             ui::kStyleDisabled},
            {kButton, ControlKind::PushButton, {20, 100, 50, 14}, L"Press", 0, 0},
        },
        systemMenu);
}

// A dialog that records what reached it.
class TestDialog : public ui::Dialog {
public:
    // The handlers are registered before any window exists and capture this, so the object has to
    // stay where it is while they can run.
    explicit TestDialog(const ui::DialogTemplate& t = TestTemplate(), ui::Dialog* parent = nullptr)
        : ui::Dialog(t, parent) {
        // The state is read inside the handler, so the list shows whether the box had already
        // toggled when the handler ran.
        OnClicked(kCheck, [this] { clicks.push_back(GetDlgItem(kCheck).GetCheck()); });
        // The press is counted before onPress runs, and nothing is touched after it, because
        // onPress may destroy the window.
        OnClicked(kButton, [this] {
            ++presses;
            if (onPress) {
                onPress();
            }
        });
        OnSelChange(kCombo, [this] { selections.push_back(GetCombo(kCombo).GetCurSel()); });
    }
    // Set this before Create or DoModal; it runs once the controls can be reached but before a
    // modal run starts its loop.
    std::function<void()> onInit;
    std::function<void()> onPress;
    std::vector<int> clicks;
    std::vector<int> selections;
    std::vector<uintptr_t> ticks;
    std::vector<unsigned> commands;
    int presses = 0;
    int cancels = 0;
    bool destroyed = false;

protected:
    // The hook is optional, and calling an empty std::function would throw.
    bool OnInitDialog() override {
        if (onInit) {
            onInit();
        }
        return true;
    }
    // The count comes first, then the base class does the real work of ending a modal run with
    // kIdCancel. Without that call a cancelled DoModal would keep running.
    void OnCancel() override {
        ++cancels;
        ui::Dialog::OnCancel();
    }
    void OnTimer(uintptr_t id) override { ticks.push_back(id); }
    void OnSysCommand(unsigned id) override { commands.push_back(id); }
    void OnDestroy() override { destroyed = true; }
};

// A match needs both the rectangle and the window title, so two open windows with the same title
// and layout cannot be told apart. Callers keep just one such window open. The result is null when
// nothing matches.
QWidget* WidgetAt(ui::Dialog& d, int id) {
    // The window's children by geometry, for the checks that need Qt's view of a control.
    const ui::Rect r = d.GetDlgItem(id).GetRect();
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // A hidden dialog is still a window and is searched too, which the tests using
        // Create(false) depend on.
        if (!w->isVisible() && !w->isWindow()) {
            continue;
        }
        // A widget's geometry is relative to its parent, so only direct children can be compared
        // with a rectangle in the dialog's client area. This also leaves out the inner parts of
        // compound widgets.
        for (QWidget* child : w->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (child->geometry() == QRect(r.left, r.top, r.Width(), r.Height()) &&
                child->window()->windowTitle() == QString::fromStdWString(d.GetWindowText())) {
                return child;
            }
        }
    }
    return nullptr;
}

TEST(Dialog, EveryControlOfTheTemplateExistsAtItsRectangleMappedFromDialogUnits) {
    TestDialog d;
    ASSERT_TRUE(d.Create(false));
    const ui::BaseUnits u = d.GetBaseUnits();
    // Guards the comparisons below: with base units near zero the mapped rectangles would collapse
    // and agreeing would prove little.
    ASSERT_GT(u.x, 3);
    ASSERT_GT(u.y, 8);
    EXPECT_EQ(d.GetClientRect(), (ui::Rect{0, 0, u.ToPixelsX(200), u.ToPixelsY(120)}));
    for (const auto& c : d.Template().controls) {
        ASSERT_TRUE(d.GetDlgItem(c.id).Exists()) << c.id;
        const ui::Rect r = d.GetDlgItem(c.id).GetRect();
        const ui::Rect want = u.Map(c.rect);
        EXPECT_EQ(r.left, want.left) << c.id;
        EXPECT_EQ(r.top, want.top) << c.id;
        EXPECT_EQ(r.Width(), want.Width()) << c.id;
        // A drop-down list's template height, 50 units here, includes the opened list, so the
        // closed control has to come out shorter than the mapped rectangle.
        if (c.kind == ControlKind::DropDownList) {
            EXPECT_LT(r.Height(), want.Height()) << "the closed list is one line high";
        } else {
            EXPECT_EQ(r.Height(), want.Height()) << c.id;
        }
    }
    EXPECT_FALSE(d.GetDlgItem(999).Exists());
    d.DestroyWindow();
}

TEST(Dialog, StyleBitsGiveTheInitialStateAndTheControlsReportTheirOwnFlags) {
    TestDialog d;
    ASSERT_TRUE(d.Create(false));  // the dialog itself stays hidden
    EXPECT_FALSE(d.IsWindowVisible());
    // The control reports its own flag although its dialog is hidden. Qt's isVisible would say
    // false here, since it also takes the parents into account.
    EXPECT_TRUE(d.GetDlgItem(kButton).IsVisible());
    EXPECT_TRUE(d.GetDlgItem(kButton).IsEnabled());
    EXPECT_FALSE(d.GetDlgItem(kHiddenStatic).IsVisible());
    EXPECT_FALSE(d.GetDlgItem(kDisabledButton).IsEnabled());
    d.GetDlgItem(kHiddenStatic).Show(true);
    d.GetDlgItem(kDisabledButton).Enable(true);
    EXPECT_TRUE(d.GetDlgItem(kHiddenStatic).IsVisible());
    EXPECT_TRUE(d.GetDlgItem(kDisabledButton).IsEnabled());
    // Read-only and centring are checked on the Qt widget, where the style bits have to end up.
    auto* edit = qobject_cast<QLineEdit*>(WidgetAt(d, kEdit));
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(edit->isReadOnly());
    EXPECT_TRUE(edit->alignment() & Qt::AlignHCenter);
    d.DestroyWindow();
}

TEST(Dialog, TextsRoundTripAndAnAbsentIdIsANoOp) {
    TestDialog d;
    ASSERT_TRUE(d.Create(false));
    d.SetWindowText(L"Firmware Version Details");
    EXPECT_EQ(d.GetWindowText(), L"Firmware Version Details");
    // The text mixes Japanese and ASCII characters, so the conversion to Qt's strings and back is
    // covered. The hidden label and the read-only edit are included: those styles limit the user,
    // not the program.
    for (int id : std::initializer_list<int>{ui::kIdOk, kCheck, kHiddenStatic, kEdit, kGroup}) {
        d.GetDlgItem(id).SetText(L"\u30d0\u30fc\u30b8\u30e7\u30f3 001.002.003");
        EXPECT_EQ(d.GetDlgItem(id).GetText(), L"\u30d0\u30fc\u30b8\u30e7\u30f3 001.002.003") << id;
    }
    d.GetDlgItem(999).SetText(L"x");
    d.GetDlgItem(999).Enable(true);
    EXPECT_EQ(d.GetDlgItem(999).GetText(), L"");
    EXPECT_FALSE(d.GetDlgItem(999).IsEnabled());
    // An absent id still gives an object that can be called; it answers with the error value, so
    // callers need no check first.
    EXPECT_EQ(d.GetCombo(999).GetCurSel(), ui::kCbErr);
    EXPECT_EQ(d.GetProgress(kCombo).GetPos(), 0) << "a progress call on a combo does nothing";
    d.DestroyWindow();
    EXPECT_EQ(d.GetDlgItem(kEdit).GetText(), L"") << "no window, no controls";
}

TEST(Dialog, ClicksRunTheHandlersAndACheckBoxTogglesFirst) {
    TestDialog d;
    ASSERT_TRUE(d.Create(false));
    // The first click records kChecked and the second kUnchecked. A handler that ran before the
    // toggle would record them the other way round.
    d.Click(kCheck);
    d.Click(kCheck);
    EXPECT_EQ(d.clicks, (std::vector<int>{ui::kChecked, ui::kUnchecked}));
    d.GetDlgItem(kCheck).SetCheck(ui::kChecked);
    EXPECT_EQ(d.GetDlgItem(kCheck).GetCheck(), ui::kChecked);
    EXPECT_EQ(d.clicks.size(), 2u) << "setting the check is no click";
    d.Click(kButton);
    d.Click(kDisabledButton);
    // kButton is clicked once while shown and once after this line hides it; only the first raises
    // presses.
    d.GetDlgItem(kButton).Show(false);
    d.Click(kButton);
    EXPECT_EQ(d.presses, 1) << "hidden and disabled controls cannot be clicked";
    d.DestroyWindow();
}

TEST(Dialog, ComboReportsOnlyTheUsersChoiceAndShowsNoSelectionAsBlank) {
    TestDialog d;
    ASSERT_TRUE(d.Create(false));
    ui::ComboBox box = d.GetCombo(kCombo);
    // AddString returns the index of the new entry, so the three calls give 0, 1 and 2.
    EXPECT_EQ(box.AddString(L"Default"), 0);
    EXPECT_EQ(box.AddString(L"FAT"), 1);
    EXPECT_EQ(box.AddString(L"FAT32"), 2);
    auto* widget = qobject_cast<QComboBox*>(WidgetAt(d, kCombo));
    ASSERT_NE(widget, nullptr);
    // Qt selects the first entry added to an empty combo box by itself. The layer has to undo
    // that, so the list stays blank until something is selected.
    EXPECT_EQ(widget->currentIndex(), -1);
    EXPECT_EQ(box.GetCurSel(), ui::kCbErr);
    EXPECT_EQ(box.SetCurSel(2), 2);
    EXPECT_EQ(widget->currentIndex(), 2);
    // Success is 0 here, while GetItemData returns the stored value.
    EXPECT_EQ(box.SetItemData(1, 0x0411), 0);
    EXPECT_EQ(box.GetItemData(1), 0x0411);
    // The result of GetCurSel can be passed straight on: with nothing selected, kCbErr goes in and
    // kCbErr comes out.
    EXPECT_EQ(box.GetItemData(ui::kCbErr), ui::kCbErr);
    // The return value is the number of entries left, not an index. The deleted entry was the
    // selected one, and the selection becomes empty where Qt would move to a neighbour.
    EXPECT_EQ(box.DeleteString(2), 2);
    EXPECT_EQ(box.GetCurSel(), ui::kCbErr);
    // SetCurSel and DeleteString both changed the selection above without running the handler.
    // Only ChooseEntry, which acts as the user, does.
    EXPECT_TRUE(d.selections.empty());
    d.ChooseEntry(kCombo, 1);
    EXPECT_EQ(d.selections, (std::vector<int>{1}));
    EXPECT_EQ(box.GetLBText(1), L"FAT");
    d.DestroyWindow();
}

TEST(Dialog, ProgressBarShowsTheModelAndAnEmptyRangeIsNoBusyBar) {
    TestDialog d;
    ASSERT_TRUE(d.Create(false));
    ui::ProgressCtrl bar = d.GetProgress(kBar);
    auto* widget = qobject_cast<QProgressBar*>(WidgetAt(d, kBar));
    ASSERT_NE(widget, nullptr);
    EXPECT_FALSE(widget->isTextVisible());
    // Both start at a value outside the default range, so GetRange has to write each of them.
    int low = -1;
    int high = -1;
    bar.GetRange(&low, &high);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 100);
    bar.SetRange(0, 12);
    (void)bar.SetStep(1);
    // Twelve steps take the position from 0 to 12. The thirteenth passes the upper limit and wraps
    // to the lower one, so the bar reads 0 again.
    for (int i = 0; i < 13; ++i) {
        (void)bar.StepIt();
    }
    EXPECT_EQ(bar.GetPos(), 0);
    // SetPos returns the position it replaces, here the 0 left by the wrap.
    EXPECT_EQ(bar.SetPos(5), 0);
    EXPECT_EQ(widget->value(), 5);
    EXPECT_EQ(widget->maximum(), 12);
    // Qt draws a bar whose minimum and maximum are both 0 as a busy animation, so the widget has
    // to be given a range that is not empty, with its value at the low end.
    bar.SetRange(0, 0);
    EXPECT_LT(widget->minimum(), widget->maximum()) << "min == max would animate as busy";
    EXPECT_EQ(widget->value(), widget->minimum());
    d.DestroyWindow();
}

TEST(Dialog, ModalRunEndsWithTheResultAndEscapeGoesThroughOnCancel) {
    TestDialog d;
    d.onInit = [&] {
        // Posting delays the work until the modal loop runs, so Escape reaches a dialog that is
        // up. Called directly from onInit it would end the dialog during initialisation, the case
        // tested last here.
        ui::Post([&] {
            d.GetDlgItem(kEdit).SetText(L"shown");
            d.PressEscape();
        });
    };
    EXPECT_EQ(d.DoModal(), ui::kIdCancel);
    EXPECT_EQ(d.cancels, 1);
    EXPECT_TRUE(d.destroyed);
    EXPECT_FALSE(d.HasWindow());

    TestDialog ok;
    ok.onInit = [&] { ui::Post([&] { ok.Click(ui::kIdOk); }); };
    EXPECT_EQ(ok.DoModal(), ui::kIdOk) << "OK without a handler ends the run with IDOK";

    TestDialog early;
    // The result given before the loop starts has to be kept and returned by DoModal.
    early.onInit = [&] { early.EndDialog(42); };
    EXPECT_EQ(early.DoModal(), 42) << "ending during initialisation never shows the window";
}

TEST(Dialog, TheCloseBoxIsACancelOnlyWhereThereIsASystemMenu) {
    TestDialog with;
    with.onInit = [&] { ui::Post([&] { with.PressCloseBox(); }); };
    EXPECT_EQ(with.DoModal(), ui::kIdCancel);

    TestDialog without(TestTemplate(false));
    // The close box must do nothing here, so EndDialog(7) is what lets DoModal return. The result
    // 7 together with no cancels shows that the press was ignored.
    without.onInit = [&] {
        ui::Post([&] {
            without.PressCloseBox();
            without.EndDialog(7);
        });
    };
    EXPECT_EQ(without.DoModal(), 7);
    EXPECT_EQ(without.cancels, 0);
}

TEST(Dialog, ModalChildIsModalOnItsParentOnly) {
    TestDialog parent;
    // The parent's window has to exist before the child runs, so that the child has a window to
    // belong to.
    ASSERT_TRUE(parent.Create(true));
    TestDialog child(TestTemplate(), &parent);
    // Both start at values the checks below reject, so finding no modal widget fails the test
    // without reading through a null pointer. EndDialog stands outside the if, so the run ends
    // either way.
    Qt::WindowModality modality = Qt::NonModal;
    bool parentHadChild = false;
    child.onInit = [&] {
        ui::Post([&] {
            QWidget* w = QApplication::activeModalWidget();
            if (w != nullptr) {
                modality = w->windowModality();
                parentHadChild = w->parentWidget() != nullptr;
            }
            child.EndDialog(ui::kIdOk);
        });
    };
    EXPECT_EQ(child.DoModal(), ui::kIdOk);
    // Window modality blocks the parent chain only; application modality would block every window
    // of the program.
    EXPECT_EQ(modality, Qt::WindowModal);
    EXPECT_TRUE(parentHadChild);
    parent.DestroyWindow();
}

TEST(Dialog, TimersTickByIdUntilKilled) {
    TestDialog d;
    ASSERT_TRUE(d.Create(false));
    // SetTimer returns the timer's id, so 0 means failure and cannot serve as an id.
    EXPECT_EQ(d.SetTimer(0, 1), 0u);
    EXPECT_EQ(d.SetTimer(5, 1), 5u);
    // Waiting for two ticks shows that the timer repeats and does not fire just once.
    ASSERT_TRUE(krtest::PumpUntil([&] { return d.ticks.size() >= 2; }));
    EXPECT_EQ(d.ticks[0], 5u);
    EXPECT_TRUE(d.KillTimer(5));
    EXPECT_FALSE(d.KillTimer(5));
    // The count is taken after the kill and before pumping, so a tick still waiting in the queue
    // would show up as a difference.
    const size_t seen = d.ticks.size();
    (void)ui::PumpMessages();
    EXPECT_EQ(d.ticks.size(), seen);
    d.DestroyWindow();
    EXPECT_EQ(d.SetTimer(5, 1), 0u) << "no window, no timer";
}

TEST(Dialog, SystemMenuItemsReachOnSysCommand) {
    TestDialog d;
    ASSERT_TRUE(d.Create(false));
    EXPECT_TRUE(d.HasSystemMenu());
    d.AppendSystemMenuSeparator();
    d.AppendSystemMenuItem(16, L"&About Firmware Download");
    // The item's id, 16, is what OnSysCommand receives.
    d.ChooseSystemMenuItem(16);
    EXPECT_EQ(d.commands, (std::vector<unsigned>{16}));
    d.DestroyWindow();

    TestDialog without(TestTemplate(false));
    ASSERT_TRUE(without.Create(false));
    EXPECT_FALSE(without.HasSystemMenu());
    // With no system menu there is nothing to choose, so the call has to leave commands empty.
    without.ChooseSystemMenuItem(16);
    EXPECT_TRUE(without.commands.empty());
    without.DestroyWindow();
}

TEST(Dialog, AHandlerMayDestroyItsOwnWindow) {
    TestDialog d;
    ASSERT_TRUE(d.Create(true));
    // Marking the dialog as the main window makes its destruction post the quit that is checked
    // below.
    d.SetMainWindow();
    // A quit left over from earlier would satisfy the checks below by itself, so it is cleared
    // first.
    ui::ClearQuit();
    d.onPress = [&] { d.DestroyWindow(); };
    // Through Qt's own click, whose button must outlive the handler that destroys it.
    auto* button = qobject_cast<QAbstractButton*>(WidgetAt(d, kButton));
    ASSERT_NE(button, nullptr);
    button->click();
    // DestroyWindow ends the window and not the C++ object, so the counters can still be read.
    EXPECT_EQ(d.presses, 1);
    EXPECT_FALSE(d.HasWindow());
    EXPECT_TRUE(d.destroyed);
    // PumpMessages returns 0 once a quit is posted. The second call shows that seeing the quit
    // does not use it up.
    EXPECT_EQ(ui::PumpMessages(), 0) << "the main window's end posts the quit";
    EXPECT_EQ(ui::PumpMessages(), 0) << "and the quit stays posted";
    // The quit stays posted until cleared and would otherwise reach the tests that follow.
    ui::ClearQuit();
}

TEST(Dialog, RendersItselfToAPicture) {
    TestDialog d;
    ASSERT_TRUE(d.Create(true));
    d.GetDlgItem(kIcon).SetIcon(ui::StockIcon::Question);
    // The template asks for 20 by 20 dialog units; once an icon is set, its 32 pixels replace that
    // width.
    EXPECT_EQ(d.GetDlgItem(kIcon).GetRect().Width(), 32) << "an icon static takes the icon's size";
    const krtest::TempDir folder;
    const auto path = folder.Path() / "render.png";
    EXPECT_TRUE(d.RenderToPng(path.string()));
    // A lower bound only, to rule out an empty or truncated file; the exact size depends on how
    // the picture is drawn and compressed.
    EXPECT_GT(std::filesystem::file_size(path), 100u);
    std::filesystem::remove(path);
    // A folder that does not exist is reported by the return value, not by an exception.
    EXPECT_FALSE(d.RenderToPng("/nonexistent-folder/x.png"));
    d.DestroyWindow();
    // The path is still usable at this point, so the missing window is what makes this call fail.
    EXPECT_FALSE(d.RenderToPng(path.string()));
}

}  // namespace

namespace {

// The first control a person can act on takes the focus at start, never a read-only field or a
// control that is disabled or hidden; the layer's dialogs keep their size and carry the
// program's icon.
TEST(DialogWindow, TheFocusStartsOnTheFirstControlThatCanBeUsed) {
    using K = ui::ControlKind;
    // The order of the controls is the order in which focus is looked for, and focused holds the
    // id expected to receive it.
    struct Case {
        const char* name;
        std::vector<ui::ControlTemplate> controls;
        int focused;  // 0: none
    };
    const ui::ControlTemplate readOnly{10, K::Edit, {5, 5, 60, 12}, L"1.0", 0, ui::kStyleReadOnly};
    const ui::ControlTemplate label{11, K::Static, {5, 20, 60, 10}, L"Label", 0, 0};
    const ui::ControlTemplate button{12, K::PushButton, {5, 35, 50, 14}, L"&Go", 0, 0};
    const ui::ControlTemplate disabled{13, K::PushButton,     {5, 50, 50, 14}, L"No",
                                       0,  ui::kStyleDisabled};
    const ui::ControlTemplate hidden{14,        K::CheckBox, {5, 65, 50, 12},
                                     L"Hidden", 0,           ui::kStyleHidden};
    const ui::ControlTemplate check{15, K::CheckBox, {5, 80, 50, 12}, L"&Check", 0, 0};
    const ui::ControlTemplate edit{16, K::Edit, {5, 95, 60, 12}, L"", 0, 0};
    // In the second case, ids 10, 13 and 14 are read-only, disabled and hidden, so focus has to
    // pass all three and land on 15. In the third, the writable edit 16 wins over the button
    // because it comes first.
    for (const Case& c : {
             Case{"read-only field first", {readOnly, label, button}, 12},
             Case{"disabled and hidden skipped", {readOnly, disabled, hidden, check}, 15},
             Case{"writable field", {label, edit, button}, 16},
             Case{"nothing to act on", {readOnly, label}, 0},
         }) {
        SCOPED_TRACE(c.name);
        ui::Dialog d(krtest::TestTemplateOf(L"Focus", 120, 120, c.controls));
        ASSERT_TRUE(d.Create(true));
        // Any control leads to the window; the first is used because each case has one.
        QWidget* window = WidgetAt(d, c.controls.front().id)->window();
        QWidget* want = c.focused != 0 ? WidgetAt(d, c.focused) : nullptr;
        if (want != nullptr) {
            EXPECT_EQ(window->focusWidget(), want);
        } else {
            // Where focus goes with nothing to act on is left open: nowhere, the label or some
            // other widget will do. The read-only field is the only QLineEdit in this case, so the
            // last condition excludes just that.
            EXPECT_TRUE(window->focusWidget() == nullptr ||
                        window->focusWidget() == WidgetAt(d, label.id) ||
                        !qobject_cast<QLineEdit*>(window->focusWidget()))
                << "a read-only field took the focus";
        }
        d.DestroyWindow();
    }
}

TEST(DialogWindow, DialogsKeepTheirSizeAndShowTheProgramsIcon) {
    QImage image(16, 16, QImage::Format_ARGB32);
    // One flat colour, so any pixel of the icon identifies it, and PNG stores it without loss.
    image.fill(QColor(0x12, 0x34, 0x56));
    QByteArray png;
    QBuffer buffer(&png);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
    ASSERT_TRUE(image.save(&buffer, "PNG"));
    // The icon belongs to the whole application, so the old one is kept here and put back at the
    // end for the other tests.
    const QIcon before = QApplication::windowIcon();
    const std::vector<uint8_t> bytes(png.begin(), png.end());
    // Three bytes are no picture, so they have to be refused with false.
    EXPECT_FALSE(ui::SetProgramIcon(std::vector<uint8_t>{1, 2, 3}));
    ASSERT_TRUE(ui::SetProgramIcon(bytes));

    // The window's buttons depend on the system menu, so both forms are checked for the missing
    // minimise and maximise buttons.
    for (bool systemMenu : {false, true}) {
        ui::Dialog d(krtest::TestTemplateOf(
            L"Fixed", 100, 60, {{1, ui::ControlKind::PushButton, {5, 5, 50, 14}, L"OK", 0, 0}},
            systemMenu));
        ASSERT_TRUE(d.Create(true));
        QWidget* window = WidgetAt(d, 1)->window();
        EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint) << systemMenu;
        EXPECT_FALSE(window->windowFlags() & Qt::WindowMinimizeButtonHint) << systemMenu;
        // Equal minimum and maximum sizes are how Qt fixes a window's size.
        EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "no resizing";
        // The icon is asked for at the 16 by 16 size it was made in, and the pixel is taken from
        // the middle, so neither scaling nor edges can change the colour.
        EXPECT_EQ(window->windowIcon().pixmap(16, 16).toImage().pixelColor(8, 8),
                  QColor(0x12, 0x34, 0x56))
            << "the program's icon";
        d.DestroyWindow();
    }
    QApplication::setWindowIcon(before);
}

}  // namespace
