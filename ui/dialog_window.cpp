/*
 * Turns a dialog's template into a live Qt window and takes it apart again. Build makes the window
 * and one widget per template control, and the widgets' signals come back through DispatchCommand
 * and DispatchSelChange. Each such signal runs inside a HandlingScope, which raises a shared depth
 * count. Teardown cuts the links from the window and its widgets back to the dialog, then queues
 * the window, and FlushDeletes frees the queue only at depth zero unless forced. The hook window
 * functions give a subclassed control timers and repainting by looking the control up by id at
 * each call.
 */
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QIcon>
#include <QLineEdit>
#include <QPushButton>

#include "ui/internal_dialog.h"

// The window of a Dialog: built from its template, torn down, and the deletions held back while
// an event is being handled.
namespace ui {
namespace {

// A count and not a flag, because handling nests: a timer tick inside a menu opened by a right
// click takes it from 1 to 2 and back to 1, and the outer handler is still protected.
int g_handlingDepth = 0;
std::vector<QWidget*> g_pendingDeletes;

}  // namespace

namespace internal {

HandlingScope::HandlingScope() {
    ++g_handlingDepth;
}
HandlingScope::~HandlingScope() {
    --g_handlingDepth;
}

void DeleteWindowLater(QWidget* window) {
    g_pendingDeletes.push_back(window);
    // The deletion runs from the event loop, after the handler that asked for it.
    Post([] {});
}

void FlushDeletes(bool force) {
    // Inside a handler the queue is left as it is, so a later call has to free it.
    if (g_handlingDepth > 0 && !force) {
        return;
    }
    std::vector<QWidget*> windows;
    // The queue is emptied before the first delete, so a destructor that queues another window
    // adds to a fresh list and not to the one being walked.
    windows.swap(g_pendingDeletes);
    for (QWidget* w : windows) {
        delete w;
    }
}

}  // namespace internal

namespace internal {

// Returns the id on success and 0 when the control is gone or the id is 0. Using an id that is
// already running restarts that timer with the new period.
uintptr_t HookWindow::SetTimer(uintptr_t id, unsigned periodMs) {
    Control* c = m_dialog->Find(m_id);
    if (c == nullptr || id == 0) {
        return 0;
    }
    // The tick captures the dialog and the control's id, not the Control pointer, so the control
    // is looked up afresh each time the timer fires.
    Dialog::Impl* dialog = m_dialog;
    const int control = m_id;
    m_dialog->SetTimerFor(c->timers, id, periodMs,
                          [dialog, control, id] { dialog->ControlTick(control, id); });
    return id;
}

// Erasing the map entry destroys the QTimer, which stops it. The result is false when no timer had
// that id.
bool HookWindow::KillTimer(uintptr_t id) {
    Control* c = m_dialog->Find(m_id);
    return c != nullptr && c->timers.erase(id) > 0;
}

void HookWindow::Invalidate() {
    if (Control* c = m_dialog->Find(m_id)) {
        c->widget->update();
    }
}

}  // namespace internal

using internal::FromQ;
using internal::ToQ;
using internal::ToQRect;

// Returns false without touching anything when there is no application or a window already exists.
// A dialog can be built again after Teardown, so the per-run state (ended, result, closing) is
// reset here.
bool Dialog::Impl::Build() {
    if (!HasApplication() || window != nullptr) {
        return false;
    }
    fontReady = false;  // the language may have changed since the last window
    // Must come before the sizes below: it computes the units that turn template units into
    // pixels.
    EnsureFont();
    // The dialogs keep the size of their template: no maximize or minimize button, and a frame
    // that offers no resizing.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::MSWindowsFixedSizeDialogHint;
    if (tpl.systemMenu) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    }
    window = new internal::KrWindow(this, ParentWindow(), flags);
    window->setFont(font);
    window->setFixedSize(units.ToPixelsX(tpl.cx), units.ToPixelsY(tpl.cy));
    window->setWindowTitle(ToQ(caption));
    if (!icon.isNull()) {
        window->setWindowIcon(QIcon(icon));
    }
    ended = false;
    result = 0;
    // Teardown leaves this set, so calls from worker threads are turned away until a new window
    // gets here.
    closing = false;
    for (const auto& ct : tpl.controls) {
        BuildControl(ct);
    }
    // Group boxes only frame the controls inside them.
    for (auto& [id, c] : controls) {
        if (c.kind == ControlKind::GroupBox) {
            c.widget->lower();
        }
    }
    return true;
}

