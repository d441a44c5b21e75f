/*
 * Carries out the operations on one dialog control by turning its id into a Control record and
 * working on the Qt widget in it. An Item holds just the dialog pointer and the id; without a
 * dialog the calls do nothing or answer a fallback. Changes go through WriteItem and queries
 * mostly through ReadItem, with the widget touched inside the lambdas they run. Subclass instead
 * works on the record directly and so belongs on the UI thread. Text, enabled and visible state
 * are kept in the record beside the widget, so a setter must update both.
 */
#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QIcon>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QStyleOptionGroupBox>

#include "ui/internal_dialog.h"

// Item: a control of a dialog, by id.
namespace ui {
namespace {

using internal::Control;
using internal::FromQ;
using internal::FromQRect;
using internal::kIconSize;
using internal::ToQ;
using internal::ToQRect;

// The switch has no default label, so a compiler can warn when a new icon is left out; the return
// after it answers for a value outside the enum.
QStyle::StandardPixmap ToStandardPixmap(StockIcon icon) {
    switch (icon) {
        case StockIcon::Hand:
            return QStyle::SP_MessageBoxCritical;
        case StockIcon::Asterisk:
            return QStyle::SP_MessageBoxInformation;
        case StockIcon::Exclamation:
            return QStyle::SP_MessageBoxWarning;
        case StockIcon::Question:
            return QStyle::SP_MessageBoxQuestion;
    }
    return QStyle::SP_MessageBoxCritical;
}

void PutIcon(Control& c, const QPixmap& pixmap) {
    // The cast below holds for an icon static, whose widget is a QLabel; other kinds are left as
    // they are.
    if (c.kind != ControlKind::Icon) {
        return;
    }
    static_cast<QLabel*>(c.widget)->setPixmap(pixmap);
    // An icon static takes the size of its icon.
    c.widget->resize(kIconSize, kIconSize);
}

}  // namespace

bool Item::Exists() const {
    if (m_dialog == nullptr) {
        return false;
    }
    auto* d = m_dialog->m_impl.get();
    // Uses Read and its own Find instead of ReadItem, because whether the control is found is
    // itself the answer.
    return d->Read<bool>(false, [d, id = m_id] { return d->Find(id) != nullptr; });
}

void Item::SetText(const std::wstring& text) {
    if (m_dialog == nullptr) {
        return;
    }
    // The text is captured by value: a worker's call is posted and may run after the caller's
    // string is gone.
    m_dialog->m_impl->WriteItem(m_id, [text](Control& c) {
        // The record takes the text whatever the kind, so GetText gives it back even for a control
        // that draws none, such as an icon.
        c.text = text;
        const QString q = ToQ(text);
        switch (c.kind) {
            case ControlKind::PushButton:
            case ControlKind::CheckBox:
                static_cast<QAbstractButton*>(c.widget)->setText(q);
                break;
            case ControlKind::GroupBox:
                static_cast<QGroupBox*>(c.widget)->setTitle(q);
                break;
            case ControlKind::Static:
                static_cast<QLabel*>(c.widget)->setText(q);
                break;
            case ControlKind::Edit: {
                auto* e = static_cast<QLineEdit*>(c.widget);
                e->setText(q);
                e->setCursorPosition(0);  // show the start of a text longer than the box
                break;
            }
            default:
                break;
        }
    });
}

std::wstring Item::GetText() const {
    if (m_dialog == nullptr) {
        return {};
    }
    return m_dialog->m_impl->ReadItem<std::wstring>(m_id, {}, [](Control& c) {
        // The user can type into an edit box, so its widget has the current text while c.text may
        // be out of date.
        if (c.kind == ControlKind::Edit) {
            return FromQ(static_cast<QLineEdit*>(c.widget)->text());
        }
        return c.text;
    });
}

void Item::Enable(bool enable) {
    if (m_dialog == nullptr) {
        return;
    }
    m_dialog->m_impl->WriteItem(m_id, [enable](Control& c) {
        c.enabled = enable;
        c.widget->setEnabled(enable);
    });
}

bool Item::IsEnabled() const {
    if (m_dialog == nullptr) {
        return false;
    }
    // Answers from the record, because Qt's isEnabled() is false for an enabled control in a
    // disabled window.
    return m_dialog->m_impl->ReadItem<bool>(m_id, false, [](Control& c) { return c.enabled; });
}

void Item::Show(bool show) {
    if (m_dialog == nullptr) {
        return;
    }
    m_dialog->m_impl->WriteItem(m_id, [show](Control& c) {
        // Kept apart from the widget, whose isVisible() stays false while the dialog itself is
        // hidden. A control shown then appears together with the dialog.
        c.visible = show;
        c.widget->setVisible(show);
    });
}

bool Item::IsVisible() const {
    if (m_dialog == nullptr) {
        return false;
    }
    return m_dialog->m_impl->ReadItem<bool>(m_id, false, [](Control& c) { return c.visible; });
}

void Item::SetCheck(int state) {
    if (m_dialog == nullptr) {
        return;
    }
    m_dialog->m_impl->WriteItem(m_id, [state](Control& c) {
        if (c.kind == ControlKind::CheckBox) {
            // Just kChecked sets the mark; another value clears it. Qt sends no clicked signal for
            // setChecked, as it would for the user's click.
            static_cast<QCheckBox*>(c.widget)->setChecked(state == kChecked);
        }
    });
}

int Item::GetCheck() const {
    if (m_dialog == nullptr) {
        return kUnchecked;
    }
    return m_dialog->m_impl->ReadItem<int>(m_id, kUnchecked, [](Control& c) {
        return c.kind == ControlKind::CheckBox && static_cast<QCheckBox*>(c.widget)->isChecked()
                   ? kChecked
                   : kUnchecked;
    });
}

Rect Item::GetRect() const {
    if (m_dialog == nullptr) {
        return {};
    }
    // geometry() is relative to the parent widget, not to the screen.
    return m_dialog->m_impl->ReadItem<Rect>(
        m_id, {}, [](Control& c) { return FromQRect(c.widget->geometry()); });
}

namespace {

// Where a control draws its text, in the control's own coordinates, as its style places it.
QRect TextRectOf(const Control& c) {
    QWidget* w = c.widget;
    QStyle* style = w->style();
    switch (c.kind) {
        case ControlKind::PushButton:
        case ControlKind::CheckBox: {
            QStyleOptionButton option;
            // initFrom copies the widget's state, rectangle and font metrics but not its text,
            // which has to be filled in by hand.
            option.initFrom(w);
            option.text = static_cast<QAbstractButton*>(w)->text();
            return style->subElementRect(c.kind == ControlKind::PushButton
                                             ? QStyle::SE_PushButtonContents
                                             : QStyle::SE_CheckBoxContents,
                                         &option, w);
        }
        case ControlKind::GroupBox: {
            // The title starts where the style puts it and may run to the same distance short
            // of the frame's other end.
            QStyleOptionGroupBox option;
            option.initFrom(w);
            option.text = static_cast<QGroupBox*>(w)->title();
            option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
            const QRect frame =
                style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame, w);
            const QRect label =
                style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, w);
            // With the frame starting at 0 and 200 pixels wide and the label at 8, indent is 8 and
            // the title has 200 - 16 = 184 pixels, ending 8 short of the right end.
            const int indent = label.left() - frame.left();
            return QRect(label.left(), label.top(), frame.width() - 2 * indent, label.height());
        }
        case ControlKind::Edit: {
            QStyleOptionFrame option;
            option.initFrom(w);
            // initFrom does not set the line width. Left at zero, the frame would not be taken off
            // the contents rectangle.
            option.lineWidth = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, w);
            const QMargins margins = static_cast<QLineEdit*>(w)->textMargins();
            // A line edit keeps two pixels of its own on either side of the text.
            constexpr int kLineEditMargin = 2;
            // Contents 100 pixels wide without text margins leave 96 for the text, starting 2
            // pixels in.
            return style->subElementRect(QStyle::SE_LineEditContents, &option, w)
                .marginsRemoved(margins)
                .adjusted(kLineEditMargin, 0, -kLineEditMargin, 0);
        }
        default:
            return w->contentsRect();
    }
}

}  // namespace

