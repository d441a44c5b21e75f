// The bodies of what a Dialog keeps behind its handles (ui/internal_dialog.h).
#include "ui/internal_dialog.h"

namespace ui::internal {

QColor ToQColor(Color c) {
    return QColor(RedOf(c), GreenOf(c), BlueOf(c));
}

QRect ToQRect(const Rect& r) {
    return QRect(r.left, r.top, r.Width(), r.Height());
}

Rect FromQRect(const QRect& r) {
    return Rect::FromSize(r.x(), r.y(), r.width(), r.height());
}

// The base class is not called, so Escape does not close the window by itself: it becomes a Cancel
// command and the dialog's handler decides.
void KrWindow::reject() {
    if (m_sink != nullptr) {
        internal::HandlingScope scope;
        m_sink->OnWindowCommand(kIdCancel);
    }
}

void KrWindow::accept() {
    if (m_sink != nullptr) {
        internal::HandlingScope scope;
        m_sink->OnWindowCommand(kIdOk);
    }
}

// The event is refused in every case, even after Detach, so Qt never closes the window on its own.
void KrWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (m_sink != nullptr) {
        internal::HandlingScope scope;
        m_sink->OnWindowClose();
    }
}

void KrWindow::contextMenuEvent(QContextMenuEvent* event) {
    if (m_sink != nullptr) {
        internal::HandlingScope scope;
        m_sink->OnWindowContextMenu(event->globalPos());
    }
}

// Rounds up: an average width of 6.3 gives 50.4, so a stop every 51 pixels.
int TabStop(const QFontMetricsF& metrics) {
    return static_cast<int>(std::ceil(8.0 * metrics.averageCharWidth()));
}

