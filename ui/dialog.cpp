/*
 * Carries the operations on a dialog to the UI thread, where its window, controls and timers live
 * behind Impl. Most methods hand a lambda to Impl::Write or, when they need an answer, to
 * Impl::Read with a fallback value; DoModal and Create instead repeat themselves there through
 * Invoke. Both build the window, call OnInitDialog and only then show it. Handlers may end or
 * destroy the dialog at that point, so the window pointer is tested again after them. Click,
 * ChooseEntry and the Press methods feed user actions into the same dispatch functions from code.
 */
#include "ui/dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QIcon>
#include <QImage>

#include "ui/internal_dialog.h"
#include "ui/modal_runs.h"

namespace ui {

using internal::Control;
using internal::ToQ;

Dialog::Dialog(const DialogTemplate& dialogTemplate, Dialog* parent)
    : m_impl(std::make_unique<Impl>(this, dialogTemplate, parent)) {}

Dialog::~Dialog() {
    // The window goes with the object; the derived part is gone already, so only the layer's
    // own teardown runs.
    if (m_impl->window != nullptr) {
        // Widgets may be destroyed on the UI thread only. The lambda uses m_impl, so it has to
        // finish before this destructor returns.
        Invoke([this] { m_impl->Teardown(); });
    }
}

const DialogTemplate& Dialog::Template() const {
    return m_impl->tpl;
}

int Dialog::DoModal() {
    if (!HasApplication()) {
        return -1;
    }
    if (!IsUiThread()) {
        Dialog* parent = m_impl->parent;
        // Asked here so that a refusing parent is answered without a trip to the UI thread, and
        // again inside the lambda because the parent may start refusing while the call waits its
        // turn.
        if (parent != nullptr && parent->RefusesWorkerCalls()) {
            return -1;
        }
        int answer = -1;
        Invoke([&] {
            if (parent == nullptr || !parent->RefusesWorkerCalls()) {
                answer = DoModal();
            }
        });
        return answer;
    }
    Impl* d = m_impl.get();
    if (!d->Build()) {
        return -1;
    }
    d->modal = true;
    // When OnInitDialog returns false, the focus stays where the handler put it. The handler may
    // also have destroyed the window, hence the second test.
    if (OnInitDialog() && d->window != nullptr) {
        d->FocusFirstActable();
    }
    // EndDialog may already have been called in OnInitDialog. Entering exec then would wait for an
    // end that has already happened, so the loop is skipped and the stored result is returned.
    if (!d->ended && d->window != nullptr) {
        // With a parent window only that window and those above it are blocked; without one, every
        // window of the program is.
        d->window->setWindowModality(d->ParentWindow() != nullptr ? Qt::WindowModal
                                                                  : Qt::ApplicationModal);
        // Lives exactly as long as this block, so it spans the nested event loop and is gone
        // before Teardown.
        const internal::ModalRun run(nullptr, this);
        d->window->exec();
    }
    // The answer comes from Impl and not from exec, so an end during OnInitDialog and one during
    // the loop are reported the same way.
    const int answer = d->result;
    d->Teardown();
    return answer;
}

bool Dialog::Create(bool show) {
    if (!HasApplication()) {
        return false;
    }
    if (!IsUiThread()) {
        bool answer = false;
        Invoke([&] { answer = Create(show); });
        return answer;
    }
    Impl* d = m_impl.get();
    if (!d->Build()) {
        return false;
    }
    d->modal = false;
    if (OnInitDialog() && d->window != nullptr) {
        d->FocusFirstActable();
    }
    if (show && d->window != nullptr) {
        d->window->show();
    }
    // OnInitDialog may have destroyed the window, so true means that a window still exists, not
    // merely that one was built.
    return d->window != nullptr;
}

void Dialog::EndDialog(int result) {
    Impl* d = m_impl.get();
    d->Write([d, result] {
        // Result and flag are stored even without a window. For a modal dialog, done makes exec
        // return and DoModal tears the window down; a modeless one is only hidden and keeps its
        // window until DestroyWindow or the destructor.
        d->result = result;
        d->ended = true;
        if (d->window == nullptr) {
            return;
        }
        if (d->modal) {
            d->window->done(result);
        } else {
            d->window->hide();
        }
    });
}

void Dialog::DestroyWindow() {
    Impl* d = m_impl.get();
    d->Write([d] { d->Teardown(); });
}

bool Dialog::HasWindow() const {
    Impl* d = m_impl.get();
    return d->Read<bool>(false, [d] { return d->window != nullptr; });
}

void Dialog::ShowWindow(bool show) {
    Impl* d = m_impl.get();
    d->Write([d, show] {
        if (d->window != nullptr) {
            d->window->setVisible(show);
        }
    });
}

bool Dialog::IsWindowVisible() const {
    Impl* d = m_impl.get();
    return d->Read<bool>(false, [d] { return d->window != nullptr && d->window->isVisible(); });
}

void Dialog::SetMainWindow() {
    Impl* d = m_impl.get();
    d->Write([d] { d->mainWindow = true; });
}

void Dialog::RefuseWorkerCalls() {
    // Set directly instead of through Write, so it takes effect without waiting for the UI thread.
    m_impl->refused = true;
}

bool Dialog::RefusesWorkerCalls() const {
    return m_impl->WorkerCallsBlocked();
}

void Dialog::SetWindowText(const std::wstring& text) {
    Impl* d = m_impl.get();
    d->Write([d, text] {
        // Kept apart from the window so that the caption can be set and read while there is none;
        // RenderToPng draws it from here too.
        d->caption = text;
        if (d->window != nullptr) {
            d->window->setWindowTitle(ToQ(text));
        }
    });
}

std::wstring Dialog::GetWindowText() const {
    Impl* d = m_impl.get();
    return d->Read<std::wstring>({}, [d] { return d->caption; });
}

Rect Dialog::GetClientRect() const {
    Impl* d = m_impl.get();
    return d->Read<Rect>({}, [d] {
        return d->window != nullptr ? Rect{0, 0, d->window->width(), d->window->height()} : Rect{};
    });
}

void Dialog::SetClientSize(Size size) {
    Impl* d = m_impl.get();
    d->Write([d, size] {
        if (d->window != nullptr) {
            // A fixed size also stops the user from resizing the window.
            d->window->setFixedSize(size.cx, size.cy);
        }
    });
}

Rect Dialog::GetWindowRect() const {
    Impl* d = m_impl.get();
    return d->Read<Rect>({}, [d] {
        if (d->window == nullptr) {
            return Rect{};
        }
        // Point (0, 0) of a widget lies inside the window frame, so this rectangle is the client
        // area in screen coordinates, without title bar or borders.
        const QPoint origin = d->window->mapToGlobal(QPoint(0, 0));
        return Rect::FromSize(origin.x(), origin.y(), d->window->width(), d->window->height());
    });
}

void Dialog::SetFocus() {
    Impl* d = m_impl.get();
    d->Write([d] {
        if (d->window != nullptr) {
            d->window->activateWindow();
            d->window->setFocus(Qt::OtherFocusReason);
        }
    });
}

// Data that Qt cannot decode gives false and leaves the present icon in place. The lambda holds
// its own pixmap, so image need not outlive the call.
bool Dialog::SetWindowIcon(std::span<const uint8_t> image) {
    QPixmap pixmap;
    if (!HasApplication() || !pixmap.loadFromData(image.data(), static_cast<uint>(image.size()))) {
        return false;
    }
    Impl* d = m_impl.get();
    d->Write([d, pixmap] {
        d->icon = pixmap;
        if (d->window != nullptr) {
            d->window->setWindowIcon(QIcon(pixmap));
        }
    });
    return true;
}

uintptr_t Dialog::SetTimer(uintptr_t id, unsigned periodMs) {
    Impl* d = m_impl.get();
    return d->Read<uintptr_t>(0, [this, d, id, periodMs]() -> uintptr_t {
        // Id 0 is turned down because 0 is the answer for failure.
        if (d->window == nullptr || id == 0) {
            return 0;
        }
        d->SetTimerFor(d->timers, id, periodMs, [this, id] { OnTimer(id); });
        return id;
    });
}

bool Dialog::KillTimer(uintptr_t id) {
    Impl* d = m_impl.get();
    // The number of erased entries tells whether such a timer existed.
    return d->Read<bool>(false, [d, id] { return d->timers.erase(id) > 0; });
}

bool Dialog::HasSystemMenu() const {
    return m_impl->tpl.systemMenu;
}

void Dialog::AppendSystemMenuSeparator() {
    Impl* d = m_impl.get();
    d->Write([d] {
        if (d->tpl.systemMenu) {
            // Id 0 with an empty text marks a separator, which is why AppendSystemMenuItem ignores
            // items with id 0.
            d->sysMenu.emplace_back(0u, std::wstring());
        }
    });
}

void Dialog::AppendSystemMenuItem(unsigned id, const std::wstring& text) {
    Impl* d = m_impl.get();
    d->Write([d, id, text] {
        if (d->tpl.systemMenu && id != 0) {
            d->sysMenu.emplace_back(id, text);
        }
    });
}

BaseUnits Dialog::GetBaseUnits() {
    m_impl->EnsureFont();
    return m_impl->units;
}

const TextMetrics& Dialog::Metrics() {
    m_impl->EnsureFont();
    return m_impl->metrics;
}

void Dialog::Click(int id) {
    Impl* d = m_impl.get();
    d->Write([d, id] {
        Control* c = d->Find(id);
        if (c == nullptr || !c->enabled || !c->visible) {
            return;  // nobody can click what is disabled or hidden
        }
        if (c->kind == ControlKind::CheckBox) {
            auto* box = static_cast<QCheckBox*>(c->widget);
            // The box is toggled before the command is dispatched, so a handler reads the new
            // state. Qt's setChecked does not emit clicked, so the command is sent explicitly
            // below.
            box->setChecked(!box->isChecked());
        }
        if (c->kind == ControlKind::PushButton || c->kind == ControlKind::CheckBox) {
            d->DispatchCommand(id);
        }
    });
}

void Dialog::ChooseEntry(int comboId, int index) {
    Impl* d = m_impl.get();
    d->Write([d, comboId, index] {
        Control* c = d->Find(comboId);
        if (c == nullptr || c->kind != ControlKind::DropDownList || !c->enabled || !c->visible ||
            index < 0 || index >= c->combo.GetCount()) {
            return;
        }
        (void)c->combo.SetCurSel(index);  // in range: checked above
        // SetCurSel changed the model only; the widget is brought in line before the handler runs.
        // Choosing the entry that is already selected calls the handler as well.
        d->SyncCombo(*c);
        d->DispatchSelChange(comboId);
    });
}

void Dialog::PressEscape() {
    Impl* d = m_impl.get();
    d->Write([d] {
        if (d->window != nullptr) {
            // Escape is sent as the cancel command without looking up a control, unlike Click,
            // which first checks that its control is enabled and visible.
            d->DispatchCommand(kIdCancel);
        }
    });
}

void Dialog::PressCloseBox() {
    Impl* d = m_impl.get();
    d->Write([d] {
        if (d->window != nullptr) {
            d->OnWindowClose();
        }
    });
}

void Dialog::ChooseSystemMenuItem(unsigned id) {
    Impl* d = m_impl.get();
    d->Write([this, d, id] {
        if (d->window != nullptr && d->tpl.systemMenu) {
            // The id is not compared with the appended items, so OnSysCommand must cope with ids
            // it does not know.
            OnSysCommand(id);
        }
    });
}

bool Dialog::RenderToPng(const std::string& path) {
    Impl* d = m_impl.get();
    // Capturing path by reference relies on Read returning only after the lambda has run.
    return d->Read<bool>(false, [d, &path] {
        if (d->window == nullptr) {
            return false;
        }
        const QPixmap body = d->window->grab();
        // Offscreen windows have no frame: draw a plain caption bar so that the caption's text
        // is seen as well.
        QFont captionFont = d->font;
        captionFont.setWeight(QFont::Bold);
        const QFontMetrics fm(captionFont);
        // With a font height of 16 the bar is 26: row 0 is border, rows 1 to 25 are caption and
        // the body starts at row 26. A body of 400 by 300 gives an image of 402 by 327, with one
        // dark pixel left, right and below.
        const int bar = fm.height() + 10;
        QImage image(body.width() + 2, body.height() + bar + 1, QImage::Format_RGB32);
        image.fill(QColor(0x40, 0x40, 0x40));
        QPainter p(&image);
        p.fillRect(QRect(1, 1, body.width(), bar - 1), QColor(0x2B, 0x57, 0x9A));
        p.setFont(captionFont);
        p.setPen(Qt::white);
        // Leaves room on both sides of the caption; a text wider than this is cut with an
        // ellipsis.
        const QRect textRect(8, 1, body.width() - 12, bar - 1);
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                   fm.elidedText(ToQ(d->caption), Qt::ElideRight, textRect.width()));
        p.drawPixmap(1, bar, body);
        // The painter has to let go of the image before it is saved.
        p.end();
        return image.save(QString::fromStdString(path), "PNG");
    });
}

void Dialog::OnClicked(int id, std::function<void()> handler) {
    // One handler per control: a second registration for the same id replaces the first. The map
    // is written on the calling thread, so register before other threads or the window can use it.
    m_impl->clickHandlers[id] = std::move(handler);
}

void Dialog::OnSelChange(int id, std::function<void()> handler) {
    m_impl->selHandlers[id] = std::move(handler);
}

bool SetProgramIcon(std::span<const uint8_t> image) {
    QPixmap pixmap;
    if (!HasApplication() || !pixmap.loadFromData(image.data(), static_cast<uint>(image.size()))) {
        return false;
    }
    // Sets the default for the program's windows; one given its own icon by SetWindowIcon keeps
    // that.
    QApplication::setWindowIcon(QIcon(pixmap));
    return true;
}

}  // namespace ui