Rect Item::GetTextRect() const {
    if (m_dialog == nullptr) {
        return {};
    }
    // TextRectOf works in the control's own coordinates; adding the widget's position makes the
    // result comparable with GetRect. Text at (4, 2) in a control at (10, 20) is answered as (14,
    // 22).
    return m_dialog->m_impl->ReadItem<Rect>(
        m_id, {}, [](Control& c) { return FromQRect(TextRectOf(c).translated(c.widget->pos())); });
}

void Item::Move(const Rect& rect) {
    if (m_dialog == nullptr) {
        return;
    }
    m_dialog->m_impl->WriteItem(m_id, [rect](Control& c) { c.widget->setGeometry(ToQRect(rect)); });
}

void Item::SetFocus() {
    if (m_dialog == nullptr) {
        return;
    }
    // A line edit selects its whole text when focus arrives by Tab; with this reason its selection
    // stays as it was.
    m_dialog->m_impl->WriteItem(m_id, [](Control& c) { c.widget->setFocus(Qt::OtherFocusReason); });
}

void Item::SetFont(int pixelHeight, int weight) {
    if (m_dialog == nullptr) {
        return;
    }
    auto* d = m_dialog->m_impl.get();
    d->WriteItem(m_id, [d, pixelHeight, weight](Control& c) {
        // Starts from a copy of the dialog's font, so the family carries over and a second call
        // does not build on the first.
        QFont f = d->font;
        // Qt wants a positive pixel size, so the sign is dropped: -13 and 13 both give 13 pixels.
        f.setPixelSize(pixelHeight > 0 ? pixelHeight : -pixelHeight);
        f.setWeight(static_cast<QFont::Weight>(weight));
        c.widget->setFont(f);
    });
}