void KrLabel::paintEvent(QPaintEvent* event) {
    // A label with a picture is left to Qt; the code below only draws text.
    if (!pixmap().isNull()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    QPalette pal = palette();
    Color text = 0;
    Color back = 0;
    // When the hook declines, the background stays as Qt drew it and the palette's own text colour
    // is used.
    if (control != nullptr && control->hook != nullptr && control->hook->CtlColor(&text, &back)) {
        painter.fillRect(rect(), ToQColor(back));
        // Without a colour group this sets all groups, so a disabled static keeps the hook's
        // colour too.
        pal.setColor(QPalette::WindowText, ToQColor(text));
    }
    QTextOption option(alignment());
    option.setWrapMode(wordWrap() ? QTextOption::WordWrap : QTextOption::NoWrap);
    option.setTabStopDistance(TabStop(QFontMetricsF(font())));
    painter.setPen(
        pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.setFont(font());
    painter.drawText(QRectF(contentsRect()), this->text(), option);
}

// Measures the text as a single line. The height is the font's line height, so an empty text still
// has one; before SetFont the result is 0 by 0.
Size QtMetrics::Extent(std::wstring_view text) const {
    if (!m_metrics) {
        return {};
    }
    // The length is passed along because a string view need not end in a null character.
    const QString s = QString::fromWCharArray(text.data(), static_cast<qsizetype>(text.size()));
    return {static_cast<int>(std::ceil(m_metrics->horizontalAdvance(s))),
            static_cast<int>(std::ceil(m_metrics->height()))};
}

Size QtMetrics::WrappedExtent(std::wstring_view text, int width) const {
    if (!m_metrics) {
        return {};
    }
    const QString s = QString::fromWCharArray(text.data(), static_cast<qsizetype>(text.size()));
    // Takes the same tab stops as the painting, otherwise a text with tabs could wrap at other
    // places than measured.
    const QRectF bounds = m_metrics->boundingRect(QRectF(0, 0, width, kUnbounded), kStaticTextFlags,
                                                  s, TabStop(*m_metrics));
    return {static_cast<int>(std::ceil(bounds.width())),
            static_cast<int>(std::ceil(bounds.height()))};
}

}  // namespace ui::internal

namespace ui {

Dialog::Impl::Impl(Dialog* owner, const DialogTemplate& t, Dialog* parentDialog)
    : self(owner),
      tpl(t),
      parent(parentDialog),
      caption(t.caption),
      token(std::make_shared<internal::Token>()) {
    token->impl = this;
}

Dialog::Impl::~Impl() {
    // Calls still queued hold their own reference to the token, so they can see the null and skip
    // their work after this object is gone.
    token->impl = nullptr;
}

// Null for an unknown id, and for every id after Teardown. The pointer is good until the controls
// are cleared.
internal::Control* Dialog::Impl::Find(int id) {
    auto it = controls.find(id);
    return it == controls.end() ? nullptr : &it->second;
}

// Does its work once, until Build clears fontReady. The font comes first because both the units
// and the metrics are taken from it.
void Dialog::Impl::EnsureFont() {
    if (fontReady || !HasApplication()) {
        return;
    }
    font = internal::DialogFont(tpl.font);
    const QFontMetrics fm(font);
    units = BaseUnits::FromFont(fm.horizontalAdvance(QString::fromWCharArray(kBaseUnitAlphabet)),
                                fm.height());
    metrics.SetFont(font);
    fontReady = true;
}

QWidget* Dialog::Impl::ParentWindow() const {
    return parent != nullptr && parent->m_impl->window != nullptr ? parent->m_impl->window
                                                                  : nullptr;
}

void Dialog::Impl::SyncProgress(internal::Control& c) {
    auto* bar = static_cast<QProgressBar*>(c.widget);
    // The range is set before the value because Qt ignores a value outside the current range.
    // Reversed ends take the empty-bar branch as well.
    if (c.progress.Low() < c.progress.High()) {
        bar->setRange(c.progress.Low(), c.progress.High());
        bar->setValue(c.progress.Pos());
    } else {
        // Equal ends draw an empty bar (Qt would animate a "busy" bar for them).
        bar->setRange(0, 1);
        bar->setValue(0);
    }
}

void Dialog::Impl::SyncCombo(internal::Control& c) {
    auto* box = static_cast<QComboBox*>(c.widget);
    // Refilling the box changes its current entry several times, and none of that should be
    // signalled.
    const QSignalBlocker block(box);
    box->clear();
    for (int i = 0; i < c.combo.GetCount(); ++i) {
        std::wstring text;
        (void)c.combo.GetText(i, &text);  // i is below the count: there is a text
        box->addItem(internal::ToQ(text));
    }
    // Set last, since Qt selects the first entry added to an empty box. An index of -1 shows no
    // entry.
    box->setCurrentIndex(c.combo.GetCurSel());
}

void Dialog::Impl::SetTimerFor(std::map<uintptr_t, std::unique_ptr<QTimer>>& map, uintptr_t id,
                               unsigned periodMs, std::function<void()> tick) {
    auto& timer = map[id];
    // A known id keeps its QTimer and its first tick function; the new one is dropped and only the
    // period changes.
    if (!timer) {
        timer = std::make_unique<QTimer>();
        QObject::connect(timer.get(), &QTimer::timeout, [tick = std::move(tick)] {
            internal::HandlingScope scope;
            tick();
        });
    }
    timer->start(static_cast<int>(periodMs));
}

// A registered handler takes the place of OnOK or OnCancel for those ids; other ids without a
// handler are ignored.
void Dialog::Impl::DispatchCommand(int id) {
    auto it = clickHandlers.find(id);
    if (it != clickHandlers.end()) {
        // Runs a copy, because the handler may replace or remove its own entry, which would
        // destroy the function while it runs. Nothing of the dialog is touched afterwards.
        const std::function<void()> handler = it->second;
        handler();
    } else if (id == kIdOk) {
        self->OnOK();
    } else if (id == kIdCancel) {
        self->OnCancel();
    }
}

void Dialog::Impl::DispatchSelChange(int id) {
    auto it = selHandlers.find(id);
    if (it != selHandlers.end()) {
        const std::function<void()> handler = it->second;
        handler();
    }
}

void Dialog::Impl::ControlTick(int id, uintptr_t timerId) {
    internal::Control* c = Find(id);
    if (c != nullptr && c->hook != nullptr) {
        (void)c->hook->OnTimer(timerId);  // false: the default handling, which does nothing
    }
}

void Dialog::Impl::OnWindowClose() {
    // Without a system menu a close request is dropped, even one that does not come from the close
    // box.
    if (tpl.systemMenu) {
        DispatchCommand(kIdCancel);
    }
}

void Dialog::Impl::OnWindowContextMenu(const QPoint& globalPos) {
    if (!tpl.systemMenu || sysMenu.empty() || window == nullptr) {
        return;
    }
    // The menu is on the stack but a child of the window. The caller's HandlingScope holds back
    // the window's deletion while the menu is open, so an unforced flush cannot delete the menu
    // through its parent.
    QMenu menu(window);
    for (const auto& [id, text] : sysMenu) {
        if (id == 0) {
            menu.addSeparator();
        } else {
            menu.addAction(internal::ToQ(text))->setData(id);
        }
    }
    QAction* chosen = menu.exec(globalPos);
    // Null when the menu was dismissed without a choice.
    if (chosen != nullptr) {
        self->OnSysCommand(chosen->data().toUInt());
    }
}

}  // namespace ui