// Fills the control's record from the template first, then makes the widget for its kind. The
// switch only sets what differs by kind; geometry, enabled and visible state are applied to the
// widget at the end.
void Dialog::Impl::BuildControl(const ControlTemplate& ct) {
    internal::Control& c = controls[ct.id];
    c = internal::Control{};
    c.id = ct.id;
    c.kind = ct.kind;
    c.style = ct.style;
    c.text = ct.text;
    c.enabled = (ct.style & kStyleDisabled) == 0;
    c.visible = (ct.style & kStyleHidden) == 0;
    const QString text = ToQ(ct.text);
    QRect geometry = ToQRect(units.Map(ct.rect));
    const int id = ct.id;
    Qt::Alignment horizontal = Qt::AlignLeft;
    // Centre wins when both the centre and right bits are set.
    if ((ct.style & kStyleCentre) != 0) {
        horizontal = Qt::AlignHCenter;
    } else if ((ct.style & kStyleRight) != 0) {
        horizontal = Qt::AlignRight;
    }
    switch (ct.kind) {
        case ControlKind::PushButton: {
            auto* b = new QPushButton(text, window);
            b->setDefault((ct.style & kStyleDefaultButton) != 0);
            // The slot keeps the id and looks handlers up at click time, so a handler registered
            // after the build still runs. The scope keeps the button alive until the click is
            // finished, even if the handler tears the window down.
            QObject::connect(b, &QPushButton::clicked, [this, id] {
                internal::HandlingScope scope;
                DispatchCommand(id);
            });
            c.widget = b;
            break;
        }
        case ControlKind::CheckBox: {
            auto* b = new QCheckBox(text, window);
            QObject::connect(b, &QCheckBox::clicked, [this, id] {
                internal::HandlingScope scope;
                DispatchCommand(id);
            });
            c.widget = b;
            break;
        }
        case ControlKind::GroupBox:
            c.widget = new QGroupBox(text, window);
            break;
        case ControlKind::Static:
        case ControlKind::Icon: {
            auto* l = new internal::KrLabel(window);
            // The label reads its hook through this pointer when painting. Map entries do not move
            // when others are added, so the address holds until Teardown clears the map.
            l->control = &c;
            l->setTextFormat(Qt::PlainText);
            l->setWordWrap(true);
            l->setContentsMargins(0, 0, 0, 0);
            l->setMargin(0);
            l->setIndent(0);
            l->setAlignment(horizontal | Qt::AlignTop);
            if (ct.kind == ControlKind::Static) {
                l->setText(text);
            }
            c.widget = l;
            break;
        }
        case ControlKind::Frame: {
            auto* f = new QFrame(window);
            // A frame at most 2 pixels high is drawn as a separator line, a taller one as a box.
            f->setFrameShape(geometry.height() <= 2 ? QFrame::HLine : QFrame::Box);
            f->setFrameShadow(QFrame::Sunken);
            c.widget = f;
            break;
        }
        case ControlKind::Edit: {
            auto* e = new QLineEdit(text, window);
            e->setReadOnly((ct.style & kStyleReadOnly) != 0);
            e->setAlignment(horizontal | Qt::AlignVCenter);
            if (e->isReadOnly()) {
                // A read-only edit shows the dialog's face colour behind its text.
                QPalette pal = e->palette();
                pal.setColor(QPalette::Base, pal.color(QPalette::Window));
                e->setPalette(pal);
            }
            // Shows the start of a text too long for the field, since setting the text leaves the
            // cursor at its end.
            e->setCursorPosition(0);
            c.widget = e;
            break;
        }
        case ControlKind::DropDownList: {
            auto* box = new QComboBox(window);
            box->setEditable(false);
            // Qt emits activated only for a choice made by the user, so changes made by code do
            // not reach the handler. The model is updated first so that the handler reads the new
            // selection.
            QObject::connect(box, &QComboBox::activated, [this, id](int index) {
                internal::HandlingScope scope;
                if (internal::Control* cc = Find(id)) {
                    (void)cc->combo.SetCurSel(index);  // an entry Qt shows: in range
                }
                DispatchSelChange(id);
            });
            // The template's height includes the dropped list; the closed box is one line.
            const int closed = QFontMetrics(font).height() + 10;
            // With a font 15 pixels high the limit is 25: a template height of 100 becomes 25,
            // while one of 20 stays 20.
            geometry.setHeight(std::min(geometry.height(), closed));
            c.widget = box;
            SyncCombo(c);
            break;
        }
        case ControlKind::Progress: {
            auto* bar = new QProgressBar(window);
            bar->setTextVisible(false);
            c.widget = bar;
            SyncProgress(c);
            break;
        }
    }
    c.widget->setGeometry(geometry);
    c.widget->setEnabled(c.enabled);
    c.widget->setVisible(c.visible);
}