void Item::SetIcon(StockIcon icon) {
    if (m_dialog == nullptr) {
        return;
    }
    m_dialog->m_impl->WriteItem(m_id, [icon](Control& c) {
        // The style is asked inside the lambda, as it is reached through the widget.
        const QIcon qicon = c.widget->style()->standardIcon(ToStandardPixmap(icon));
        PutIcon(c, qicon.pixmap(kIconSize, kIconSize));
    });
}

bool Item::SetIconImage(std::span<const uint8_t> image) {
    QPixmap pixmap;
    if (m_dialog == nullptr || !HasApplication() ||
        !pixmap.loadFromData(image.data(), static_cast<uint>(image.size()))) {
        return false;
    }
    // The longer side is fitted and the proportions kept: at an icon size of 32, a 64 x 16 image
    // becomes 32 x 8. PutIcon still makes the control square.
    pixmap = pixmap.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    m_dialog->m_impl->WriteItem(m_id, [pixmap](Control& c) { PutIcon(c, pixmap); });
    return true;
}

ControlWindow* Item::Subclass(ControlHook* hook) {
    if (m_dialog == nullptr) {
        return nullptr;
    }
    Dialog::Impl* d = m_dialog->m_impl.get();
    Control* c = d->Find(m_id);
    if (c == nullptr) {
        return nullptr;
    }
    // Replacing one hook with another keeps the hook window and the timers; just detaching clears
    // them.
    c->hook = hook;
    if (hook == nullptr) {
        // Detaching drops the timers and the hook window, so a ControlWindow pointer answered
        // earlier must not be used afterwards. The update lets the control be drawn again without
        // the hook.
        c->timers.clear();
        c->hookWindow.reset();
        c->widget->update();
        return nullptr;
    }
    // An existing hook window is reused, so a pointer from an earlier call stays good when the
    // hook is replaced.
    if (!c->hookWindow) {
        c->hookWindow = std::make_unique<internal::HookWindow>(d, m_id);
    }
    c->widget->update();
    return c->hookWindow.get();
}

void Item::Invalidate() {
    if (m_dialog == nullptr) {
        return;
    }
    // update() queues a repaint for the event loop instead of painting at once, and Qt merges
    // several requests into one.
    m_dialog->m_impl->WriteItem(m_id, [](Control& c) { c.widget->update(); });
}

}  // namespace ui