void Dialog::Impl::FocusFirstActable() {
    for (const auto& ct : tpl.controls) {
        internal::Control* c = Find(ct.id);
        // Tests isHidden and not isVisible, because a child of a window that is not yet shown
        // counts as not visible even when it will appear with it.
        if (c == nullptr || !c->widget->isEnabled() || c->widget->isHidden()) {
            continue;
        }
        const bool actable =
            c->kind == ControlKind::PushButton || c->kind == ControlKind::CheckBox ||
            c->kind == ControlKind::DropDownList ||
            (c->kind == ControlKind::Edit && !static_cast<QLineEdit*>(c->widget)->isReadOnly());
        if (actable) {
            c->widget->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

// Does nothing without a window, so a second call is harmless. The order matters: the dialog and
// the hooks are told while their controls still exist, and only then are the records dropped.
void Dialog::Impl::Teardown() {
    if (window == nullptr) {
        return;
    }
    // Set first, so that worker calls already queued are skipped when they come up during the
    // steps below.
    closing = true;
    if (modal) {
        window->done(result);  // a modal run destroyed from a handler ends with it
    }
    self->OnDestroy();
    for (auto& [id, c] : controls) {
        if (c.hook != nullptr) {
            // The hook hears of the end before its timers and its control window go, so it can
            // still use them here. The hook object itself is only let go, not deleted.
            c.hook->OnDestroy();
        }
        c.timers.clear();
        c.hookWindow.reset();
        c.hook = nullptr;
        if (auto* label = dynamic_cast<internal::KrLabel*>(c.widget)) {
            // The window may outlive the records when its deletion is held back, and a late
            // repaint must not read a freed Control.
            label->control = nullptr;
        }
        // The slots capture this dialog, which may be gone before the widget is.
        QObject::disconnect(c.widget, nullptr, nullptr, nullptr);
    }
    timers.clear();
    controls.clear();
    // From here on Escape, the close box and a right click find no sink and do nothing.
    window->Detach();
    window->hide();
    internal::DeleteWindowLater(window);
    window = nullptr;
    // Deletes the window at once when no handler is running; otherwise it stays queued, hidden.
    internal::FlushDeletes(false);
    if (mainWindow) {
        PostQuit();
    }
}

namespace internal {

QWidget* WindowOf(Dialog* dialog) {
    return dialog != nullptr ? DialogAccess::Of(dialog)->window : nullptr;
}

bool RefusesWorkers(Dialog* dialog) {
    return dialog != nullptr && DialogAccess::Of(dialog)->WorkerCallsBlocked();
}

}  // namespace internal

}  // namespace ui
